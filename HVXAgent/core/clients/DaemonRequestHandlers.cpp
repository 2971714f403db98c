/*
 * Takes client requests and passes them to the part of the daemon that carries them out. Listener
 * updates, sends, server messages and acknowledgements are handed over directly on the calling
 * queue. Pairing requests go a longer way: HVX_PAIRING_REQUEST copies the arguments into a lambda,
 * onMainQueueWithPairing brings that lambda to the main queue, and PairingSlot supplies the
 * handlers it runs against. The slot is shared with the waiting lambdas and fills itself on first
 * use, so it is touched on the main queue only. A request whose receiver is absent is dropped,
 * silently for the registry and the send entry, with a log line for pairing.
 */
#include "HVXAgent/core/clients/DaemonRequestHandlers.h"

#include "HVXAgent/core/clients/HVXDaemonClientRegistry.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "HVXAgent/store/api/ClientSendEntry.h"
#include "platform/runtime/Queue.h"

namespace hvx::core {

void DaemonRequestHandlers::setListenerServicesCommandsCapabilitiesMessageContext(
    const std::optional<hvx::Value::Array>& services, const std::optional<hvx::Value::Array>& commands,
    uint32_t capabilities, const QLMessageContext& context) {
  // The lock both tests that the registry still exists and keeps it alive until the call returns.
  // Once the registry is gone the update is dropped without a log line.
  if (std::shared_ptr<HVXDaemonClientRegistry> clients = clients_.lock()) {
    clients->setListenerServicesCommandsCapabilitiesMessageContext(services, commands, capabilities, context);
  }
}

void DaemonRequestHandlers::registerForNotificationsOnServicesMessageContext(
    const std::optional<hvx::Value::Array>& services, const QLMessageContext& context) {
  // Same rule as for the listener update: an expired registry ends the request silently. A missing
  // service list is passed on as missing, not as an empty list.
  if (std::shared_ptr<HVXDaemonClientRegistry> clients = clients_.lock()) {
    clients->registerForNotificationsOnServicesMessageContext(services, context);
  }
}

// Hands the send to the process-wide send entry together with a context of its own, because the
// entry takes shared ownership of the context while this handler only borrows one.
void DaemonRequestHandlers::sendMessageWithSendParametersMessageContext(
    const std::optional<hvx::ValueDictionary>& parameters, const QLMessageContext& context) {
  std::shared_ptr<hvx::store::ClientSendEntry> entry = hvx::store::ClientSendEntry::sharedInstance();
  // Tested before the context is copied, so without a send entry the request costs nothing and
  // leaves no trace in the log.
  if (!entry) return;
  // The request's context lives only as long as the call; the send outlives it.
  auto shared = std::make_shared<QLMessageContext>();
  // Only these four properties reach the send entry. Anything else the send should know about the
  // request has to be copied here as well.
  shared->setLocalObject(context.localObject());
  shared->setPriority(context.priority());
  shared->setMessageID(context.messageID());
  shared->setShouldBoost(context.shouldBoost());
  // Absent parameters become an empty dictionary, so the entry is still called and sees no
  // difference between a request without parameters and one with none set.
  entry->sendMessageWithSendParametersMessageContext(parameters.value_or(hvx::ValueDictionary()), std::move(shared));
}

// This and the next four handlers pass their arguments unchanged to messaging_, with no hop to the
// main queue. The context goes by reference and is therefore good only for the duration of the
// call.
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

// The string is forwarded even though its name says it is unused, which keeps the signature in
// step with the request row.
void DaemonRequestHandlers::testCloudTXConnectionMessageContext(const std::optional<std::string>& unused,
                                                                const QLMessageContext& context) {
  messaging_.testCloudTXConnectionMessageContext(unused, context);
}

// The long form of the acknowledgement. Several neighbouring arguments share a type (the three
// strings, the three optional values, the two integers), so swapping two of them would still
// compile; keep the order equal to that of the receiving method.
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

// The short form has a storage GUID but no real GUID, broadcast ID or connection type, and it
// calls a separate method of acknowledgements_ instead of filling in defaults for the long one.
void DaemonRequestHandlers::acknowledgeMessageWithGUIDForAccountWithUniqueIDBroadcastTimeMessageSizePriorityMessageContext(
    const std::optional<std::string>& storageGUID, const std::optional<std::string>& accountUniqueID,
    const std::optional<hvx::Value>& broadcastTime, const std::optional<hvx::Value>& messageSize,
    const std::optional<hvx::Value>& priority, const QLMessageContext& context) {
  acknowledgements_.acknowledgeMessageWithGUIDForAccountWithUniqueIDBroadcastTimeMessageSizePriority(
      storageGUID, accountUniqueID, broadcastTime, messageSize, priority, context);
}

// Concerns a message the client sent, not one it received. The alternate callback ID stands
// between the GUID and the account ID, all three being optional strings, so the order matters here
// too.
void DaemonRequestHandlers::acknowledgeOutgoingMessageWithGUIDAlternateCallbackIDForAccountWithUniqueIDMessageContext(
    const std::optional<std::string>& guid, const std::optional<std::string>& alternateCallbackID,
    const std::optional<std::string>& accountUniqueID, const QLMessageContext& context) {
  acknowledgements_.acknowledgeOutgoingMessageWithGUIDAlternateCallbackIDForAccountWithUniqueID(
      guid, alternateCallbackID, accountUniqueID, context);
}

// Cancelling goes to the same object as the acknowledgements, which is the one given the broadcast
// queues by setBroadcastQueues.
void DaemonRequestHandlers::cancelItemWithIdentifierServiceMessageContext(const std::optional<std::string>& guid,
                                                                          const std::optional<std::string>& service,
                                                                          const QLMessageContext& context) {
  acknowledgements_.cancelItemWithIdentifierService(guid, service, context);
}

// Here the destination comes before the account ID, and both are optional strings that the
// compiler cannot tell apart.
void DaemonRequestHandlers::sendAppAckWithGUIDToDestinationForAccountWithUniqueIDConnectionTypeMessageContext(
    const std::optional<std::string>& guid, const std::optional<std::string>& destination,
    const std::optional<std::string>& accountUniqueID, int64_t connectionType, const QLMessageContext& context) {
  acknowledgements_.sendAppAckWithGUIDToDestinationForAccountWithUniqueIDConnectionType(guid, destination,
                                                                                        accountUniqueID,
                                                                                        connectionType, context);
}

// ---- local pairing ----

std::shared_ptr<LocalPairingRequestHandlers> DaemonRequestHandlers::PairingSlot::handlers() {
  // Once made, the handlers are kept for the life of the slot and the installed delegate is not
  // asked again, so one installed later in its place has no effect on this slot.
  if (made) return made;
  // A missing delegate is not remembered: `made` stays null and the next request asks again. A
  // pairing request that arrives before the delegate is installed is thus dropped, while one that
  // arrives afterwards works.
  if (std::shared_ptr<DaemonLocalPairingRequests> delegate = DaemonLocalPairingRequests::sharedInstance()) {
    made = delegate->handlersWithNeighbours(neighbours);
  }
  return made;
}

// The template can be defined here, not in the header, because it is private and its uses are in
// this file, below the definition.
template <typename Work>
void DaemonRequestHandlers::onMainQueueWithPairing(const char* request, const QLMessageContext& context,
                                                   Work&& work) {
  // Read now because the context may be gone by the time a posted request runs.
  std::shared_ptr<QLLocalObject> caller = context.localObject();
  // Captures the slot by shared pointer and not `this`, so a waiting request stays valid even if
  // this object is destroyed first. `request` is kept as a bare pointer, which works because the
  // callers pass __func__, an array with static storage duration; a temporary string would dangle.
  // The handlers are looked up when the request runs, not when it is posted, so a delegate
  // installed during the wait is still found.
  auto perform = [slot = pairing_, request](auto&& run, const std::shared_ptr<QLLocalObject>& who) {
    std::shared_ptr<LocalPairingRequestHandlers> handlers = slot->handlers();
    if (!handlers) {
      logNotYetAvailable("HVXDaemon", request);
      return;
    }
    run(*handlers, who);
  };
  // On the main queue the work runs before this method returns, and so ahead of requests that
  // other queues have posted but that have not run yet.
  if (platform::Queue::main().isCurrent()) {
    perform(work, caller);
    return;
  }
  // The caller is held weakly while the request waits: a client gone by then hears nothing.
  std::weak_ptr<QLLocalObject> weakCaller = caller;
  // The work runs even if the client has gone: lock() then gives null and the handlers receive a
  // null caller. Only the answer is lost, not the request, so a deletion posted just before its
  // client exits is still passed on.
  platform::Queue::main().async([perform, weakCaller, work = std::forward<Work>(work)]() mutable {
    perform(work, weakCaller.lock());
  });
}

// The [=] capture copies the objects behind the reference parameters, so the device ID, request ID
// and lists survive the wait for the main queue. `caller` inside `call` means the lambda's
// parameter, not a variable of the handler, and must be spelled that way. __func__ stands outside
// the lambda, so the log names the handler and not operator(). Do not mention `context` in `call`:
// its copy would travel to the other queue.
#define HVX_PAIRING_REQUEST(call)                                                                          \
  onMainQueueWithPairing(__func__, context,                                                                \
                         [=](LocalPairingRequestHandlers& pairing, const LocalPairingRequestHandlers::Caller& caller) { \
                           pairing.call;                                                                   \
                         })

// Worked through for a request on a priority queue: deviceID and requestID are copied, the handler
// returns, and later the main queue calls pairing.addPairedDeviceWithIDRequestID with the copies
// and the caller, if it still exists. The return of this handler therefore says nothing about the
// outcome. The pairing handlers below follow the same path.
void DaemonRequestHandlers::addPairedDeviceWithIDRequestIDMessageContext(const OptionalString& deviceID,
                                                                         const OptionalString& requestID,
                                                                         const QLMessageContext& context) {
  HVX_PAIRING_REQUEST(addPairedDeviceWithIDRequestID(deviceID, requestID, caller));
}

void DaemonRequestHandlers::connectPairedDeviceWithIDRequestIDMessageContext(const OptionalString& deviceID,
                                                                             const OptionalString& requestID,
                                                                             const QLMessageContext& context) {
  HVX_PAIRING_REQUEST(connectPairedDeviceWithIDRequestID(deviceID, requestID, caller));
}

void DaemonRequestHandlers::setupCompletedForPairedDeviceWithIDRequestIDMessageContext(
    const OptionalString& deviceID, const OptionalString& requestID, const QLMessageContext& context) {
  HVX_PAIRING_REQUEST(setupCompletedForPairedDeviceWithIDRequestID(deviceID, requestID, caller));
}

void DaemonRequestHandlers::switchActivePairedDeviceWithIDRequestIDMessageContext(const OptionalString& deviceID,
                                                                                  const OptionalString& requestID,
                                                                                  const QLMessageContext& context) {
  HVX_PAIRING_REQUEST(switchActivePairedDeviceWithIDRequestID(deviceID, requestID, caller));
}

void DaemonRequestHandlers::deletePairedDeviceWithIDRequestIDMessageContext(const OptionalString& deviceID,
                                                                            const OptionalString& requestID,
                                                                            const QLMessageContext& context) {
  HVX_PAIRING_REQUEST(deletePairedDeviceWithIDRequestID(deviceID, requestID, caller));
}

// The start of an unpairing and the unpairing itself are separate requests, posted independently.
// Nothing in this class records that one came before the other.
void DaemonRequestHandlers::unpairStartForDeviceWithIDRequestIDMessageContext(const OptionalString& deviceID,
                                                                              const OptionalString& requestID,
                                                                              const QLMessageContext& context) {
  HVX_PAIRING_REQUEST(unpairStartForDeviceWithIDRequestID(deviceID, requestID, caller));
}

void DaemonRequestHandlers::stopLocalPairingForDeviceWithIDRequestIDMessageContext(const OptionalString& deviceID,
                                                                                   const OptionalString& requestID,
                                                                                   const QLMessageContext& context) {
  HVX_PAIRING_REQUEST(stopLocalPairingForDeviceWithIDRequestID(deviceID, requestID, caller));
}

void DaemonRequestHandlers::unpairDeviceWithIDRequestIDMessageContext(const OptionalString& deviceID,
                                                                      const OptionalString& requestID,
                                                                      const QLMessageContext& context) {
  HVX_PAIRING_REQUEST(unpairDeviceWithIDRequestID(deviceID, requestID, caller));
}

void DaemonRequestHandlers::getPairingDevicesWithRequestIDMessageContext(const OptionalString& requestID,
                                                                         const QLMessageContext& context) {
  HVX_PAIRING_REQUEST(getPairingDevicesWithRequestID(requestID, caller));
}

void DaemonRequestHandlers::getPairedDevicesWithRequestIDMessageContext(const OptionalString& requestID,
                                                                        const QLMessageContext& context) {
  HVX_PAIRING_REQUEST(getPairedDevicesWithRequestID(requestID, caller));
}

// The classifier list is copied whole into the waiting lambda. A missing list stays missing, so
// the pairing handlers can tell it from an empty one.
void DaemonRequestHandlers::setAllowedTrafficClassifiersForDeviceClassifiersRequestIDMessageContext(
    const OptionalString& deviceID, const std::optional<hvx::Value::Array>& classifiers,
    const OptionalString& requestID, const QLMessageContext& context) {
  HVX_PAIRING_REQUEST(setAllowedTrafficClassifiersForDeviceClassifiersRequestID(deviceID, classifiers, requestID, caller));
}

void DaemonRequestHandlers::dropAllMessagesWithoutAnyAllowedClassifierForDeviceRequestIDMessageContext(
    const OptionalString& deviceID, const OptionalString& requestID, const QLMessageContext& context) {
  HVX_PAIRING_REQUEST(dropAllMessagesWithoutAnyAllowedClassifierForDeviceRequestID(deviceID, requestID, caller));
}

// The older forms from here on carry no request ID, and this one has no argument but the caller,
// which is all that waits for the main queue.
void DaemonRequestHandlers::startLocalSetupWithMessageContext(const QLMessageContext& context) {
  HVX_PAIRING_REQUEST(startLocalSetup(caller));
}

void DaemonRequestHandlers::stopLocalSetupWithMessageContext(const QLMessageContext& context) {
  HVX_PAIRING_REQUEST(stopLocalSetup(caller));
}

void DaemonRequestHandlers::localSetupUnpairWithMessageContext(const QLMessageContext& context) {
  HVX_PAIRING_REQUEST(localSetupUnpair(caller));
}

void DaemonRequestHandlers::localSetupUnpairStartWithMessageContext(const QLMessageContext& context) {
  HVX_PAIRING_REQUEST(localSetupUnpairStart(caller));
}

void DaemonRequestHandlers::localSetupCompletedWithMessageContext(const QLMessageContext& context) {
  HVX_PAIRING_REQUEST(localSetupCompleted(caller));
}

void DaemonRequestHandlers::addPairedDeviceMessageContext(const OptionalString& deviceID,
                                                          const QLMessageContext& context) {
  HVX_PAIRING_REQUEST(addPairedDevice(deviceID, caller));
}

void DaemonRequestHandlers::connectPairedDeviceMessageContext(const OptionalString& deviceID,
                                                              const QLMessageContext& context) {
  HVX_PAIRING_REQUEST(connectPairedDevice(deviceID, caller));
}

void DaemonRequestHandlers::deletePairedDeviceMessageContext(const OptionalString& deviceID,
                                                             const QLMessageContext& context) {
  HVX_PAIRING_REQUEST(deletePairedDevice(deviceID, caller));
}

// A query returns nothing here. Its answer can only come through the caller, so if the client
// disappears during the wait there is nobody left to receive it.
void DaemonRequestHandlers::getLocalDeviceInfoWithMessageContext(const QLMessageContext& context) {
  HVX_PAIRING_REQUEST(getLocalDeviceInfo(caller));
}

void DaemonRequestHandlers::getPairedDeviceInfoWithMessageContext(const QLMessageContext& context) {
  HVX_PAIRING_REQUEST(getPairedDeviceInfo(caller));
}

void DaemonRequestHandlers::setAllowedTrafficClassesMessageContext(const std::optional<hvx::Value::Array>& classes,
                                                                   const QLMessageContext& context) {
  HVX_PAIRING_REQUEST(setAllowedTrafficClasses(classes, caller));
}

void DaemonRequestHandlers::dropAllMessagesWithoutAnyAllowedClassifierWithMessageContext(
    const QLMessageContext& context) {
  HVX_PAIRING_REQUEST(dropAllMessagesWithoutAnyAllowedClassifier(caller));
}

// Absent info is forwarded as absent, unlike the send parameters above, which are replaced with an
// empty dictionary.
void DaemonRequestHandlers::setPairedDeviceInfoMessageContext(const std::optional<hvx::ValueDictionary>& info,
                                                              const QLMessageContext& context) {
  HVX_PAIRING_REQUEST(setPairedDeviceInfo(info, caller));
}

#undef HVX_PAIRING_REQUEST

}  // namespace hvx::core
