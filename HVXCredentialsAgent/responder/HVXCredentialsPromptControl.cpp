/*
 * Opens the control socket on which waiting password prompts are answered. The run directory is
 * prepared first, then the prompt commands are registered, then the server starts on both; it
 * stays open until the process exits.
 */
#include "HVXCredentialsAgent/responder/HVXCredentialsPromptControl.h"

#include <memory>
#include <string>
#include <system_error>

#include "platform/control/ControlCommandRegistry.h"
#include "platform/control/ControlServer.h"
#include "platform/log/QLLog.h"
#include "platform/passwords/PasswordPromptControlCommands.h"
#include "platform/paths/RootDirectory.h"
#include "platform/process/Process.h"

namespace HVXCredentialsPromptControl {

std::filesystem::path controlRoot() { return platform::RootDirectory::current() / "agents" / "credentials"; }

void start() {
  static bool started = false;
  if (started) return;
  // Set before the attempt, so a start that fails is not tried again by later calls.
  started = true;
  const std::filesystem::path run = controlRoot() / "run";
  std::error_code error;
  std::filesystem::create_directories(run, error);
  // Replace sets exactly the owner's bits, dropping group and other access even on a directory
  // that already existed.
  std::filesystem::permissions(run, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, error);
  auto registry = std::make_shared<platform::ControlCommandRegistry>();
  platform::addPasswordPromptControlCommands(*registry);
  std::string reason;
  static std::unique_ptr<platform::ControlServer> server = platform::ControlServer::start(run, registry, &reason);
  if (!server) {
    QLWarn("Could not open the credentials agent's prompt control socket: %@", reason);
    return;
  }
  // The server is static, so this lambda reaches it without a capture.
  platform::Process::registerExitClose("credentials agent prompt control socket", [] { server.reset(); });
}

}  // namespace HVXCredentialsPromptControl
