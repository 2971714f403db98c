/*
 * Starts the push daemon in dependency order: state directory, database, certificate authority,
 * admin token, then the push server with its optional services, and last the admin server. A step
 * that fails ends the start with a reason and an exit status. The ports are published only once
 * both servers listen, after which control stays in the serving call until the program is stopped.
 */
#include "tools/hvx-pushd/PushdProgram.h"

#include <filesystem>
#include <memory>
#include <string>

#include "platform/log/Logger.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"
#include "tools/common/ToolProgram.h"
#include "tools/hvx-pushd/AdminCommand.h"
#include "tools/hvx-pushd/AdminServer.h"
#include "tools/hvx-pushd/PushCertificateAuthority.h"
#include "tools/hvx-pushd/PushServer.h"
#include "tools/hvx-pushd/PushStore.h"
#include "tools/hvx-pushd/InvitationService.h"
#include "tools/hvx-pushd/RelayAllocationService.h"
#include "tools/hvx-pushd/PushdOptions.h"
#include "tools/hvx-pushd/StateDirectory.h"

namespace hvx::pushd {
namespace {

int failState(const std::string& reason) { return hvx::tools::failToolState("hvx-pushd", reason); }

int servePushd(const PushdOptions& options) {
  std::string error;
  hvx::Logger::shared().setDefaultCategory("PushServer");
  // hvx-relayd may start later or restart (its ports are read at each request), but its state
  // directory must be there.
  std::error_code relayError;
  // The overload with an error code does not throw; a path that cannot be examined counts as not a
  // directory.
  if (!options.relayState.empty() && !std::filesystem::is_directory(options.relayState, relayError)) {
    return failState(options.relayState + ": not a directory (--relay names hvx-relayd's state directory)");
  }
  std::unique_ptr<StateDirectory> state = StateDirectory::open(options.state, &error);
  if (!state) return failState(error);
  std::unique_ptr<PushStore> store = PushStore::open(state->file(StateDirectory::kDatabase), &error);
  if (!store) return failState(error);
  std::unique_ptr<PushCertificateAuthority> authority = PushCertificateAuthority::loadOrCreate(*store, &error);
  if (!authority) return failState(error);
  std::optional<std::string> adminToken = state->adminToken(&error);
  // The token is tested first, so the certificate file is not written without one. Both failures
  // leave their reason in `error`.
  if (!adminToken || !state->writeFile(StateDirectory::kCertificate, authority->certificatePem(), &error)) {
    return failState(error);
  }

  // The server keeps references to the store and the authority, not ownership, so both must
  // outlive it.
  auto server = std::make_shared<PushServer>(*store, *authority, options.settings, platform::Queue::main());
  std::shared_ptr<RelayAllocationService> relay;
  if (!options.relayState.empty()) {
    relay = std::make_shared<RelayAllocationService>(options.relayState);
    server->addServerCommandService(relay);
    QLLog("Relay service on, with the hvx-relayd of %@", options.relayState);
  }
  if (!options.directoryState.empty()) {
    // The invitation service also gets the relay's state directory, which is empty when --relay
    // was not given.
    server->addServerCommandService(std::make_shared<InvitationService>(options.directoryState, options.relayState));
    QLLog("Invitation service on, with the hvx-directoryd of %@", options.directoryState);
  }
  // Services are added before listening, so the first connection already finds them in place.
  if (!server->listen(options.port, &error)) return failState(error);
  std::unique_ptr<AdminServer> admin =
      AdminServer::start(server, platform::Queue::main(), *adminToken, options.adminPort, &error);
  if (!admin) return failState(error);

  // Asks the servers rather than the options: with port 0 the real number is known only after
  // binding.
  const StateDirectory::Ports ports{server->port(), admin->port()};
  if (!hvx::tools::publishToolPorts(*state, StateDirectory::kPorts, StateDirectory::portsText(ports), &error)) {
    return failState(error);
  }
  QLLog("Serving push on 127.0.0.1:%d and admin on 127.0.0.1:%d with state %@", static_cast<int64_t>(ports.push),
        static_cast<int64_t>(ports.admin), state->path().string());

  // Moving the unique_ptrs hands over ownership but leaves the objects at their addresses, so the
  // server's references to the store and authority stay valid. `relay` is null when that service
  // is off.
  return hvx::tools::serveToolUntilStopped("hvx-pushd", std::move(state), std::move(store), std::move(authority),
                                           server, std::move(admin), relay);
}

}  // namespace

int runPushd(int argc, char** argv) {
  return hvx::tools::runToolProgram(argc, argv, parsePushdCommandLine, runAdminCommand, servePushd);
}

}  // namespace hvx::pushd
