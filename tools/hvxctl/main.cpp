// hvxctl: drives a running daemon through the control socket of its root.
//
//   hvxctl [--root DIR] <command> [argument ...]
//
// docs/man/hvxctl.1 says what it does, and is also the text of "hvxctl --help". "hvxctl help"
// lists the commands the daemon serves (without a daemon, the help text). "hvxctl setup" and
// "hvxctl call" speak to the daemon's client endpoint instead (ClientEndpointCommands.h).
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/cli/ProgramUsage.h"
#include "platform/control/ControlClient.h"
#include "platform/control/ControlCommandLine.h"
#include "platform/control/ControlResultText.h"
#include "tools/hvxctl/ClientEndpointCommands.h"
#include "tools/hvxctl/HvxctlStatus.h"
#include "tools/hvxctl/HvxctlUsage.h"
#include "tools/hvxctl/PromptAnswer.h"
#include "platform/passwords/PasswordPromptControlCommands.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const platform::ControlCommandLine line = platform::ControlCommandLine::parse(arguments, [](const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  });
  const platform::ProgramUsage& usage = hvxctl::hvxctlUsage();
  if (std::optional<int> status = platform::answerStandardOptions(line.action, line.error, usage)) return *status;

  const std::string& command = line.request->command();
  if (std::optional<int> status = hvxctl::runClientEndpointCommand(line.root, command, line.request->arguments())) {
    return *status;
  }
  platform::ControlRequest request = *line.request;
  if (command == "answer-prompt") {
    // The password travels under a key of its own, never among the arguments.
    std::optional<std::string> password = hvxctl::readPasswordLine(stdin);
    if (!password || password->empty()) {
      std::fprintf(stderr, "hvxctl: answer-prompt: no password on standard input\n");
      return hvxctl::kUsage;
    }
    request.set(platform::kPasswordPromptAnswerKey, hvx::Value(std::move(*password)));
  }
  platform::ControlClient::Result result = platform::ControlClient::send(line.root / "run", request);
  switch (result.status) {
    case platform::ControlClient::Status::cannotConnect:
      if (hvxctl::noDaemonRuns(line.root)) {
        if (command == "help") return *platform::answerStandardOptions(platform::ProgramOptions::Action::help, "", usage);
        return hvxctl::reportNoDaemon(line.root);
      }
      std::fprintf(stderr, "hvxctl: %s\n", result.error.c_str());
      return hvxctl::kUnreachable;
    case platform::ControlClient::Status::failed:
      std::fprintf(stderr, "hvxctl: %s\n", result.error.c_str());
      return hvxctl::kUnreachable;
    case platform::ControlClient::Status::replied:
      break;
  }
  if (!result.reply.ok) {
    std::fprintf(stderr, "hvxctl: %s: %s\n", command.c_str(), result.reply.error.c_str());
    return hvxctl::kRefused;
  }
  if (result.reply.result) std::fputs(platform::controlResultText(*result.reply.result).c_str(), stdout);
  return hvxctl::kDone;
}
