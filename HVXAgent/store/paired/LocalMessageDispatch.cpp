// The dispatch of one paired-device message: the command chooses the client event; 228 is sent
// on the paired device's behalf, 229 unwrapped into the server message it carries.
#include <cinttypes>
#include <utility>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/core/api/HVXIncomingMessageBroadcast.h"
#include "HVXAgent/delivery/api/HVXTrafficMonitor.h"
#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "HVXAgent/regcontroller/api/HVXVoltrix.h"
#include "HVXAgent/store/api/HVXDMessageStore.h"
#include "HVXAgent/store/api/IncomingMessageDecryption.h"
#include "HVXAgent/store/api/IncomingMessageGUIDs.h"
#include "HVXAgent/store/incoming/IncomingLog.h"
#include "HVXAgent/store/paired/IncomingLocalMessages.h"
#include "HVXAgent/store/paired/LocalMessageForms.h"
#include "platform/foundation/HVXClientRouting.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/messaging/QJCoding.h"
#include "platform/runtime/Clock.h"
#include "platform/system/QLSystemMonitor.h"
#include "platform/strings/VZIDs.h"

namespace hvx::store {

namespace {

constexpr hvx::LogHandle kTransportLog = OSLogHandleForHVXCategory("Transport");
constexpr std::string_view kVelithTopicPrefix = "com.vexlo.private.ferrix.velith";
constexpr uint32_t kVelithProtobufTracePoint = 0x2B090094;

// Gives none for a missing dictionary, a missing key and a value of another kind alike, so callers
// need only one test before they use the result.
template <class T>
std::optional<T> valueAt(const std::optional<hvx::ValueDictionary>& dictionary, std::string_view key) {
  if (!dictionary) return std::nullopt;
  const hvx::Value* value = dictionary->find(key);
  return value ? value->as<T>() : std::nullopt;
}

// None when the payload is absent or not a dictionary. The result is a copy, so it does not depend
// on how long the payload lives.
std::optional<hvx::ValueDictionary> dictionaryOf(const std::optional<hvx::Value>& payload) {
  const hvx::ValueDictionary* dictionary = payload ? payload->dictionaryValue() : nullptr;
  return dictionary ? std::optional<hvx::ValueDictionary>(*dictionary) : std::nullopt;
}

// The counterpart of dictionaryOf for raw data; a dictionary payload gives none here, and a data
// payload gives none there.
std::optional<hvx::Data> dataOf(const std::optional<hvx::Value>& payload) {
  const hvx::Data* data = payload ? payload->dataValue() : nullptr;
  return data ? std::optional<hvx::Data>(*data) : std::nullopt;
}

// Does nothing for a missing or empty GUID, so the early exits below can call it without first
// checking whether the message was stored.
void deleteStoredCopy(const std::optional<std::string>& storedGUID) {
  if (storedGUID && !storedGUID->empty()) HVXDMessageStore::AllStores::deleteIncomingMessageWithGUID(*storedGUID);
}

// The priorities for which a message is handed to a priority queue. Any other value, or none, is
// enqueued from the main queue.
bool isMessagePriority(int64_t priority) { return priority == 100 || priority == 200 || priority == 300; }

// Null when the controller or the service is missing, so callers test only the account. Type 0 is
// the phone-number account that supplies the phone URI and sends on the paired device's behalf.
std::shared_ptr<HVXDAccount> accountOfType(const std::shared_ptr<HVXDService>& service, int64_t type) {
  std::shared_ptr<::HVXDAccountController> accounts = ::HVXDAccountController::sharedInstance();
  return accounts && service ? accounts->accountOnServiceWithType(service, type) : nullptr;
}

// "tel:" and the phone number of the service's phone-number account, when it has one.
std::optional<std::string> phoneURIOf(const std::shared_ptr<HVXDService>& service) {
  std::shared_ptr<HVXDAccount> phone = accountOfType(service, 0);
  const std::optional<std::string> login = phone ? phone->loginID() : std::nullopt;
  if (!login || login->empty()) return std::nullopt;
  return hvx::_URIFromVZIDType(*login, kVZIDTypePhoneNumber);
}

// None without a paired device or when its dictionary has no "push-token". The value is passed on
// in whatever kind it has; pairedMessageTopLevel leaves out a null one.
std::optional<hvx::Value> pairedPushToken() {
  std::shared_ptr<::HVXPairingManager> pairing = ::HVXPairingManager::sharedInstance();
  const std::optional<hvx::ValueDictionary> device = pairing ? pairing->pairedDevice() : std::nullopt;
  const hvx::Value* token = device ? device->find("push-token") : nullptr;
  return token ? std::optional<hvx::Value>(*token) : std::nullopt;
}

// What the event block of one message needs, captured when the message is dispatched.
struct LocalEventCall {
  LocalEvent event = LocalEvent::unknown;
  int64_t command = 0;
  std::optional<hvx::Value> payload;
  std::optional<std::string> guid;  // the storage GUID, or the proxied server message's
  std::string topic;                // the broadcast topic
  std::optional<std::string> toIdentifier;
  std::optional<std::string> fromID;
  hvx::ValueDictionary context;
  std::shared_ptr<HVXDService> service;
  // A paired message's identities of this device, read on the main queue (the account
  // controller and the pairing manager live there; the event block may run on a priority queue).
  std::optional<std::string> phoneURI;
  std::optional<hvx::Value> pairedPushToken;
  // A proxied server message.
  std::optional<hvx::ValueDictionary> proxiedTopLevel;
  std::optional<hvx::ValueDictionary> proxiedPayload;
  // The encoded bytes of a proxied message. Data events deliver them as they are, while protobuf
  // events decode them first.
  std::optional<hvx::Data> proxiedData;
  std::optional<int64_t> sequenceNumber;
};

// Turns the prepared call into one listener call. It works from the captured values alone, with no
// look at the controllers, because it runs later and perhaps on a priority queue.
void performEvent(HVXDaemonListenerProtocol& proxy, const LocalEventCall& call) {
  switch (call.event) {
    case LocalEvent::pairedMessage: {
      // A payload that is not a dictionary is treated as an empty one, so the client still gets an
      // event, holding little more than the command and this device's identities.
      const hvx::ValueDictionary payload = dictionaryOf(call.payload).value_or(hvx::ValueDictionary());
      const hvx::ValueDictionary topLevel =
          pairedMessageTopLevel(call.command, payload, call.phoneURI, call.pairedPushToken);
      hvx::ValueDictionary message;
      // The encoded inner message is handed over unopened, and only when it is data.
      // pairedMessageTopLevel decodes the same "dd" separately to lift single fields out of it.
      if (const hvx::Value* encoded = payload.find("dd")) {
        if (encoded->dataValue()) message.set(std::string(kIncomingMessageDecryptedDataKey), *encoded);
      }
      message.set(std::string(kIncomingMessageOriginalEncryptionTypeKey), hvx::Value("pair"));
      // The top level goes out twice: inside the message under the push payload key, and below as
      // the payload argument.
      message.set(std::string(kIncomingMessagePushPayloadKey), hvx::Value(topLevel));
      logIncomingDebug("The message that will be broadcast is %@", hvx::Value(message));
      proxy.messageReceivedWithGUIDWithPayloadForTopicToIdentifierFromIDContext(
          message, call.guid, topLevel, call.topic, call.toIdentifier, call.fromID, call.context);
      break;
    }
    case LocalEvent::message: {
      // A proxied message has its payload dictionary set by the time it gets here, since its inner
      // command was read from that dictionary. It is passed on in the server's own shape; the
      // branch below wraps a local command 227 instead.
      if (call.proxiedTopLevel || call.proxiedPayload) {
        proxy.messageReceivedWithGUIDWithPayloadForTopicToIdentifierFromIDContext(
            call.proxiedTopLevel, call.guid, call.proxiedPayload, call.topic, call.toIdentifier, call.fromID,
            call.context);
        break;
      }
      hvx::ValueDictionary message;
      message.set(std::string(HVXOriginalCommandKey), hvx::Value(call.command));
      if (call.payload) message.set(std::string(kIncomingMessagePushPayloadKey), *call.payload);
      proxy.messageReceivedWithGUIDWithPayloadForTopicToIdentifierFromIDContext(
          message, call.guid, dictionaryOf(call.payload), call.topic, call.toIdentifier, call.fromID, call.context);
      break;
    }
    case LocalEvent::data:
      // For a proxied message the payload was reset, so missing proxied data reaches the client as
      // none and not as the outer dictionary.
      proxy.dataReceivedWithGUIDForTopicToIdentifierFromIDContext(call.proxiedData ? call.proxiedData : dataOf(call.payload),
                                                                 call.guid, call.topic, call.toIdentifier, call.fromID,
                                                                 call.context);
      break;
    case LocalEvent::protobuf: {
      // The two sources differ in form: proxied data is an encoded dictionary that must be decoded
      // here, while a local message already carries the dictionary. Data that does not decode is
      // delivered as none.
      std::optional<hvx::ValueDictionary> protobuf =
          call.proxiedData ? QJDecodeDictionary(*call.proxiedData) : dictionaryOf(call.payload);
      proxy.protobufReceivedWithGUIDForTopicToIdentifierFromIDContext(protobuf, call.guid, call.topic,
                                                                     call.toIdentifier, call.fromID, call.context);
      // A search limited to position 0 is a prefix test, so subtopics match as well. The topic
      // tested is the broadcast topic, which may be the super service's.
      if (call.topic.rfind(kVelithTopicPrefix, 0) == 0) {
        // The trace point of the proximity messages; the kernel trace facility is not on Linux.
        hvx::logDebug(kTransportLog, "trace %x %lld 0 0 0", kVelithProtobufTracePoint,
                      call.sequenceNumber.value_or(0));
      }
      break;
    }
    case LocalEvent::delivered:
      // The identifier comes from the context, where the stored form keeps the identifier of the
      // message being answered. The payload is not used, as an acknowledgement has none.
      proxy.messageIdentifierForTopicToIdentifierHasBeenDeliveredWithContext(
          valueAt<std::string>(call.context, HVXMessageContextIncomingResponseIdentifierKey), call.topic,
          call.toIdentifier, call.context);
      break;
    // The remaining events do not get this far: the dispatcher returns for unknown and
    // sendOnBehalf, and replaces proxied with the event of its inner command.
    default: break;
  }
}

// Chooses the launch-on-demand capability to match the listener method performEvent will call. The
// default serves both paired and plain messages, which share one method. A new event with a method
// of its own needs a case here too.
uint32_t capabilityFor(LocalEvent event) {
  switch (event) {
    case LocalEvent::data: return kHVXListenerCapConsumesLaunchOnDemandIncomingData;
    case LocalEvent::protobuf: return kHVXListenerCapConsumesLaunchOnDemandIncomingProtobuf;
    case LocalEvent::delivered: return kHVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates;
    default: return kHVXListenerCapConsumesLaunchOnDemandIncomingMessages;
  }
}

// The decision mixes command and event: 242 needs an acknowledgement, while 140 does not although
// it raises the same data event.
bool needsClientAck(LocalEvent event, int64_t command) {
  return command == 227 || command == 242 || command == 243 || event == LocalEvent::delivered;
}

// Sends a message on the paired device's behalf from the phone-number account of the service of
// the broadcast topic. Nothing is broadcast.
void sendOnBehalfOfPairedDevice(const std::optional<hvx::Value>& payload, const std::string& broadcastTopic,
                                const std::optional<std::string>& storedGUID) {
  // The request must arrive as data. A dictionary payload gives no data, hence no parameters, and
  // is dropped below.
  const std::optional<hvx::Data> data = dataOf(payload);
  size_t removed = 0;
  std::optional<HVXSendParameters> parameters = data ? sendOnBehalfParameters(*data, &removed) : std::nullopt;
  // Done before the parameters are examined, so a request that is unusable, or finds no account,
  // is not kept for another attempt.
  deleteStoredCopy(storedGUID);
  if (!parameters) {
    warnIncoming("Dropping a message to send on the paired device's behalf: its send parameters are not usable");
    return;
  }
  logIncomingDebug("The original send parameters were %@", hvx::Value(parameters->dictionaryRepresentation()));
  // One log line for each removed destination: a request that named the paired device twice logs
  // twice. When nothing else was left to send to, the parameters are none and this is not reached.
  for (size_t i = 0; i < removed; ++i) logIncoming("Removing Local HVX device as a destination from this message");
  std::shared_ptr<::HVXDServiceController> services = ::HVXDServiceController::sharedInstance();
  std::shared_ptr<HVXDService> service = services ? services->serviceWithPushTopic(broadcastTopic) : nullptr;
  std::shared_ptr<HVXDAccount> account = accountOfType(service, 0);
  if (!account) {
    warnIncoming("No phone-number account on %@ to send the paired device's message from", broadcastTopic);
    return;
  }
  // The account is settled here because sendOnBehalfParameters does not take one from the request.
  // It must be set before the parameters are moved into the shared object below.
  parameters->setAccountUUID(account->uniqueID());
  account->sendMessageWithSendParametersWillSendBlockCompletionBlock(
      std::make_shared<HVXSendParameters>(std::move(*parameters)),
      [](const auto&, const auto&, const auto&) { logIncoming("Will Send Block After Send"); },
      [](int64_t, const std::optional<HVXError>&, bool) { logIncoming("Message Send After Transposing"); });
}

}  // namespace

// Takes one message from lookup to broadcast, on the main queue. The service is found first, since
// an unknown topic or a locked device ends the work early. The command then selects the event, and
// the switch either finishes the message or completes `call`. Last, the event block is enqueued
// from the main queue or a priority queue. Exits that give a message up delete its stored copy;
// the deferral before first unlock keeps it.
void IncomingLocalMessages::_processIncomingLocalMessageTopicCommandDeviceIDBtUUIDContextStoredGUIDPriorityConnectionType(
    const std::optional<hvx::Value>& payload, const std::string& topic, std::optional<int64_t> command,
    const std::optional<std::string>& deviceID, const std::optional<std::string>& btUUID,
    const std::optional<hvx::ValueDictionary>& context, const std::optional<std::string>& storedGUID,
    std::optional<int64_t> priority, int64_t connectionType) {
  if (std::shared_ptr<::HVXDaemonPriorityQueueController> queues = ::HVXDaemonPriorityQueueController::sharedInstance()) {
    queues->assertRunningOnMain();
  }
  // The sender's identifier for the message, taken from the context. It is not the storage GUID,
  // which names this device's stored copy and is the one used for deletion.
  const std::optional<std::string> messageGUID = valueAt<std::string>(context, HVXMessageContextOutgoingResponseIdentifierKey);
  const std::optional<int64_t> sequenceNumber = valueAt<int64_t>(context, HVXMessageContextSequenceNumberKey);
  hvx::logDefault(kTransportLog, "Processing local message storage guid %@ guid %@ topic %@ command %@",
                  storedGUID.value_or("(none)"), messageGUID.value_or("(none)"), topic, command);

  std::shared_ptr<::HVXDServiceController> services = ::HVXDServiceController::sharedInstance();
  const std::shared_ptr<HVXDService> service = services ? services->serviceWithPushTopic(topic) : nullptr;
  if (!service) {
    warnIncoming("%s: could not find HVXDService for topic %@", __func__, topic);
    deleteStoredCopy(storedGUID);
    return;
  }
  std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance();
  // The stored copy is left in place here, unlike at the other early exits. The test also comes
  // before the traffic count and the wake event, so a deferred message leaves no trace in either.
  if (monitor && monitor->isUnderFirstDataProtectionLock() && service->dataProtectionClass() == 0) {
    logIncoming(" => Deferring message, service wants messages after first unlock only");
    return;
  }
  if (std::shared_ptr<::HVXTrafficMonitor> traffic = ::HVXTrafficMonitor::sharedInstance()) {
    traffic->noteIncomingLocalMessageForService(service->identifier());
  }
  std::shared_ptr<::HVXDaemon> daemon = ::HVXDaemon::sharedInstance();
  // Recorded only while the daemon reports that it has just woken, which ties the wake-up to this
  // topic; messages handled in any other state log no such event.
  if (daemon && daemon->deviceIsAsleep() == hvx::kDaemonJustWoken) {
    hvx::ValueDictionary woken;
    woken.set("HVXDeviceWokenUpByLocalTopic", hvx::Value(topic));
    HVXVoltrixLogRegisteredEvent(std::string("HVX Local Message Received"), woken);
  }

  const LocalMessageIdentities identities = localMessageIdentities(service, btUUID);
  const int64_t priorityValue = priority.value_or(0);
  // Created before the context is filled in, because the context carries the broadcast's own ID.
  // Missing values become 0 or an empty string here, while in the context they stay absent.
  auto broadcast = std::make_shared<HVXIncomingMessageBroadcast>(
      nullptr, false, messageGUID.value_or(""), priorityValue, deviceID.value_or(""),
      static_cast<uint32_t>(sequenceNumber.value_or(0)));
  // Starts from the stored context, so entries such as the sequence number and the response
  // identifiers pass through to the client; the keys set below replace any of the same name.
  hvx::ValueDictionary broadcastContext = context.value_or(hvx::ValueDictionary());
  if (storedGUID) broadcastContext.set(std::string(HVXMessageContextStorageGuidKey), hvx::Value(*storedGUID));
  if (command) broadcastContext.set(std::string(HVXMessageContextOriginalCommandKey), hvx::Value(*command));
  broadcastContext.set(std::string(HVXMessageContextBroadcastTimeKey), hvx::Value(platform::Clock::now()));
  if (priority) broadcastContext.set(std::string(HVXMessageContextPriorityKey), hvx::Value(*priority));
  broadcastContext.set(std::string(HVXMessageContextBroadcastIDKey), hvx::Value(broadcast->broadcastID()));
  broadcastContext.set(std::string(HVXMessageContextServiceIdentifierKey), hvx::Value(topic));
  if (identities.toIdentifier) {
    broadcastContext.set(std::string(HVXMessageContextToIDKey), hvx::Value(*identities.toIdentifier));
  }
  broadcastContext.set(std::string(HVXMessageContextConnectionTypeKey), hvx::Value(connectionType));
  const std::optional<std::string> superService = service->superService();
  // A service with a super service is broadcast on that topic, so its listeners receive it. The
  // context still names the original topic as the service identifier, which lets them tell the two
  // apart.
  const std::string broadcastTopic = superService && !superService->empty() ? *superService : topic;

  const uint64_t commandValue = static_cast<uint64_t>(command.value_or(0));
  // Values that do not fit become -1, which no event matches. A command of -5 turns into
  // 18446744073709551611 as unsigned, exceeds INT64_MAX and ends as unknown; a missing command
  // becomes 0 and ends the same way. The unsigned value is kept for the log.
  const int64_t commandNumber = commandValue > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(commandValue);
  LocalEventCall call;
  call.event = localEventForCommand(commandNumber);
  call.command = commandNumber;
  call.payload = payload;
  // The storage GUID by default; a proxied message replaces it with the server's GUID further
  // down.
  call.guid = storedGUID;
  call.topic = broadcastTopic;
  call.toIdentifier = identities.toIdentifier;
  call.fromID = identities.fromID;
  call.service = service;
  call.sequenceNumber = sequenceNumber;
  // The command given to the daemon with the broadcast, kept apart from `call.command` because it
  // may be swapped for an inner command or removed altogether.
  std::optional<int64_t> queuedCommand = command;

  // Each case either finishes the message and returns, or leaves `call` ready for performEvent.
  // Data, plain message, protobuf and delivered events need nothing beyond the values set above.
  switch (call.event) {
    case LocalEvent::unknown:
      warnIncoming("%s: Unknown incoming local message type received, %lu", __func__, commandValue);
      // Nothing will ever handle it: keep no copy for the replay to bring back at every start.
      deleteStoredCopy(storedGUID);
      return;
    case LocalEvent::sendOnBehalf:
      sendOnBehalfOfPairedDevice(payload, broadcastTopic, storedGUID);
      return;
    case LocalEvent::pairedMessage:
      logIncoming("The Account Was %@", [&] {
        std::shared_ptr<HVXDAccount> account = accountOfType(service, 1);
        return account ? account->uniqueID() : std::string("(null)");
      }());
      call.phoneURI = phoneURIOf(service);
      call.pairedPushToken = pairedPushToken();
      break;
    case LocalEvent::proxied: {
      hvx::logDefault(kTransportLog, "Proxied message arrived for broadcast, storage guid %@", storedGUID.value_or("(none)"));
      const std::optional<hvx::ValueDictionary> proxiedPayload = dictionaryOf(payload);
      // A payload that is not a dictionary is read as an empty one. Its inner command is then
      // missing, counts as 0 and gives the unknown event, so the message is deleted below.
      const ProxiedServerMessage proxied = readProxiedServerMessage(proxiedPayload.value_or(hvx::ValueDictionary()));
      std::shared_ptr<IncomingMessageGUIDs> guids = IncomingMessageGUIDs::sharedInstance();
      if (guids && guids->_checkIfDupeAndNoteGuidLocalTopic(proxied.guid.value_or(""), false, broadcastTopic)) {
        logIncoming("Received local proxy message %@ is a duplicate. Ignoring.", proxied.guid.value_or(""));
        // The copy of this device is the record this message was stored under, not the server's GUID.
        deleteStoredCopy(storedGUID);
        return;
      }
      // From here the context names the server message, so a client that answers refers to the
      // server's GUID. The storage GUID set earlier stays in the context beside it.
      if (proxied.guid) broadcastContext.set(std::string(HVXMessageContextOutgoingResponseIdentifierKey), hvx::Value(*proxied.guid));
      if (proxied.toID) broadcastContext.set(std::string(HVXMessageContextToIDKey), hvx::Value(*proxied.toID));
      const int64_t inner = proxied.innerCommand.value_or(0);
      // Replaces the proxied event with a deliverable one, so the capability and performEvent see
      // only the inner kind. With 229 outside and 242 inside, the event becomes data.
      call.event = proxiedEventForInnerCommand(inner);
      if (call.event == LocalEvent::unknown) {
        deleteStoredCopy(storedGUID);
        return;
      }
      call.command = inner;
      queuedCommand = inner;
      call.guid = proxied.guid;
      call.proxiedTopLevel = proxied.topLevel;
      call.proxiedPayload = proxiedPayload;
      call.proxiedData = proxied.payload;
      // The outer payload is only the wrapper. Clearing it keeps performEvent from falling back to
      // it when the server message carried no data.
      call.payload.reset();
      if (call.event != LocalEvent::protobuf) {
        // The server message's own identities; a protocol buffer keeps the link's.
        call.toIdentifier = proxied.toID;
        call.fromID = proxied.fromID;
      }
      if (call.event == LocalEvent::data) {
        logIncoming("PROXY BROADCASTING BLOCK %@ Guid %@ Topic %@ ToID %@ fromID %@", "dataReceived",
                    proxied.guid.value_or(""), broadcastTopic, proxied.toID.value_or(""), proxied.fromID.value_or(""));
      }
      break;
    }
    default: break;
  }
  // An acknowledgement is enqueued without a command. The context still holds the original 244.
  if (call.event == LocalEvent::delivered) queuedCommand.reset();
  // `commandNumber` is still the outer command here, so a proxied 242 skips this line and the
  // broadcast keeps the setting it was created with, whereas a local 242 asks for an
  // acknowledgement.
  if (commandNumber != kProxiedServerMessageCommand) broadcast->setBroadcastNeedsClientAck(needsClientAck(call.event, commandNumber));
  // Copied only now, because the proxied case may have replaced identifiers in the context. Later
  // changes to `broadcastContext` would not reach the client.
  call.context = broadcastContext;

  auto messageContext = std::make_shared<QLMessageContext>();
  messageContext->setShouldBoost(true);
  if (broadcast->broadcastNeedsClientAck()) {
    hvx::logDefault(kTransportLog, "Broadcast of %@ needs a client acknowledgement, broadcast ID %lld",
                    messageGUID.value_or(""), broadcast->broadcastID());
  }
  // Must follow the switch: it depends on the final event, which for a proxied message is known
  // only from its inner command.
  const uint32_t capability = capabilityFor(call.event);
  ::HVXDaemon::BroadcastBlock block = [call, storedGUID](const ::HVXDaemon::EventProxy& proxy) {
    if (!proxy) {
      warnIncoming("No broadcaster found - deleting incoming local message %@ on topic %@", storedGUID.value_or(""),
                   call.topic);
      // Without a listener to deliver to, the message is given up and its copy removed. When there
      // is one, this block leaves the copy alone.
      deleteStoredCopy(storedGUID);
      return;
    }
    performEvent(*proxy, call);
  };
  const std::string serviceIdentifier = service->identifier();
  // Held weakly so that a queued broadcast does not prolong the assertion object's life. If the
  // object is gone, the message is still broadcast, only without a hold.
  std::weak_ptr<LocalIncomingPowerAssertion> weakAssertion = powerAssertion_;
  // Mutable because the block is moved out when it runs, so this may be called only once. Both
  // paths below call it a single time.
  auto enqueue = [block = std::move(block), broadcast, broadcastTopic, queuedCommand, capability, messageContext,
                  serviceIdentifier, weakAssertion](platform::Queue queue) mutable {
    if (std::shared_ptr<LocalIncomingPowerAssertion> assertion = weakAssertion.lock()) {
      // The hold is taken before the broadcast is enqueued, so it covers the delivery, and it ends
      // on the same queue the message uses.
      assertion->getLocalIncomingPowerAssertionQueue(serviceIdentifier, queue);
    }
    std::shared_ptr<::HVXDaemon> target = ::HVXDaemon::sharedInstance();
    if (!target) return;
    target->enqueueIncomingMessageBroadcastBroadcastDataForTopicEntitlementCommandCapabilitiesMessageContext(
        std::move(block), broadcast, broadcastTopic, std::string(kHVXMessagingEntitlement), queuedCommand,
        capability, messageContext);
  };
  std::shared_ptr<::HVXDaemonPriorityQueueController> queues = ::HVXDaemonPriorityQueueController::sharedInstance();
  // The optional itself is tested, so a missing priority is not mistaken for a value. Priority 300
  // goes to its own queue, while 0, 150 or none runs directly on the main queue before this method
  // returns. A missing controller has the same effect.
  if (priority && isMessagePriority(*priority) && queues) {
    platform::Queue queue = queues->queueForPriority(*priority);
    queue.async([enqueue = std::move(enqueue), queue]() mutable { enqueue(queue); });
    return;
  }
  enqueue(platform::Queue::main());
}

}  // namespace hvx::store
