/*
 * Registers extra control-socket commands when an environment variable asks for them, and
 * otherwise leaves the registry untouched. The two handlers written here check their arguments
 * first and then answer the responder once, with either fail or succeed. They capture nothing and
 * look up what they act on when a command arrives, so the client endpoint need not exist yet at
 * registration.
 */
#include "HVXAgent/entry/TestHookControlCommands.h"

#include <cstdlib>
#include <memory>
#include <string_view>

#include "HVXAgent/core/IncomingFilesCleanup.h"
#include "HVXAgent/core/ipc/HVXDaemonMIGInterface.h"
#include "platform/ipc/IpcListener.h"
#include "platform/log/QLLog.h"
#include "platform/telephony/TelephonyControlCommands.h"

namespace hvx::entry {

bool addTestHookControlCommands(platform::ControlCommandRegistry& registry) {
  const char* enabled = std::getenv(kTestHooksVariable);
  // Just the exact text "1" counts: "0", "true" and "1 " all leave the hooks off. The null test
  // has to come first, since building a string_view from a null pointer is undefined.
  if (!enabled || std::string_view(enabled) != "1") return false;
  QLWarn(
      "Test hooks are on (%s=1): the control socket can hold the client endpoint's accepts, run the incoming "
      "files clean-up and script the telephony simulator",
      kTestHooksVariable);
  // The results are kept in separate variables because joining the calls with && would skip the
  // later registrations after a failed one. A false result can therefore mean that some of the
  // commands were added.
  const bool holdAdded =
      registry.add({"hold-client-accepts", "hold-client-accepts on|off",
                    "test hook: stop or resume accepting on the client endpoint",
                    [](const platform::ControlRequest& request, platform::ControlResponder responder) {
                      // The size test guards the indexing after it: with no argument,
                      // arguments()[0] is not read.
                      const bool valid = request.arguments().size() == 1 &&
                                         (request.arguments()[0] == "on" || request.arguments()[0] == "off");
                      if (!valid) {
                        responder.fail("usage: hold-client-accepts on|off");
                        return;
                      }
                      std::shared_ptr<HVXDaemonMIGInterface> endpoint = HVXDaemonMIGInterface::sharedInstance();
                      // A missing endpoint and an endpoint without a server get the same failure,
                      // so a test is not told "holding" when no listener was held.
                      std::shared_ptr<platform::IpcListener> listener = endpoint ? endpoint->server() : nullptr;
                      if (!listener) {
                        responder.fail("the client endpoint is not listening");
                        return;
                      }
                      const bool hold = request.arguments()[0] == "on";
                      listener->setAcceptsHeld(hold);
                      responder.succeed(hvx::Value(std::string(hold ? "holding" : "accepting")));
                    }});
  const bool cleanupAdded =
      registry.add({"clean-up-incoming-files", "clean-up-incoming-files",
                    "test hook: run the start-up clean-up of the incoming files, removing what it moves aside at once",
                    [](const platform::ControlRequest& request, platform::ControlResponder responder) {
                      if (!request.arguments().empty()) {
                        responder.fail("usage: clean-up-incoming-files");
                        return;
                      }
                      // The clean-up call returns before the reply is made, so a test that waits
                      // for the reply knows the call has finished.
                      hvx::core::cleanupDaemonIncomingFilesDirectory(hvx::core::ToBeDeletedRemoval::now);
                      responder.succeed(hvx::Value(std::string("cleaned up")));
                    }});
  const bool telephonyAdded = platform::addTelephonyControlCommands(registry);
  return holdAdded && cleanupAdded && telephonyAdded;
}

}  // namespace hvx::entry
