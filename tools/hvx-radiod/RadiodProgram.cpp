/*
 * Runs the program in one of two ways: it sends a single admin request and ends, or it starts the
 * simulator and stays in the main loop. The server's start is a chain in which each step needs the
 * ones before it: the locked state directory, the admin token, the radio socket, the admin port
 * and last the ports file. The simulator and the admin server share the main queue. A step that
 * fails ends the run through failState().
 */
#include "tools/hvx-radiod/RadiodProgram.h"

#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/log/Logger.h"
#include "platform/log/QLLog.h"
#include "platform/process/Process.h"
#include "platform/runtime/Engine.h"
#include "platform/runtime/SignalSources.h"
#include "tools/common/ToolProgram.h"
#include "platform/runtime/Queue.h"
#include "tools/hvx-radiod/RadioSimulator.h"
#include "tools/hvx-radiod/RadiodAdminCommand.h"
#include "tools/hvx-radiod/RadiodAdminServer.h"
#include "tools/hvx-radiod/RadiodOptions.h"
#include "tools/hvx-radiod/RadiodStateDirectory.h"

namespace hvx::radiod {
namespace {

int failState(const std::string& reason) { return hvx::tools::failToolState("hvx-radiod", reason); }

}  // namespace

int runRadiod(int argc, char** argv) {
  platform::SignalSources::prepareProcess();
  RadiodCommandLine parsed = parseRadiodCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.options) return hvx::tools::finishTool(parsed.status);
  const RadiodOptions& options = *parsed.options;
  if (options.mode == RadiodOptions::Mode::admin) return hvx::tools::finishTool(runRadiodAdminCommand(options));
  std::string error;

  hvx::Logger::shared().setDefaultCategory("RadioSimulator");
  std::unique_ptr<RadiodStateDirectory> state = RadiodStateDirectory::open(options.state, &error);
  if (!state) return failState(error);
  // Done once the directory is held and before anything listens, so that an admin command run
  // during the start doesn't pick up the addresses of an earlier run.
  state->removeFile(RadiodStateDirectory::kPorts);
  std::optional<std::string> adminToken = state->adminToken(&error);
  if (!adminToken) return failState(error);

  auto simulator = std::make_unique<RadioSimulator>(platform::Queue::main(), options.seed);
  if (!simulator->listen(state->path(), RadiodStateDirectory::kSocket, &error)) return failState(error);
  std::unique_ptr<RadiodAdminServer> admin =
      RadiodAdminServer::start(*simulator, platform::Queue::main(), *adminToken, options.adminPort, &error);
  if (!admin) return failState(error);

  // The port is asked of the admin server and not taken from the options, where 0 means any free
  // port.
  const RadiodStateDirectory::Addresses addresses{simulator->socketPath().string(), admin->port()};
  const std::string text = RadiodStateDirectory::addressesText(addresses);
  // Written only after both listeners are up, because admin commands take this file as the sign of
  // a running server.
  if (!state->writeFile(RadiodStateDirectory::kPorts, text, &error)) return failState(error);
  std::fputs(text.c_str(), stdout);
  // Output to a pipe or file is buffered in blocks, so without the flush a program waiting for
  // these addresses could wait until the process ends.
  std::fflush(stdout);
  QLLog("Serving radios on %@ and admin on 127.0.0.1:%d, seed %d", addresses.radioSocket,
        static_cast<int64_t>(addresses.admin), static_cast<int64_t>(options.seed));

  // Everything above lives until the process ends through Process::exit.
  if (!hvx::tools::stopToolOnTerminationSignals()) return failState("cannot watch signals");
  // Moving the pointers leaves the objects where they are, so the admin server's reference to the
  // simulator stays valid.
  static auto keep = std::make_tuple(std::move(state), std::move(simulator), std::move(admin));
  platform::runMainLoop();
  return hvx::tools::finishTool(0);
}

}  // namespace hvx::radiod
