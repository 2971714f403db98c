/*
 * Runs the program: runRadiod hands the shared tool runner a parser, an admin command and a
 * serving function. serveRadiod opens the radio socket, then the admin port, then publishes both
 * addresses, and finally serves until stopped. The simulator and the admin server share the main
 * queue, since admin operations must run on the simulator's own queue.
 */
#include "tools/hvx-radiod/RadiodProgram.h"

#include <memory>
#include <string>

#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"
#include "tools/common/ToolProgram.h"
#include "tools/hvx-radiod/RadioSimulator.h"
#include "tools/hvx-radiod/RadiodAdminCommand.h"
#include "tools/hvx-radiod/RadiodAdminServer.h"
#include "tools/hvx-radiod/RadiodOptions.h"
#include "tools/hvx-radiod/RadiodStateDirectory.h"

namespace hvx::radiod {
namespace {

int failState(const std::string& reason) { return hvx::tools::failToolState("hvx-radiod", reason); }

int serveRadiod(const RadiodOptions& options, std::unique_ptr<RadiodStateDirectory> state,
                const std::string& adminToken) {
  std::string error;
  auto simulator = std::make_unique<RadioSimulator>(platform::Queue::main(), options.seed);
  if (!simulator->listen(state->path(), RadiodStateDirectory::kSocket, &error)) return failState(error);
  // Declared after the simulator it refers to, so an early return below destroys the admin server
  // first.
  std::unique_ptr<RadiodAdminServer> admin =
      RadiodAdminServer::start(*simulator, platform::Queue::main(), adminToken, options.adminPort, &error);
  if (!admin) return failState(error);

  // The port is asked from the server, not taken from the options, where 0 means any free port.
  const RadiodStateDirectory::Addresses addresses{simulator->socketPath().string(), admin->port()};
  const std::string text = RadiodStateDirectory::addressesText(addresses);
  // Published last, so whoever reads the addresses finds both listeners already open.
  if (!hvx::tools::publishToolPorts(*state, RadiodStateDirectory::kPorts, text, &error)) return failState(error);
  QLLog("Serving radios on %@ and admin on 127.0.0.1:%d, seed %d", addresses.radioSocket,
        static_cast<int64_t>(addresses.admin), static_cast<int64_t>(options.seed));

  return hvx::tools::serveToolUntilStopped("hvx-radiod", std::move(state), std::move(simulator), std::move(admin));
}

}  // namespace

int runRadiod(int argc, char** argv) {
  return hvx::tools::runToolProgramWithState<RadiodStateDirectory>(argc, argv, parseRadiodCommandLine,
                                                                    runRadiodAdminCommand, "RadioSimulator", serveRadiod);
}

}  // namespace hvx::radiod
