#include "HVXAgent/store/incoming/IncomingPayloadBroadcast.h"

#include <vector>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "HVXAgent/store/api/HVXDMessageStore.h"
#include "HVXAgent/store/incoming/IncomingLog.h"
#include "HVXAgent/store/incoming/StoredCopyOffers.h"
#include "platform/foundation/HVXClientRouting.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/hashpersistence/HVXMessageHashStore.h"
#include "platform/messaging/HVXSendParameters.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/TokenURIs.h"
#include "platform/strings/VZIDs.h"

namespace hvx::store {

namespace {

// These describe the carrying send, not the forwarded message. The time-out of 172800 seconds is
// 48 hours.
constexpr int64_t kProxyPriority = 300;
constexpr double kProxyTimeoutSeconds = 172800;
constexpr int64_t kProxyCommand = 229;

// Does nothing without a storage GUID, so callers need not test for one first.
void deleteStoredCopy(const std::optional<std::string>& storageGuid) {
  if (storageGuid && !storageGuid->empty()) HVXDMessageStore::AllStores::deleteIncomingMessageWithGUID(*storageGuid);
}

// Both the token and the sender URI must be present and non-empty. Otherwise the result is none,
// and the events that use it go out without a sender even if the bare URI is known.
std::optional<std::string> senderWithToken(const IncomingPayloadHandOver& handOver) {
  if (!handOver.senderToken || handOver.senderToken->empty() || !handOver.fromID || handOver.fromID->empty()) {
    return std::nullopt;
  }
  return HVXCopyIDForTokenWithURI(*handOver.senderToken, *handOver.fromID);
}

// A missing controller or service looks the same to callers as a service without accounts.
std::vector<std::shared_ptr<HVXDAccount>> accountsOn(const std::shared_ptr<HVXDService>& service) {
  std::shared_ptr<::HVXDAccountController> accounts = ::HVXDAccountController::sharedInstance();
  if (!accounts || !service) return {};
  return accounts->accountsOnService(service);
}

// The identity URIs the paired device registered under an account.
std::vector<std::string> pairedDeviceURIs(const HVXDAccount& account) {
  std::vector<std::string> uris;
  const std::optional<hvx::ValueDictionary> registration = account.defaultPairedDependentRegistration();
  // A missing registration, a missing identities entry and one that is not an array all end in an
  // empty list, so such an account matches no identifier.
  if (!registration) return uris;
  logIncoming("Found Default paired device %@ ", keysOf(*registration));
  const hvx::Value* identities = registration->find(HVXDevicePropertyIdentities);
  const hvx::Value::Array* list = identities ? identities->arrayValue() : nullptr;
  if (!list) return uris;
  for (const hvx::Value& identity : *list) {
    const hvx::Value* uri = identity.find(HVXDevicePropertyIdentitiesURI);
    // Identities without a text URI are skipped and do not end the search.
    if (const std::string* text = uri ? uri->stringValue() : nullptr) uris.push_back(*text);
  }
  return uris;
}

// Changes only the wording of the log; the decision is the same for both directions.
enum class ProxyDirection { incoming, outgoing };

bool proxyDecision(const std::shared_ptr<HVXDService>& service, const std::optional<std::string>& identifier,
                   ProxyDirection direction) {
  platform::assertMainQueue();
  std::shared_ptr<::HVXPairingManager> pairing = ::HVXPairingManager::sharedInstance();
  if (!pairing || !pairing->isPaired()) {
    logIncomingDebug("No paired device exists, There is no need to proxy");
    return false;
  }
  if (!service || !service->shouldAllowProxyDelivery()) {
    logIncoming("Proxy Delivery is disabled in the service plist, No need to continue");
    return false;
  }
  const std::vector<std::shared_ptr<HVXDAccount>> accounts = accountsOn(service);
  if (accounts.size() == 1) {
    logIncoming(direction == ProxyDirection::incoming
                    ? "Only 1 account exists on this service, We will need to proxy this message to our local device for broadcast"
                    : "Only 1 account exists on this service, We will need to proxy this and include the default device as a destination for the message as well");
    return true;
  }
  const std::string wanted = identifier.value_or("");
  for (const std::shared_ptr<HVXDAccount>& account : accounts) {
    if (!account) continue;
    for (const std::string& uri : pairedDeviceURIs(*account)) {
      logIncoming("Comparing %@  To %@ ", uri, wanted);
      if (PXAreIDsEquivalent(uri, wanted)) {
        if (direction == ProxyDirection::outgoing) logIncoming("These ID's are the same, We will not be proxying this message");
        return false;
      }
    }
  }
  return true;
}

// Wraps the message in a dictionary and sends it to the default paired device by local delivery.
// Without an account there is nothing to send through, and the message is not forwarded.
void forwardToPairedDevice(const IncomingPayloadHandOver& handOver, const std::shared_ptr<HVXDAccount>& account,
                           const std::optional<std::string>& fromWithToken) {
  if (!account) return;
  logIncoming("Forwarding Message To Local Device to Process and Broadcast");
  hvx::ValueDictionary forward;
  // The message's own command travels as an entry of the dictionary, while kProxyCommand below is
  // the command of the send that carries it. Optional fields leave no entry when unset; the top
  // level, the topic and the forwarding time are always there.
  if (handOver.effectiveCommand) forward.set(std::string(HVXCommandKey), hvx::Value(*handOver.effectiveCommand));
  forward.set(std::string(HVXProxyTopLevelPayloadKey), hvx::Value(handOver.topLevel));
  if (handOver.messageGuid) forward.set(std::string(HVXProxyGuidKey), hvx::Value(*handOver.messageGuid));
  if (handOver.payload) forward.set(std::string(HVXProxyPayloadKey), *handOver.payload);
  forward.set(std::string(HVXProxyTopicKey), hvx::Value(handOver.topic));
  if (handOver.toIdentifier) forward.set(std::string(HVXProxyToIDKey), hvx::Value(*handOver.toIdentifier));
  if (fromWithToken) forward.set(std::string(HVXProxyFromIDKey), hvx::Value(*fromWithToken));
  forward.set(std::string(HVXProxyForwardedTimeKey), hvx::Value(platform::Clock::now()));

  auto parameters = std::make_shared<HVXSendParameters>();
  parameters->setMessage(forward);
  parameters->setLocalDelivery(true);
  parameters->setAccountUUID(account->uniqueID());
  parameters->setPriority(kProxyPriority);
  parameters->setTimeout(kProxyTimeoutSeconds);
  parameters->setDestinations(std::vector<std::string>{std::string(HVXDefaultPairedDevice)});
  parameters->setCommand(kProxyCommand);
  logIncoming("About To Send Message Over Local Link");
  // Both blocks only log. A forward that fails is not tried again from here.
  account->sendMessageWithSendParametersWillSendBlockCompletionBlock(
      parameters, [](const auto&, const auto&, const auto&) { logIncoming("PROXY: Will Send Block"); },
      [](int64_t responseCode, const std::optional<HVXError>& error, bool lastCall) {
        logIncoming("PROXY: Completion Block %ld, %@, %@", responseCode,
                    error ? error->description() : std::string("(null)"), lastCall ? "YES" : "NO");
      });
}

// The event of the payload, sent through `proxy`.
void sendEvent(HVXDaemonListenerProtocol& proxy, const IncomingPayloadHandOver& handOver,
               const hvx::ValueDictionary& context, const std::optional<std::string>& fromWithToken) {
  // Points into handOver, so the two helpers below are valid only during this call.
  const hvx::Value* payload = handOver.payload ? &*handOver.payload : nullptr;
  // A payload of another type gives none and does not stop the event: command 242 with a
  // dictionary payload is still sent, but without data.
  const auto dataOf = [&]() -> std::optional<hvx::Data> {
    const hvx::Data* data = payload ? payload->dataValue() : nullptr;
    return data ? std::optional<hvx::Data>(*data) : std::nullopt;
  };
  const auto dictionaryOf = [&]() -> std::optional<hvx::ValueDictionary> {
    const hvx::ValueDictionary* dictionary = payload ? payload->dictionaryValue() : nullptr;
    return dictionary ? std::optional<hvx::ValueDictionary>(*dictionary) : std::nullopt;
  };
  // An absent command counts as 0 and takes the default event. The cases must agree with
  // capabilityFor, which picks the listener capability for the same commands.
  switch (handOver.effectiveCommand.value_or(0)) {
    case 242:
      proxy.dataReceivedWithGUIDForTopicToIdentifierFromIDContext(dataOf(), handOver.storageGuid, handOver.topic,
                                                                 handOver.toIdentifier, fromWithToken, context);
      break;
    case 243:
      proxy.protobufReceivedWithGUIDForTopicToIdentifierFromIDContext(dictionaryOf(), handOver.storageGuid,
                                                                     handOver.topic, handOver.toIdentifier,
                                                                     fromWithToken, context);
      break;
    // The accessory events pass the sender URI as received, without the token that the other
    // events add to it.
    case 250:
      logIncoming("Broadcasting Domova Message brodcast block");
      proxy.accessoryDataReceivedWithGUIDForTopicToIdentifierFromIDContext(dataOf(), handOver.storageGuid,
                                                                          handOver.topic, handOver.toIdentifier,
                                                                          handOver.fromID, context);
      break;
    // The text comes from accessoryReport and not from the payload. The sender and receiver are
    // each passed twice: first as accessory and controller ID, then in their usual places.
    case 251: {
      logIncoming("Broadcasting Domova Report Message brodcast block");
      const std::string* report = handOver.accessoryReport ? handOver.accessoryReport->stringValue() : nullptr;
      proxy.accessoryReportMessageReceivedAccessoryIDControllerIDWithGUIDForTopicToIdentifierFromIDContext(
          report ? std::optional<std::string>(*report) : std::nullopt, handOver.fromID, handOver.toIdentifier,
          handOver.storageGuid, handOver.topic, handOver.toIdentifier, handOver.fromID, context);
      break;
    }
    // Gets the whole top-level dictionary as well as the payload, which is passed only when it is
    // a dictionary.
    default:
      proxy.messageReceivedWithGUIDWithPayloadForTopicToIdentifierFromIDContext(
          handOver.topLevel, handOver.storageGuid, dictionaryOf(), handOver.topic, handOver.toIdentifier,
          fromWithToken, context);
      break;
  }
}

// Names the capability asked for when the broadcast is queued. Command 251 has no case of its own
// and uses the one for ordinary messages, although sendEvent gives it its own event.
uint32_t capabilityFor(int64_t command) {
  switch (command) {
    case 242:
    case 250: return kHVXListenerCapConsumesLaunchOnDemandIncomingData;
    case 243: return kHVXListenerCapConsumesLaunchOnDemandIncomingProtobuf;
    default: return kHVXListenerCapConsumesLaunchOnDemandIncomingMessages;
  }
}

// Absent, null and zero-length values count as empty. Kinds without a length do not: a number 0 is
// a payload, while an empty dictionary or empty text is not.
bool isEmptyPayload(const std::optional<hvx::Value>& payload) {
  if (!payload || payload->isNull()) return true;
  if (const hvx::ValueDictionary* dictionary = payload->dictionaryValue()) return dictionary->empty();
  if (const hvx::Data* data = payload->dataValue()) return data->empty();
  if (const hvx::Value::Array* array = payload->arrayValue()) return array->empty();
  if (const std::string* text = payload->stringValue()) return text->empty();
  return false;
}

}  // namespace

// A key is set only when its field exists, so a client can tell an unset value from a false one.
// The message's own GUID goes under the outgoing response key, and the peer's response identifier
// under the incoming one.
hvx::ValueDictionary broadcastContextFor(const IncomingPayloadHandOver& handOver) {
  hvx::ValueDictionary context;
  if (handOver.messageGuid) context.set(std::string(HVXMessageContextOutgoingResponseIdentifierKey), *handOver.messageGuid);
  if (handOver.peerResponseIdentifier) {
    context.set(std::string(HVXMessageContextIncomingResponseIdentifierKey), *handOver.peerResponseIdentifier);
  }
  if (handOver.expectsPeerResponse) {
    context.set(std::string(HVXMessageContextExpectsPeerResponseKey), *handOver.expectsPeerResponse);
  }
  if (handOver.wantsAppAck) context.set(std::string(HVXMessageContextWantsAppAckKey), *handOver.wantsAppAck);
  if (handOver.storageGuid) context.set(std::string(HVXMessageContextStorageGuidKey), *handOver.storageGuid);
  // The command as it was received, kept in a separate field from effectiveCommand, which selects
  // the event.
  if (handOver.commandAsReceived) {
    context.set(std::string(HVXMessageContextOriginalCommandKey), *handOver.commandAsReceived);
  }
  if (handOver.toIdentifier) context.set(std::string(HVXMessageContextToIDKey), *handOver.toIdentifier);
  return context;
}

// Compares the receiver's identifier, because the question is whether the paired device gets this
// message by itself.
bool shouldProxyMessageForServiceToIdentifier(const std::shared_ptr<HVXDService>& service,
                                              const std::optional<std::string>& toIdentifier) {
  return proxyDecision(service, toIdentifier, ProxyDirection::incoming);
}

// The same decision for a message being sent, made with the sender's identifier.
bool _shouldIncludeDefaultDeviceAsDestinationForMessageForFromIDService(const std::optional<std::string>& fromID,
                                                                      const std::shared_ptr<HVXDService>& service) {
  return proxyDecision(service, fromID, ProxyDirection::outgoing);
}

namespace {

// Notes the message as handed to clients; true when another copy of it was handed on before.
bool isRepeatOfDeliveredMessage(const IncomingPayloadHandOver& handOver) {
  // Without a GUID a repeat cannot be recognised, so the message counts as new. The same goes for
  // services that allow duplicates and for a missing hash store.
  if (!handOver.messageGuid || handOver.messageGuid->empty()) return false;
  if (handOver.service && handOver.service->allowsDuplicates()) return false;
  std::shared_ptr<HVXMessageHashStore> delivered = HVXMessageHashStore::sharedInstance();
  if (!delivered) return false;
  // The topic stands in for the service identifier when the hand-over has no service.
  const std::string service = handOver.service ? handOver.service->identifier() : handOver.topic;
  // Tests and records in one call, so it must run once per hand-over. The storage GUID goes along
  // to tell another copy of the message from the same stored copy being handed over again.
  return delivered->noteDeliveryIsRepeat(service, *handOver.messageGuid, handOver.storageGuid.value_or(""));
}

}  // namespace

void broadcastIncomingPayload(const IncomingPayloadHandOver& handOver) {
  // A sender that lost the result of its send sends the message again: its clients had it.
  if (isRepeatOfDeliveredMessage(handOver)) {
    warnIncoming("Received message %@ on topic %@ was delivered before, deleting this copy with guid %@",
                 *handOver.messageGuid, handOver.topic, handOver.storageGuid.value_or(""));
    deleteStoredCopy(handOver.storageGuid);
    return;
  }
  const hvx::ValueDictionary context = broadcastContextFor(handOver);
  logIncomingDebug("Broadcast will include message context %@", hvx::Value(context));
  const std::optional<std::string> fromWithToken = senderWithToken(handOver);

  std::shared_ptr<::HVXDServiceController> services = ::HVXDServiceController::sharedInstance();
  std::shared_ptr<HVXDService> topicService = services ? services->serviceWithIdentifier(handOver.topic) : nullptr;
  std::shared_ptr<HVXDAccount> phoneAccount;
  if (std::shared_ptr<::HVXDAccountController> accounts = ::HVXDAccountController::sharedInstance()) {
    if (topicService) phoneAccount = accounts->accountOnServiceWithType(topicService, 0);
  }
  logIncomingDebug("Found Topic %@  with all accounts %@ and Going to use account %@", handOver.topic,
              accountsOn(topicService).size(), phoneAccount ? phoneAccount->uniqueID() : std::string("(null)"));
  if (shouldProxyMessageForServiceToIdentifier(topicService, handOver.toIdentifier)) {
    forwardToPairedDevice(handOver, phoneAccount, fromWithToken);
  }

  if (handOver.service && handOver.service->watchOnlyService()) {
    logIncoming("We received a message on a service that is local only, we have kicked off a forwarding of the message "
                "if necessary, we can delete this message from our database");
    deleteStoredCopy(handOver.storageGuid);
  }

  const int64_t command = handOver.effectiveCommand.value_or(0);
  if (command == 250) logIncoming("Broadcasting Domova Message top");
  if (command == 251) logIncoming("Broadcasting Domova Report Message top");
  if (command == 227 && isEmptyPayload(handOver.payload)) {
    warnIncoming("Received HVX message payload is empty, not delivering %@ %@", handOver.storageGuid.value_or(""),
                 handOver.topic);
    warnIncoming("No broadcast desired for command %@ topic %@ -- deleting message with guid %@", command,
                 handOver.topic, handOver.storageGuid.value_or(""));
    deleteStoredCopy(handOver.storageGuid);
    return;
  }

  std::shared_ptr<::HVXDaemon> daemon = ::HVXDaemon::sharedInstance();
  if (!daemon) {
    deleteStoredCopy(handOver.storageGuid);
    return;
  }
  daemon->enqueueBroadcastForTopicEntitlementCommandCapabilitiesMessageContext(
      [handOver, context, fromWithToken](const ::HVXDaemon::EventProxy& proxy) {
        logIncoming("Broadcasting for received message with guid %{public}@   broadcast topic: %{public}@  (topic: %{public}@)",
                    handOver.storageGuid.value_or(""), handOver.topic, handOver.topic);
        if (!proxy) {
          warnIncoming("No broadcaster found - deleting incoming message %@ on topic %@ with no listeners",
                       handOver.storageGuid.value_or(""), handOver.topic);
          deleteStoredCopy(handOver.storageGuid);
          return;
        }
        sendEvent(*proxy, handOver, context, fromWithToken);
        // Its clients may go without acknowledging it: the copy is then offered to the next.
        if (handOver.copyOffers && handOver.service && handOver.storageGuid) {
          handOver.copyOffers->noteHandedOn(handOver.service->identifier(), *handOver.storageGuid);
        }
      },
      handOver.topic, std::string(kHVXMessagingEntitlement), handOver.effectiveCommand, capabilityFor(command),
      handOver.messageContext);
}

}  // namespace hvx::store
