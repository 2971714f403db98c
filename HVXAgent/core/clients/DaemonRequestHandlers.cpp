#include "HVXAgent/core/clients/DaemonRequestHandlers.h"

#include "HVXAgent/core/clients/HVXDaemonClientRegistry.h"
#include "HVXAgent/lifecycle/api/HVXAccountSync.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"

namespace hvx::core {

void DaemonRequestHandlers::setListenerServicesCommandsCapabilitiesMessageContext(
    const std::optional<hvx::Value::Array>& services, const std::optional<hvx::Value::Array>& commands,
    uint32_t capabilities, const QLMessageContext& context) {
  if (std::shared_ptr<HVXDaemonClientRegistry> clients = clients_.lock()) {
    clients->setListenerServicesCommandsCapabilitiesMessageContext(services, commands, capabilities, context);
  }
}

void DaemonRequestHandlers::registerForNotificationsOnServicesMessageContext(
    const std::optional<hvx::Value::Array>& services, const QLMessageContext& context) {
  if (std::shared_ptr<HVXDaemonClientRegistry> clients = clients_.lock()) {
    clients->registerForNotificationsOnServicesMessageContext(services, context);
  }
}

void DaemonRequestHandlers::incomingAccountSyncMessageMessageContext(const std::optional<hvx::ValueDictionary>& message,
                                                                     const QLMessageContext& context) {
  QLLog("Daemon received incoming account sync message");
  std::shared_ptr<HVXDaemonClientRegistry> clients = clients_.lock();
  if (!clients ||
      !clients->validateListenerForLocalObjectAndCheckEntitlement(context.localObject(), kHVXAccountSyncEntitlement)) {
    QLWarn("Client is not entitled to sync accounts, ignoring the account sync message");
    return;
  }
  if (!message) return;
  auto deliver = [message = *message] {
    if (std::shared_ptr<HVXAccountSync> sync = HVXAccountSync::sharedInstance()) sync->incomingSyncMessage(message);
  };
  if (platform::Queue::main().isCurrent()) {
    deliver();
  } else {
    platform::Queue::main().async(std::move(deliver));
  }
}

}  // namespace hvx::core
