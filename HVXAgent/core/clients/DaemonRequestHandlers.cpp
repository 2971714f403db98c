#include "HVXAgent/core/clients/DaemonRequestHandlers.h"

#include "HVXAgent/core/clients/HVXDaemonClientRegistry.h"
#include "HVXAgent/store/api/ClientSendEntry.h"
#include "platform/log/QLLog.h"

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

void DaemonRequestHandlers::sendMessageWithSendParametersMessageContext(
    const std::optional<hvx::ValueDictionary>& parameters, const QLMessageContext& context) {
  std::shared_ptr<hvx::store::ClientSendEntry> entry = hvx::store::ClientSendEntry::sharedInstance();
  if (!entry) return;
  // The request's context lives only as long as the call; the send outlives it.
  auto shared = std::make_shared<QLMessageContext>();
  shared->setLocalObject(context.localObject());
  shared->setPriority(context.priority());
  shared->setMessageID(context.messageID());
  shared->setShouldBoost(context.shouldBoost());
  entry->sendMessageWithSendParametersMessageContext(parameters.value_or(hvx::ValueDictionary()), std::move(shared));
}

}  // namespace hvx::core
