/*
 * Runs hvx-pushd from its command line to its exit status: either one admin command or the server.
 * Start-up opens the state directory, then the database, the CA stored in it and the admin token,
 * and builds the push server with its optional services before the admin server; the first failure
 * ends it through failState. The ports file is removed early and written again only once both
 * servers have started, so that a reader does not pick up the ports of an earlier run. The main
 * loop then serves until it is stopped.
 */
#include "tools/hvx-pushd/PushdProgram.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <tuple>
#include <string>
#include <vector>

#include "platform/log/Logger.h"
#include "platform/log/QLLog.h"
#include "platform/process/Process.h"
#include "platform/runtime/Engine.h"
#include "platform/runtime/SignalSources.h"
#include "tools/common/ToolProgram.h"
#include "platform/runtime/Queue.h"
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

}  // namespace

int runPushd(int argc, char** argv) {
  platform::SignalSources::prepareProcess();
  PushdCommandLine parsed = parsePushdCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.options) return hvx::tools::finishTool(parsed.status);
  const std::optional<PushdOptions>& options = parsed.options;
  // Has to return before the state is opened below: going on would remove the ports file of a
  // server that is running on the same state.
  if (options->mode == PushdOptions::Mode::admin) return hvx::tools::finishTool(runAdminCommand(*options));
  std::string error;

  hvx::Logger::shared().setDefaultCategory("PushServer");
  // hvx-relayd may start later or restart (its ports are read at each request), but its state
  // directory must be there.
  std::error_code relayError;
  // The error_code overload does not throw. A path that cannot be examined gives false and is
  // refused like one that is no directory.
  if (!options->relayState.empty() && !std::filesystem::is_directory(options->relayState, relayError)) {
    return failState(options->relayState + ": not a directory (--relay names hvx-relayd's state directory)");
  }
  std::unique_ptr<StateDirectory> state = StateDirectory::open(options->state, &error);
  if (!state) return failState(error);
  state->removeFile(StateDirectory::kPorts);
  std::unique_ptr<PushStore> store = PushStore::open(state->file(StateDirectory::kDatabase), &error);
  if (!store) return failState(error);
  std::unique_ptr<PushCertificateAuthority> authority = PushCertificateAuthority::loadOrCreate(*store, &error);
  if (!authority) return failState(error);
  std::optional<std::string> adminToken = state->adminToken(&error);
  // The certificate is written only when the admin token was obtained; both steps report through
  // the same `error`.
  if (!adminToken || !state->writeFile(StateDirectory::kCertificate, authority->certificatePem(), &error)) {
    return failState(error);
  }

  auto server = std::make_shared<PushServer>(*store, *authority, options->settings, platform::Queue::main());
  std::shared_ptr<RelayAllocationService> relay;
  if (!options->relayState.empty()) {
    relay = std::make_shared<RelayAllocationService>(options->relayState);
    server->addServerCommandService(relay);
    QLLog("Relay service on, with the hvx-relayd of %@", options->relayState);
  }
  if (!options->directoryState.empty()) {
    // The relay's directory is passed on as it is, an empty string when --relay was not given.
    server->addServerCommandService(std::make_shared<InvitationService>(options->directoryState, options->relayState));
    QLLog("Invitation service on, with the hvx-directoryd of %@", options->directoryState);
  }
  // Both optional services are added before this, so a client that connects at once already finds
  // them.
  if (!server->listen(options->port, &error)) return failState(error);
  std::unique_ptr<AdminServer> admin =
      AdminServer::start(server, platform::Queue::main(), *adminToken, options->adminPort, &error);
  if (!admin) return failState(error);

  // Asked of the servers rather than taken from the options, where a port is 0 unless one was
  // given.
  const StateDirectory::Ports ports{server->port(), admin->port()};
  if (!state->writeFile(StateDirectory::kPorts, StateDirectory::portsText(ports), &error)) return failState(error);
  std::fputs(StateDirectory::portsText(ports).c_str(), stdout);
  // Output to a pipe or a file is fully buffered: without the flush, a parent process waiting for
  // the ports would see nothing while the main loop runs.
  std::fflush(stdout);
  QLLog("Serving push on 127.0.0.1:%d and admin on 127.0.0.1:%d with state %@", static_cast<int64_t>(ports.push),
        static_cast<int64_t>(ports.admin), state->path().string());

  // Everything above lives until the process ends through Process::exit.
  if (!hvx::tools::stopToolOnTerminationSignals()) return failState("cannot watch signals");
  // Static, so returning from this function does not destroy the objects. The moved pointers
  // (`state`, `store`, `authority`, `admin`) are null from here on; `relay` is null when there is
  // no relay service.
  static auto keep =
      std::make_tuple(std::move(state), std::move(store), std::move(authority), server, std::move(admin), relay);
  platform::runMainLoop();
  return hvx::tools::finishTool(0);
}

}  // namespace hvx::pushd
