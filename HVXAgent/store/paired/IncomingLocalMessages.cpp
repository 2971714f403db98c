// The delivery controller's reports of the paired device's messages: the duplicate test, the
// stored form, the wait for the class A keys and the class-A-over-C decryption.
#include "HVXAgent/store/paired/IncomingLocalMessages.h"

#include "HVXAgent/accounts/api/HVXCurrentDevice.h"
#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/encryption/api/HVXEncryptionHelpers.h"
#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "HVXAgent/store/api/HVXDMessageStore.h"
#include "HVXAgent/store/api/IncomingMessageGUIDs.h"
#include "HVXAgent/store/incoming/IncomingLog.h"
#include "HVXAgent/store/incoming/NonMessagingPayloads.h"
#include "HVXAgent/store/paired/LocalMessageForms.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "platform/messaging/QJCoding.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/VZIDs.h"

namespace hvx::store {

namespace {

// The class numbers serve different calls: A goes to the encryption helpers, C is compared with a
// service's own class, and D picks the store in which messages wait.
constexpr uint32_t kClassA = 1;
constexpr uint64_t kClassC = 0;
constexpr uint64_t kClassD = 2;
constexpr int64_t kAOverCEncryptionType = 1;
constexpr int64_t kAOverCPriority = 300;

// Null for an empty topic or when there is no service controller. Callers pass the result on
// unchecked, because protectsWithClassA and localMessageIdentities both accept null.
std::shared_ptr<HVXDService> serviceWithPushTopic(const std::string& topic) {
  std::shared_ptr<::HVXDServiceController> services = ::HVXDServiceController::sharedInstance();
  return services && !topic.empty() ? services->serviceWithPushTopic(topic) : nullptr;
}

std::optional<std::string> pairedDeviceUniqueID() {
  std::shared_ptr<::HVXPairingManager> pairing = ::HVXPairingManager::sharedInstance();
  return pairing ? pairing->pairedDeviceUniqueID() : std::nullopt;
}

// An unknown service counts as unprotected, so its payload is handled as plain data and no
// decryption is tried.
bool protectsWithClassA(const std::shared_ptr<HVXDService>& service) {
  return service && service->shouldProtectTrafficUsingClassA();
}

// Missing helpers count as missing keys, which steers a protected message towards waiting in the
// store and not towards decryption. With no paired device the question is asked with an empty
// device ID.
bool classAKeysAvailable(const std::string& topic) {
  std::shared_ptr<::HVXEncryptionHelpers> helpers = ::HVXEncryptionHelpers::sharedInstance();
  return helpers && helpers->areDataProtectionKeysAvailableForServiceWithDataProtectionClassFromDevice(
                        topic, kClassA, pairedDeviceUniqueID().value_or(""));
}

// Returns a copy, so the result does not depend on the storage dictionary staying alive. An entry
// that is absent or not a dictionary gives none.
std::optional<hvx::ValueDictionary> contextOf(const std::optional<hvx::ValueDictionary>& storageDictionary) {
  if (!storageDictionary) return std::nullopt;
  const hvx::Value* context = storageDictionary->find(kIncomingLocalMessageContextKey);
  const hvx::ValueDictionary* dictionary = context ? context->dictionaryValue() : nullptr;
  return dictionary ? std::optional<hvx::ValueDictionary>(*dictionary) : std::nullopt;
}

// Both arrival and duplicate formats are filled by position. A new arrival format must take the
// payload pointer, topic and command in that order.
const char* arrivalFormat(HVXLocalIncomingMessage::Kind kind) {
  switch (kind) {
    case HVXLocalIncomingMessage::Kind::protobuf: return "Incoming protobuf %p on service %@ command %@";
    case HVXLocalIncomingMessage::Kind::data: return "Incoming data %p on service %@ command %@";
    default: return "Incoming message %p on service %@ command %@";
  }
}

const char* duplicateFormat(HVXLocalIncomingMessage::Kind kind) {
  switch (kind) {
    case HVXLocalIncomingMessage::Kind::protobuf: return "Received local protobuf %@ is a duplicate. Ignoring.";
    case HVXLocalIncomingMessage::Kind::data: return "Received local data %@ is a duplicate. Ignoring.";
    default: return "Received local message %@ is a duplicate. Ignoring.";
  }
}

// Without a delivery controller or a device ID the answer is no, so a send-on-behalf message whose
// connection cannot be looked up is refused.
bool cameOverEncryptedConnection(const HVXLocalIncomingMessage& message) {
  std::shared_ptr<::HVXUTunDeliveryController> controller = ::HVXUTunDeliveryController::sharedInstance();
  if (!controller || !message.deviceID) return false;
  return controller->isEncryptedConnectionForDeviceIDPriorityConnectionType(*message.deviceID, message.priority,
                                                                           message.connectionType);
}

}  // namespace

// The object has to be owned by a shared_ptr: work for the main queue is posted through
// weak_from_this(), which would be empty otherwise, and each posted block would then do nothing.
std::shared_ptr<IncomingLocalMessages> IncomingLocalMessages::create() {
  return std::make_shared<IncomingLocalMessages>(LocalIncomingPowerAssertion::create());
}

LocalMessageIdentities localMessageIdentities(const std::shared_ptr<HVXDService>& service,
                                              const std::optional<std::string>& btUUID) {
  LocalMessageIdentities identities;
  std::shared_ptr<::HVXDAccountController> accounts = ::HVXDAccountController::sharedInstance();
  std::shared_ptr<HVXDAccount> account = accounts && service ? accounts->accountOnServiceWithType(service, 1) : nullptr;
  // Registration matters for the to-identifier alone. An account that is present but unregistered
  // is still asked for the from-identifier below.
  if (account && account->isRegistered()) {
    const std::vector<std::string> uris = account->uris();
    if (!uris.empty()) identities.toIdentifier = uris.front();
  }
  if (account) identities.fromID = account->fromIDForCBUUID(btUUID);
  // An empty string is treated like no ID. For example, an unregistered account that returns ""
  // for the Bluetooth UUID gives no to-identifier and a from-identifier built from the paired
  // device's unique ID.
  if (!identities.fromID || identities.fromID->empty()) {
    identities.fromID = HVXCopyIDForDeviceUniqueID(pairedDeviceUniqueID().value_or(""));
  }
  return identities;
}

// Does the duplicate test and the on-behalf check on the calling queue, then posts the rest to the
// main queue. App-level acks branch off first, so they skip both tests and get a path of their
// own.
void IncomingLocalMessages::deliveryControllerDidReceiveLocalMessage(const HVXLocalIncomingMessage& message) {
  if (message.kind == HVXLocalIncomingMessage::Kind::appLevelAck) {
    receiveAppLevelAck(message);
    return;
  }
  // The address serves the log line and nothing else. It points into the caller's message, so it
  // must not be kept for the posted work.
  const void* payloadIdentity = message.protobuf ? static_cast<const void*>(&*message.protobuf)
                                                 : static_cast<const void*>(&message.payload);
  logIncoming(arrivalFormat(message.kind), payloadIdentity, message.topic, message.command);

  std::shared_ptr<IncomingMessageGUIDs> guids = IncomingMessageGUIDs::sharedInstance();
  // Protobuf and data reports never force the note, even when their command is a session command;
  // a message without a command does not either.
  const bool forceNote = message.kind == HVXLocalIncomingMessage::Kind::message && message.command &&
                         _commandIsSessionCommand(*message.command);
  // Runs before the hop to the main queue, so a repeat is dropped without queuing any work. A
  // message without a UUID is tested under the empty string, and with no GUID registry every
  // message passes as new.
  if (guids && guids->_checkIfDupeAndNoteGuidLocalTopicForceNoteGuid(message.messageUUID.value_or(""), true,
                                                                     message.topic, forceNote)) {
    logIncoming(duplicateFormat(message.kind), message.messageUUID.value_or(""));
    acknowledgeAtLinkLevel(message);
    return;
  }

  // An absent command compares unequal to the constant, so messages without one pass this check
  // whatever connection they used.
  if (message.command == kSendOnBehalfCommand && !cameOverEncryptedConnection(message)) {
    // Only the paired device may have this device send for it, and only what reaches us inside
    // its OTR session is known to be the paired device's.
    warnIncoming("Refusing a message to send on the paired device's behalf from %@: not over its encrypted connection",
                 message.deviceID.value_or("(none)"));
    acknowledgeAtLinkLevel(message);
    return;
  }

  // The blocks hold the message by value because the reference belongs to the caller, and hold
  // this object weakly so that queued work does not keep it alive. If it is gone by then, the
  // message is dropped.
  std::weak_ptr<IncomingLocalMessages> weakSelf = weak_from_this();
  if (message.kind == HVXLocalIncomingMessage::Kind::message) {
    platform::Queue::main().async([weakSelf, message] {
      if (std::shared_ptr<IncomingLocalMessages> self = weakSelf.lock()) self->receiveMessageOnMain(message);
    });
    return;
  }
  // The stored form is built from the payload as it arrived, before any decryption, so a copy that
  // has to wait for keys is still in its protected form. A report without a payload leaves this
  // empty and is still passed on.
  std::optional<hvx::Value> payload;
  if (message.protobuf) payload = hvx::Value(message.protobuf->dictionaryRepresentation());
  if (message.kind == HVXLocalIncomingMessage::Kind::data && message.payload) payload = hvx::Value(*message.payload);
  std::optional<hvx::ValueDictionary> storageDictionary =
      _incomingMessageStorageDictionaryForPayloadTopicDeviceIDBtUUIDCommandMessageUUIDSequenceNumberWantsAppAckExpectsPeerResponsePeerResponseIdentifier(
          payload, message.topic, message.deviceID, message.btUUID, message.command, message.messageUUID,
          message.messageID, message.wantsAppAck, message.expectsPeerResponse, message.peerResponseIdentifier);
  platform::Queue::main().async([weakSelf, message, storageDictionary = std::move(storageDictionary)] {
    if (std::shared_ptr<IncomingLocalMessages> self = weakSelf.lock()) {
      self->receiveProtobufOrDataOnMain(message, storageDictionary);
    }
  });
}

// Tries the store first and decrypts only what is not stored. When a class A payload cannot be
// decrypted, it is dispatched as it arrived, unlike in receiveMessageOnMain, where the payload
// becomes none.
void IncomingLocalMessages::receiveProtobufOrDataOnMain(const HVXLocalIncomingMessage& message,
                                                        const std::optional<hvx::ValueDictionary>& storageDictionary) {
  // Once stored, the message must not be dispatched now as well, or the client would get it a
  // second time from the replay.
  if (_shouldStoreBeforeFirstUnlockIncomingLocalMessageFromForTopic(storageDictionary, message.btUUID, message.topic)) {
    acknowledgeAtLinkLevel(message);
    return;
  }
  const bool classA = protectsWithClassA(serviceWithPushTopic(message.topic));
  std::optional<hvx::Value> payload;
  if (message.kind == HVXLocalIncomingMessage::Kind::protobuf && message.protobuf) {
    // Works on a copy, since the plaintext replaces the data field and the message itself is
    // const. If decryption gives none, the field keeps its received bytes.
    HVXProtobuf protobuf = *message.protobuf;
    if (classA && protobuf.data()) {
      if (std::optional<hvx::Data> plain =
              _decryptAOverCMessageTopicFromDeviceID(*protobuf.data(), message.topic, pairedDeviceUniqueID())) {
        protobuf.setData(std::move(plain));
      }
    }
    payload = hvx::Value(protobuf.dictionaryRepresentation());
  } else if (message.payload) {
    std::optional<hvx::Data> plain;
    if (classA) plain = _decryptAOverCMessageTopicFromDeviceID(*message.payload, message.topic, pairedDeviceUniqueID());
    payload = hvx::Value(plain ? *plain : *message.payload);
  }
  // No stored GUID is passed, which marks the message as live for the dispatch.
  _processIncomingLocalMessageTopicCommandDeviceIDBtUUIDContextStoredGUIDPriorityConnectionType(
      payload, message.topic, message.command, message.deviceID, message.btUUID, contextOf(storageDictionary),
      std::nullopt, message.priority, message.connectionType);
}

// Handles messages whose payload is an encoded dictionary. An unprotected one is decoded at once
// and offered to the non-messaging handler; a protected one cannot be read until it is decrypted,
// so it goes straight to the storage test and is decoded afterwards.
void IncomingLocalMessages::receiveMessageOnMain(const HVXLocalIncomingMessage& message) {
  const std::shared_ptr<HVXDService> service = serviceWithPushTopic(message.topic);
  const LocalMessageIdentities identities = localMessageIdentities(service, message.btUUID);
  const bool classA = protectsWithClassA(service);
  const hvx::Data encoded = message.payload.value_or(hvx::Data());
  // Not class A: the payload is the encoded dictionary itself, decoded once for both uses.
  const std::optional<hvx::ValueDictionary> plainDecoded =
      classA ? std::nullopt : QJDecodeDictionary(encoded);

  if (!classA) {
    NonMessagingPayload nonMessaging;
    nonMessaging.command = message.command;
    nonMessaging.dictionaryPayload = plainDecoded;
    nonMessaging.topic = message.topic;
    nonMessaging.toIdentifier = identities.toIdentifier;
    nonMessaging.fromID = identities.fromID;
    nonMessaging.service = service;
    // A true result means the payload has been dealt with, so it is neither stored nor dispatched.
    if (_processNonMessagingPayloadWithCommand(nonMessaging, nullptr)) return;
  }

  // Needed even for a message that is never stored, because the context passed to the dispatch is
  // taken from this dictionary. It holds the raw payload, not the decoded one.
  const std::optional<hvx::ValueDictionary> storageDictionary =
      _incomingMessageStorageDictionaryForPayloadTopicDeviceIDBtUUIDCommandMessageUUIDSequenceNumberWantsAppAckExpectsPeerResponsePeerResponseIdentifier(
          message.payload ? std::optional<hvx::Value>(hvx::Value(*message.payload)) : std::nullopt, message.topic,
          message.deviceID, message.btUUID, message.command, message.messageUUID, message.messageID,
          message.wantsAppAck, message.expectsPeerResponse, message.peerResponseIdentifier);
  if (_shouldStoreBeforeFirstUnlockIncomingLocalMessageFromForTopic(storageDictionary, message.btUUID, message.topic)) {
    acknowledgeAtLinkLevel(message);
    return;
  }

  std::optional<hvx::ValueDictionary> decoded;
  if (!classA) {
    // Keys can still be missing here, since the storage test also declines messages it may not
    // hold. For example, a service of class 2 with class A traffic is not stored; without keys,
    // decoded stays empty and the message is dispatched with no payload.
    decoded = plainDecoded;
  } else if (classAKeysAvailable(message.topic)) {
    if (std::optional<hvx::Data> plain =
            _decryptAOverCMessageTopicFromDeviceID(encoded, message.topic, pairedDeviceUniqueID())) {
      decoded = QJDecodeDictionary(*plain);
    }
  }
  _processIncomingLocalMessageTopicCommandDeviceIDBtUUIDContextStoredGUIDPriorityConnectionType(
      decoded ? std::optional<hvx::Value>(hvx::Value(std::move(*decoded))) : std::nullopt, message.topic,
      message.command, message.deviceID, message.btUUID, contextOf(storageDictionary), std::nullopt,
      message.priority, message.connectionType);
}

// The ack is filed under the peer response identifier, which is passed both as message UUID and as
// response identifier. The command is fixed whatever the report carries, and both request flags
// are false so that an ack does not ask for another ack or response.
void IncomingLocalMessages::receiveAppLevelAck(const HVXLocalIncomingMessage& message) {
  logIncoming("Incoming app level ack on service %@", message.topic);
  const std::optional<hvx::ValueDictionary> storageDictionary =
      _incomingMessageStorageDictionaryForPayloadTopicDeviceIDBtUUIDCommandMessageUUIDSequenceNumberWantsAppAckExpectsPeerResponsePeerResponseIdentifier(
          std::nullopt, message.topic, message.deviceID, message.btUUID, kAppLevelAckCommand,
          message.peerResponseIdentifier, message.messageID, false, false, message.peerResponseIdentifier);
  std::weak_ptr<IncomingLocalMessages> weakSelf = weak_from_this();
  platform::Queue::main().async([weakSelf, message, storageDictionary] {
    std::shared_ptr<IncomingLocalMessages> self = weakSelf.lock();
    if (!self) return;
    // The same wait as for other kinds: an ack stored here is not dispatched now.
    if (self->_shouldStoreBeforeFirstUnlockIncomingLocalMessageFromForTopic(storageDictionary, message.btUUID,
                                                                           message.topic)) {
      return;
    }
    self->_processIncomingLocalMessageTopicCommandDeviceIDBtUUIDContextStoredGUIDPriorityConnectionType(
        std::nullopt, message.topic, kAppLevelAckCommand, message.deviceID, message.btUUID, contextOf(storageDictionary),
        std::nullopt, message.priority, message.connectionType);
  });
}

void IncomingLocalMessages::acknowledgeAtLinkLevel(const HVXLocalIncomingMessage& message) const {
  std::shared_ptr<IncomingMessageGUIDs> guids = IncomingMessageGUIDs::sharedInstance();
  if (!guids) return;
  // Absent values go out as 0 or an empty string. The cast keeps the low 32 bits of the message
  // ID, so 4294967301 would be sent as 5.
  guids->_ackMessageWithSequenceNumberForDeviceIDPriorityConnectionTypeGuid(
      static_cast<uint32_t>(message.messageID.value_or(0)), message.deviceID.value_or(""), message.priority,
      message.connectionType, message.messageUUID.value_or(""));
}

std::optional<hvx::ValueDictionary> IncomingLocalMessages::
    _incomingMessageStorageDictionaryForPayloadTopicDeviceIDBtUUIDCommandMessageUUIDSequenceNumberWantsAppAckExpectsPeerResponsePeerResponseIdentifier(
        const std::optional<hvx::Value>& payload, const std::string& topic,
        const std::optional<std::string>& deviceID, const std::optional<std::string>& btUUID,
        std::optional<int64_t> command, const std::optional<std::string>& messageUUID,
        std::optional<int64_t> sequenceNumber, bool wantsAppAck, bool expectsPeerResponse,
        const std::optional<std::string>& peerResponseIdentifier) const {
  // An empty topic does not stop the message. The callers get none, the storage test then returns
  // false, no service is found, and the message is dispatched undecrypted and without a context.
  if (topic.empty()) {
    warnIncoming("%s: invalid topic for saving incoming message, ignoring!", __func__);
    return std::nullopt;
  }
  // The fields are filled by position. Several neighbours share a type, such as the device ID and
  // the Bluetooth UUID, so swapping two in the struct would still compile and mix up their values.
  return localMessageStorageDictionary(LocalMessageStorageFields{payload, topic, deviceID, btUUID, command, messageUUID,
                                                                 sequenceNumber, wantsAppAck, expectsPeerResponse,
                                                                 peerResponseIdentifier});
}

// Storing requires all of these: a stored form, a topic, a service with class A traffic, missing
// class A keys, a service data class of 0, and a class D store. If one fails the answer is false
// and the caller carries on processing. The callers here pass the Bluetooth UUID as `fromID`.
bool IncomingLocalMessages::_shouldStoreBeforeFirstUnlockIncomingLocalMessageFromForTopic(
    const std::optional<hvx::ValueDictionary>& storageDictionary, const std::optional<std::string>& fromID,
    const std::string& topic) {
  if (!storageDictionary || topic.empty()) {
    warnIncoming("%s: invalid parameters for saving incoming message, ignoring!", __func__);
    return false;
  }
  const std::shared_ptr<HVXDService> service = serviceWithPushTopic(topic);
  if (!protectsWithClassA(service)) return false;
  if (classAKeysAvailable(topic)) return false;
  logIncoming("Incoming A over C message but keys are not available, sending to storage");
  // The service cannot be null at this point, because protectsWithClassA has already returned
  // false for a null one.
  if (service->dataProtectionClass() != kClassC) return false;
  // Class D data stays accessible while the device is locked, so the message can be written at a
  // time when class A keys cannot be used.
  std::shared_ptr<HVXDMessageStore> store = HVXDMessageStore::sharedInstanceForDataProtectionClass(kClassD);
  if (!store) {
    // Without the store the message cannot wait: let it through as one whose keys are missing.
    warnIncoming("Incoming A over C message for %@ not stored: no class D store", topic);
    return false;
  }
  // True means the message was handed to the store; the completion block only logs the outcome. It
  // captures the topic by value because it may run after this method has returned.
  store->storeIncomingMessageForTopicFromIDIsLocalCompletionBlock(
      *storageDictionary, topic, fromID, true, [topic](const std::string& guid, bool stored, bool) {
        logIncoming("Stored incoming message under first lock for service %@ with guid %@. Success: %d", topic, guid,
                    stored);
      });
  return true;
}

// None covers four cases: no current device, no class A key, no helpers, or a failed decryption.
// Only the last is logged, so a missing log line does not mean that plaintext was returned.
std::optional<hvx::Data> IncomingLocalMessages::_decryptAOverCMessageTopicFromDeviceID(
    const hvx::Data& payload, const std::string& topic, const std::optional<std::string>& deviceID) const {
  std::shared_ptr<::HVXCurrentDevice> device = ::HVXCurrentDevice::sharedInstance();
  if (!device || !device->encryptionClassAKey()) return std::nullopt;
  std::shared_ptr<::HVXEncryptionHelpers> helpers = ::HVXEncryptionHelpers::sharedInstance();
  if (!helpers) return std::nullopt;
  int64_t error = 0;
  // Encryption type and priority are fixed, not taken from the message: one received at priority
  // 200 is still decrypted with 300. An absent device ID is passed as an empty string.
  std::optional<hvx::Data> plain =
      helpers->decryptLocalDeliveryPayloadForServiceWithDataProtectionClassFromDeviceEncryptionTypePriorityError(
          payload, topic, kClassA, deviceID.value_or(""), kAOverCEncryptionType, kAOverCPriority, &error);
  if (!plain) logIncoming("Encryption failed with error %ld", error);
  return plain;
}

}  // namespace hvx::store
