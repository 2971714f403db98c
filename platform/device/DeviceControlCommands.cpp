/*
 * Registers two control commands, one that reloads the device facts and one that reports the
 * network policy state. Both handlers take the same path: reject arguments, obtain their object
 * while the command runs, fail if there is none, and otherwise act and answer once. The objects
 * are not captured at registration, so they may be created or replaced after it.
 */
#include "platform/device/DeviceControlCommands.h"

#include <string>

#include "platform/device/PXNetworkSupport.h"

namespace platform {

void addDeviceControlCommands(ControlCommandRegistry& registry,
                              std::function<std::shared_ptr<DeviceFactsStore>()> store) {
  ControlCommandRegistry::Command command;
  command.name = "reload-device-facts";
  command.usage = "reload-device-facts";
  command.summary = "re-read conf/device.plist and post what changed";
  command.handler = [store = std::move(store)](const ControlRequest& request, ControlResponder responder) {
    if (!request.arguments().empty()) {
      responder.fail("\"reload-device-facts\" takes no arguments");
      return;
    }
    // An empty getter and a getter that returns null end in the same answer. The shared_ptr keeps
    // the store alive through the reload, even if it is replaced meanwhile.
    std::shared_ptr<DeviceFactsStore> facts = store ? store() : nullptr;
    if (!facts) {
      responder.fail("the device facts are not available");
      return;
    }
    DeviceFactsStore::ReloadResult result = facts->reload();
    if (!result.loaded) {
      responder.fail("conf/device.plist refused: " + result.reason);
      return;
    }
    std::string text = result.posted.empty() ? "nothing changed" : "posted";
    // The first name follows a space and later ones a comma, so the names A and B give "posted A,
    // B".
    for (size_t i = 0; i < result.posted.size(); ++i) text += (i == 0 ? " " : ", ") + std::string(result.posted[i]);
    responder.succeed(hvx::Value(std::move(text)));
  };
  registry.add(std::move(command));

  ControlCommandRegistry::Command networkState;
  networkState.name = "network-state";
  networkState.usage = "network-state";
  networkState.summary = "show the network policy state (critical reliability, reachable networks)";
  networkState.handler = [](const ControlRequest& request, ControlResponder responder) {
    if (!request.arguments().empty()) {
      responder.fail("\"network-state\" takes no arguments");
      return;
    }
    std::shared_ptr<PXNetworkSupport> network = PXNetworkSupport::sharedInstance();
    if (!network) {
      responder.fail("the network state is not available");
      return;
    }
    hvx::ValueDictionary state;
    state.set("criticalReliability", hvx::Value(network->enableCriticalReliability()));
    state.set("wiFiActiveAndReachable", hvx::Value(network->wiFiActiveAndReachable()));
    state.set("validNetworkReachable", hvx::Value(network->validNetworkReachable()));
    responder.succeed(hvx::Value(std::move(state)));
  };
  registry.add(std::move(networkState));
}

}  // namespace platform
