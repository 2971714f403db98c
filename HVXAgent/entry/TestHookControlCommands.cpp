#include "HVXAgent/entry/TestHookControlCommands.h"

#include <cstdlib>
#include <memory>
#include <string_view>

#include "HVXAgent/core/ipc/HVXDaemonMIGInterface.h"
#include "platform/ipc/IpcListener.h"
#include "platform/log/QLLog.h"

namespace hvx::entry {

bool addTestHookControlCommands(platform::ControlCommandRegistry& registry) {
  const char* enabled = std::getenv(kTestHooksVariable);
  if (!enabled || std::string_view(enabled) != "1") return false;
  QLWarn("Test hooks are on (%s=1): the control socket can hold the client endpoint's accepts", kTestHooksVariable);
  return registry.add({"hold-client-accepts", "hold-client-accepts on|off",
                       "test hook: stop or resume accepting on the client endpoint",
                       [](const platform::ControlRequest& request, platform::ControlResponder responder) {
                         const bool valid = request.arguments().size() == 1 &&
                                            (request.arguments()[0] == "on" || request.arguments()[0] == "off");
                         if (!valid) {
                           responder.fail("usage: hold-client-accepts on|off");
                           return;
                         }
                         std::shared_ptr<HVXDaemonMIGInterface> endpoint = HVXDaemonMIGInterface::sharedInstance();
                         std::shared_ptr<platform::IpcListener> listener = endpoint ? endpoint->server() : nullptr;
                         if (!listener) {
                           responder.fail("the client endpoint is not listening");
                           return;
                         }
                         const bool hold = request.arguments()[0] == "on";
                         listener->setAcceptsHeld(hold);
                         responder.succeed(hvx::Value(std::string(hold ? "holding" : "accepting")));
                       }});
}

}  // namespace hvx::entry
