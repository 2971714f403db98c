/*
 * Carries out clients' acknowledgements, cancellations and app-level ack requests against the
 * message stores, the broadcast queues and the accounts. Each client request first moves itself to
 * the main queue, then logs, and changes or sends something after the account or service has
 * passed the messaging entitlement check. The two incoming acknowledgements end in a shared helper
 * that deletes the stored copy and reports the broadcast time. Deletions in the stores are
 * narrowed to the service's topic or to account IDs, so a client cannot reach another service's
 * messages by naming their GUIDs.
 */
#include "HVXAgent/core/messaging/DaemonAcknowledgements.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/core/api/HVXDaemonSelfAlias.h"
#include "HVXAgent/core/broadcast/HVXDaemonBroadcastQueues.h"
#include "HVXAgent/core/broadcast/HVXIncomingMessageBroadcast.h"
#include "HVXAgent/core/clients/DaemonAccountGuard.h"
#include "HVXAgent/core/clients/HVXDaemonClientRegistry.h"
#include "HVXAgent/core/messaging/MainQueueRequest.h"
#include "HVXAgent/metrics/api/HVXQMTLogging.h"
#include "HVXAgent/store/api/HVXDMessageStore.h"
#include "HVXAgent/store/api/IncomingMessageGUIDs.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"
#include "platform/messaging/HVXSendParameters.h"
#include "platform/runtime/Queue.h"

namespace hvx::core {
namespace {

constexpr hvx::LogHandle kDaemonLog = OSLogHandleForHVXCategory("Daemon");
constexpr hvx::LogHandle kTransportLog = OSLogHandleForTransportCategory("Daemon");

// Serves as an identity for the client in log lines; it is not dereferenced.
const void* addressOf(const std::shared_ptr<QLLocalObject>& localObject) { return localObject.get(); }

// The unique IDs of the accounts of the service with that identifier.
std::vector<std::string> accountGUIDsOnService(const std::string& serviceIdentifier) {
  // Stays empty when there is no controller or no account matches; accounts that are null or have
  // no service are passed over.
  std::vector<std::string> guids;
  std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
  if (!accounts) return guids;
  for (const std::shared_ptr<HVXDAccount>& account : accounts->accounts()) {
    std::shared_ptr<HVXDService> service = account ? account->service() : nullptr;
    if (service && service->identifier() == serviceIdentifier) guids.push_back(account->uniqueID());
  }
  return guids;
}

}  // namespace

// Picks the message type of an app-level ack from the connection type the client names: 2 gives 6,
// 1 gives 4, and any other number, such as 0 or 7, gives 1.
int64_t DaemonAcknowledgements::_messageTypeForConnection(int64_t connectionType) {
  if (connectionType == 2) return 6;
  if (connectionType == 1) return 4;
  return 1;
}

// Last step of both incoming acknowledgements; the caller has already resolved and checked the
// account. The two halves are independent: a missing or empty GUID skips the deletion, a missing
// broadcast time skips the metric, and a missing service skips both.
void DaemonAcknowledgements::deleteIncomingCopyAndRecordMetric(const HVXDAccount& account,
                                                               const std::optional<std::string>& storageGUID,
                                                               const std::optional<hvx::Value>& broadcastTime,
                                                               const std::optional<hvx::Value>& messageSize,
                                                               const std::optional<hvx::Value>& priority) {
  std::shared_ptr<HVXDService> service = account.service();
  if (storageGUID && !storageGUID->empty() && service) {
    // Only the copy stored for this service's topic: a GUID of another service is left alone.
    HVXDMessageStore::AllStores::deleteIncomingMessageWithGUIDOnTopic(*storageGUID, service->pushTopic());
  }
  if (!broadcastTime || !service) return;
  // A time that cannot be read as a number costs the metric alone, since the stored copy is
  // already deleted.
  const std::optional<double> seconds = broadcastTime->doubleValue();
  if (!seconds) return;
  QLLog(kDaemonLog, "Message on %@ with storage guid %@ experienced broadcast time %@", service->identifier(),
        storageGUID.value_or("(null)"), *seconds);
  // Turns seconds into whole milliseconds, cutting off the fraction: 0.25 gives 250 and 0.0128
  // gives 12. Converting NaN, a negative number or one too large for uint64_t is undefined in C++,
  // so those are reported as 0. The limit of 1.8e19 lies a little under 2^64, which is about
  // 1.845e19.
  const double milliseconds = *seconds * 1000;
  const uint64_t delta = std::isfinite(milliseconds) && milliseconds > 0 && milliseconds < 1.8e19
                             ? static_cast<uint64_t>(milliseconds)
                             : 0;
  // A missing or unreadable size or priority is reported as 0 and does not hold back the metric.
  const uint64_t size = messageSize ? messageSize->uint64Value().value_or(0) : 0;
  const uint64_t priorityValue = priority ? priority->uint64Value().value_or(0) : 0;
  if (std::shared_ptr<HVXQMTLogging> metrics = HVXQMTLogging::sharedInstance()) {
    metrics->clientProcessReceivedMessageMessageSizeDeltaTimePriority(service->identifier(), size, delta, priorityValue);
  }
}

// The fuller acknowledgement: besides the shared cleanup, it takes the message's broadcast out of
// its queue and records the ack under the sequence number and sender found there.
void DaemonAcknowledgements::
    acknowledgeMessageWithStorageGUIDRealGUIDForAccountWithUniqueIDBroadcastTimeMessageSizePriorityBroadcastIDConnectionType(
        const std::optional<std::string>& storageGUID, const std::optional<std::string>& realGUID,
        const std::optional<std::string>& accountUniqueID, const std::optional<hvx::Value>& broadcastTime,
        const std::optional<hvx::Value>& messageSize, const std::optional<hvx::Value>& priority, int64_t broadcastID,
        int64_t connectionType, const QLMessageContext& context) {
  // When this is true the request has been handed on and this run must stop, or the work would be
  // done twice. The lambda calls the same method again with the context it is given. It holds
  // copies of the arguments and of this object, because the caller's references may be gone by the
  // time it runs.
  if (movedToMainQueue(context, [self = *this, storageGUID, realGUID, accountUniqueID, broadcastTime, messageSize,
                                 priority, broadcastID, connectionType](const QLMessageContext& moved) mutable {
        self.acknowledgeMessageWithStorageGUIDRealGUIDForAccountWithUniqueIDBroadcastTimeMessageSizePriorityBroadcastIDConnectionType(
            storageGUID, realGUID, accountUniqueID, broadcastTime, messageSize, priority, broadcastID, connectionType,
            moved);
      })) {
    return;
  }
  std::shared_ptr<QLLocalObject> localObject = context.localObject();
  QLLog(kTransportLog, "Received acknowledgement for message storage guid %@ real guid %@ from localObject %p",
        storageGUID.value_or("(null)"), realGUID.value_or("(null)"), addressOf(localObject));
  // Without an account the request ends here, before a broadcast is dequeued or a stored copy
  // deleted.
  std::shared_ptr<HVXDAccount> account =
      accountWithIdentifierLocalObjectRequiredEntitlement(clients_, accountUniqueID, localObject, kHVXMessagingEntitlement);
  if (!account) return;
  std::shared_ptr<HVXDService> service = account->service();
  // A broadcast ID of 0 or less, a missing real GUID or an account without service skips the
  // dequeue but not the cleanup at the end.
  if (broadcastID >= 1 && service && realGUID) {
    // A missing or unreadable priority counts as 0. The same number then chooses where the block
    // runs, which broadcast is dequeued and how the ack is recorded.
    const int32_t priority32 = priority ? static_cast<int32_t>(priority->int64Value().value_or(0)) : 0;
    std::shared_ptr<HVXDaemonPriorityQueueController> queues = HVXDaemonPriorityQueueController::sharedInstance();
    // Holds the broadcast queues weakly, so a waiting block does not keep them alive and does
    // nothing once they are gone. GUID and service identifier are copied because the block may run
    // after this method has returned.
    auto dequeue = [weakQueues = broadcastQueues_, broadcastID, realGUID = *realGUID,
                    serviceIdentifier = service->identifier(), priority32, connectionType] {
      std::shared_ptr<HVXDaemonBroadcastQueues> broadcasts = weakQueues.lock();
      if (!broadcasts) return;
      std::shared_ptr<HVXIncomingMessageBroadcast> record =
          broadcasts->dequeueBroadcastWithIDForMessageUUIDServicePriority(broadcastID, realGUID, serviceIdentifier,
                                                                          priority32);
      // The sequence number and sender ID come from the record, so without one there is nothing to
      // acknowledge.
      if (!record) return;
      if (std::shared_ptr<hvx::store::IncomingMessageGUIDs> guids = hvx::store::IncomingMessageGUIDs::sharedInstance()) {
        guids->_ackMessageWithSequenceNumberForDeviceIDPriorityConnectionTypeGuid(
            record->messageSequenceNumber(), record->messageSenderID(), priority32, connectionType, realGUID);
      }
      QLLog(kTransportLog, "Message %@ with broadcast ID %lld and sequence number %u got its client acknowledgement",
            realGUID, broadcastID, record->messageSequenceNumber());
    };
    // The controller runs the block under the broadcast's own priority; without a controller it
    // runs right here, so the broadcast is still dequeued.
    if (queues) {
      queues->performBlockWithImplicitPriority(std::move(dequeue), priority32);
    } else {
      dequeue();
    }
  }
  // Does not depend on the dequeue: the block reports nothing back, and the stored copy goes even
  // when no broadcast was found.
  deleteIncomingCopyAndRecordMetric(*account, storageGUID, broadcastTime, messageSize, priority);
}

// The shorter acknowledgement, without broadcast ID, real GUID or connection type. It makes the
// same account check and the same cleanup, but dequeues no broadcast and records no sequence
// number.
void DaemonAcknowledgements::acknowledgeMessageWithGUIDForAccountWithUniqueIDBroadcastTimeMessageSizePriority(
    const std::optional<std::string>& storageGUID, const std::optional<std::string>& accountUniqueID,
    const std::optional<hvx::Value>& broadcastTime, const std::optional<hvx::Value>& messageSize,
    const std::optional<hvx::Value>& priority, const QLMessageContext& context) {
  if (movedToMainQueue(context, [self = *this, storageGUID, accountUniqueID, broadcastTime, messageSize,
                                 priority](const QLMessageContext& moved) mutable {
        self.acknowledgeMessageWithGUIDForAccountWithUniqueIDBroadcastTimeMessageSizePriority(
            storageGUID, accountUniqueID, broadcastTime, messageSize, priority, moved);
      })) {
    return;
  }
  std::shared_ptr<QLLocalObject> localObject = context.localObject();
  QLLog(kDaemonLog, "Received acknowledgement for message %@ from localObject %p", storageGUID.value_or("(null)"),
        addressOf(localObject));
  std::shared_ptr<HVXDAccount> account =
      accountWithIdentifierLocalObjectRequiredEntitlement(clients_, accountUniqueID, localObject, kHVXMessagingEntitlement);
  if (!account) return;
  deleteIncomingCopyAndRecordMetric(*account, storageGUID, broadcastTime, messageSize, priority);
}

// Deletes the stored copy of an outgoing message. The alternate callback ID is handed to the store
// as the alternate GUID and may be missing.
void DaemonAcknowledgements::acknowledgeOutgoingMessageWithGUIDAlternateCallbackIDForAccountWithUniqueID(
    const std::optional<std::string>& guid, const std::optional<std::string>& alternateCallbackID,
    const std::optional<std::string>& accountUniqueID, const QLMessageContext& context) {
  if (movedToMainQueue(context, [self = *this, guid, alternateCallbackID, accountUniqueID](
                                    const QLMessageContext& moved) mutable {
        self.acknowledgeOutgoingMessageWithGUIDAlternateCallbackIDForAccountWithUniqueID(guid, alternateCallbackID,
                                                                                         accountUniqueID, moved);
      })) {
    return;
  }
  std::shared_ptr<QLLocalObject> localObject = context.localObject();
  QLLog(kDaemonLog, "Received acknowledgement for outgoing message %@ alternateCallbackID %@ from localObject %p",
        guid.value_or("(null)"), alternateCallbackID.value_or("(null)"), addressOf(localObject));
  std::shared_ptr<HVXDAccount> account =
      accountWithIdentifierLocalObjectRequiredEntitlement(clients_, accountUniqueID, localObject, kHVXMessagingEntitlement);
  // An alternate callback ID alone is not enough: without a GUID nothing is deleted.
  if (!account || !guid || guid->empty()) return;
  // Only this account's message: a GUID of another account's message is left alone.
  HVXDMessageStore::AllStores::deleteOutgoingMessageWithGUIDAlternateGUIDOnAccounts(*guid, alternateCallbackID,
                                                                                   {account->uniqueID()});
}

// Here the client names a service and not an account, so the entitlement is checked for the
// service and the deletion covers all of that service's accounts.
void DaemonAcknowledgements::cancelItemWithIdentifierService(const std::optional<std::string>& guid,
                                                             const std::optional<std::string>& service,
                                                             const QLMessageContext& context) {
  if (movedToMainQueue(context, [self = *this, guid, service](const QLMessageContext& moved) mutable {
        self.cancelItemWithIdentifierService(guid, service, moved);
      })) {
    return;
  }
  std::shared_ptr<QLLocalObject> localObject = context.localObject();
  QLLog(kDaemonLog, "Received cancel request for message %@ from localObject %p", guid.value_or("(null)"),
        addressOf(localObject));
  // A registry that is gone counts as a refusal, since the client's access to the service cannot
  // be checked without it. A missing service is refused in the same way.
  std::shared_ptr<HVXDaemonClientRegistry> registry = clients_.lock();
  if (!registry || !service ||
      !registry->validateListenerForLocalObjectAndCheckEntitlementForAccessToServiceWithIdentifier(
          localObject, kHVXMessagingEntitlement, service)) {
    return;
  }
  if (!guid || guid->empty()) return;
  // Only a message of one of the service's accounts: another service's message is left alone.
  const std::vector<std::string> accountGUIDs = accountGUIDsOnService(*service);
  // With no account there is nothing to narrow the deletion to, so neither the store nor the
  // delivery controller is asked.
  if (accountGUIDs.empty()) {
    QLWarn(kDaemonLog, "Not cancelling message %@: service %@ has no account", *guid, *service);
    return;
  }
  // The stored message is deleted first, then tunnel delivery is told to cancel the same GUID. A
  // missing delivery controller leaves the deletion in force.
  HVXDMessageStore::AllStores::deleteOutgoingMessageWithGUIDAlternateGUIDOnAccounts(*guid, std::nullopt, accountGUIDs);
  if (std::shared_ptr<HVXUTunDeliveryController> delivery = HVXUTunDeliveryController::sharedInstance()) {
    delivery->cancelMessageID(*guid);
  }
}

// Sends an app-level ack as an ordinary message from the client's account, with an empty body and
// the acknowledged GUID as its peer response identifier.
void DaemonAcknowledgements::sendAppAckWithGUIDToDestinationForAccountWithUniqueIDConnectionType(
    const std::optional<std::string>& guid, const std::optional<std::string>& destination,
    const std::optional<std::string>& accountUniqueID, int64_t connectionType, const QLMessageContext& context) {
  if (movedToMainQueue(context, [self = *this, guid, destination, accountUniqueID, connectionType](
                                    const QLMessageContext& moved) mutable {
        self.sendAppAckWithGUIDToDestinationForAccountWithUniqueIDConnectionType(guid, destination, accountUniqueID,
                                                                                 connectionType, moved);
      })) {
    return;
  }
  std::shared_ptr<QLLocalObject> localObject = context.localObject();
  QLLog(kDaemonLog, "Request to send app-level ack for message %@ to %@ from localObject %p", guid.value_or("(null)"),
        destination.value_or("(null)"), addressOf(localObject));
  // An ack needs both the GUID it answers and somewhere to go, so a request lacking either ends
  // before the account lookup.
  if (!guid || guid->empty() || !destination || destination->empty()) return;
  std::shared_ptr<HVXDAccount> account =
      accountWithIdentifierLocalObjectRequiredEntitlement(clients_, accountUniqueID, localObject, kHVXMessagingEntitlement);
  if (!account) return;
  // Resolving a self alias needs the account, which is why this follows the lookup. If no
  // destination is left, nothing is sent.
  std::vector<std::string> destinations = HVXDaemonURIsResolvingSelfAlias({*destination}, account.get());
  if (destinations.empty()) return;
  auto parameters = std::make_shared<HVXSendParameters>();
  // The body stays empty because the peer response identifier set below names the message being
  // acknowledged.
  parameters->setMessage(hvx::ValueDictionary{});
  parameters->setDestinations(destinations);
  parameters->setUseDictAsTopLevel(true);
  parameters->setPeerResponseIdentifier(*guid);
  parameters->setCommand(int64_t{244});
  parameters->setPriority(300);
  parameters->setMessageType(_messageTypeForConnection(connectionType));
  // The completion block can be called several times, so it logs on the last call alone and leaves
  // one line per ack. It owns a copy of the GUID, since it may run after this method has returned.
  account->sendMessageWithSendParametersWillSendBlockCompletionBlock(
      std::move(parameters), nullptr, [guid = *guid](int64_t, const std::optional<HVXError>&, bool lastCall) {
        if (lastCall) QLLog(kDaemonLog, "Sent app-level ack with guid %@. Last call? %@", guid, "YES");
      });
}

}  // namespace hvx::core
