#include "HVXAgent/core/clients/DaemonRequestHandlers.h"

#include "HVXAgent/core/clients/HVXDaemonClientRegistry.h"
#include "HVXAgent/lifecycle/api/HVXAccountSync.h"
#include "HVXAgent/store/api/ClientSendEntry.h"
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

void DaemonRequestHandlers::sendServerMessageCommandUsingAccountWithUniqueIDMessageContext(
    const std::optional<hvx::ValueDictionary>& payload, const std::optional<hvx::Value>& command,
    const std::optional<std::string>& accountUniqueID, const QLMessageContext& context) {
  messaging_.sendServerMessageCommandUsingAccountWithUniqueIDMessageContext(payload, command, accountUniqueID, context);
}

void DaemonRequestHandlers::setPreferInfraWiFiServiceMessageContext(bool preferInfraWiFi,
                                                                    const std::optional<std::string>& service,
                                                                    const QLMessageContext& context) {
  messaging_.setPreferInfraWiFiServiceMessageContext(preferInfraWiFi, service, context);
}

void DaemonRequestHandlers::setLinkPreferencesServiceMessageContext(
    const std::optional<hvx::ValueDictionary>& preferences, const std::optional<std::string>& service,
    const QLMessageContext& context) {
  messaging_.setLinkPreferencesServiceMessageContext(preferences, service, context);
}

void DaemonRequestHandlers::startOTRTestPriorityMessageContext(const std::optional<std::string>& topic,
                                                               int64_t priority, const QLMessageContext& context) {
  messaging_.startOTRTestPriorityMessageContext(topic, priority, context);
}

void DaemonRequestHandlers::testCloudTXConnectionMessageContext(const std::optional<std::string>& unused,
                                                                const QLMessageContext& context) {
  messaging_.testCloudTXConnectionMessageContext(unused, context);
}

void DaemonRequestHandlers::
    acknowledgeMessageWithStorageGUIDRealGUIDForAccountWithUniqueIDBroadcastTimeMessageSizePriorityBroadcastIDConnectionTypeMessageContext(
        const std::optional<std::string>& storageGUID, const std::optional<std::string>& realGUID,
        const std::optional<std::string>& accountUniqueID, const std::optional<hvx::Value>& broadcastTime,
        const std::optional<hvx::Value>& messageSize, const std::optional<hvx::Value>& priority, int64_t broadcastID,
        int64_t connectionType, const QLMessageContext& context) {
  acknowledgements_
      .acknowledgeMessageWithStorageGUIDRealGUIDForAccountWithUniqueIDBroadcastTimeMessageSizePriorityBroadcastIDConnectionType(
          storageGUID, realGUID, accountUniqueID, broadcastTime, messageSize, priority, broadcastID, connectionType,
          context);
}

void DaemonRequestHandlers::acknowledgeMessageWithGUIDForAccountWithUniqueIDBroadcastTimeMessageSizePriorityMessageContext(
    const std::optional<std::string>& storageGUID, const std::optional<std::string>& accountUniqueID,
    const std::optional<hvx::Value>& broadcastTime, const std::optional<hvx::Value>& messageSize,
    const std::optional<hvx::Value>& priority, const QLMessageContext& context) {
  acknowledgements_.acknowledgeMessageWithGUIDForAccountWithUniqueIDBroadcastTimeMessageSizePriority(
      storageGUID, accountUniqueID, broadcastTime, messageSize, priority, context);
}

void DaemonRequestHandlers::acknowledgeOutgoingMessageWithGUIDAlternateCallbackIDForAccountWithUniqueIDMessageContext(
    const std::optional<std::string>& guid, const std::optional<std::string>& alternateCallbackID,
    const std::optional<std::string>& accountUniqueID, const QLMessageContext& context) {
  acknowledgements_.acknowledgeOutgoingMessageWithGUIDAlternateCallbackIDForAccountWithUniqueID(
      guid, alternateCallbackID, accountUniqueID, context);
}

void DaemonRequestHandlers::cancelItemWithIdentifierServiceMessageContext(const std::optional<std::string>& guid,
                                                                          const std::optional<std::string>& service,
                                                                          const QLMessageContext& context) {
  acknowledgements_.cancelItemWithIdentifierService(guid, service, context);
}

void DaemonRequestHandlers::sendAppAckWithGUIDToDestinationForAccountWithUniqueIDConnectionTypeMessageContext(
    const std::optional<std::string>& guid, const std::optional<std::string>& destination,
    const std::optional<std::string>& accountUniqueID, int64_t connectionType, const QLMessageContext& context) {
  acknowledgements_.sendAppAckWithGUIDToDestinationForAccountWithUniqueIDConnectionType(guid, destination,
                                                                                        accountUniqueID,
                                                                                        connectionType, context);
}

}  // namespace hvx::core
