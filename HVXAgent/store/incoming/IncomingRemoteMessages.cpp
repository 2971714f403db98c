/*
 * Carries a pushed server message from its arrival to the hand-over to the clients. The handler
 * defers it, stores it for draining or passes it on to filtering, where blocked, expired,
 * duplicate and unaddressed messages are dropped. What remains is stored if it has no copy yet,
 * queued under its topic, decrypted in stage 2, and decoded and broadcast or consumed in stage 3.
 * One shared Message travels through the callbacks, which hold the pipeline only weakly. A message
 * dropped on the way takes its stored copy with it, and each queued turn has to end by calling its
 * done function, or the topic's next message would wait.
 */
#include "HVXAgent/store/incoming/IncomingRemoteMessages.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/delivery/api/HVXTrafficMonitor.h"
#include "HVXAgent/encryption/api/HVXPeerIDManager.h"
#include "HVXAgent/store/api/HVXDMessageStore.h"
#include "HVXAgent/store/api/IncomingMessageDecryption.h"
#include "HVXAgent/store/api/IncomingMessageGUIDs.h"
#include "HVXAgent/store/incoming/IncomingLog.h"
#include "HVXAgent/store/incoming/IncomingPayloadBroadcast.h"
#include "HVXAgent/store/incoming/IncomingPayloadDecoding.h"
#include "HVXAgent/store/incoming/NonMessagingPayloads.h"
#include "platform/blocklist/FLTBlockList.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/hashpersistence/HVXMessageHashStore.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/messaging/OptionalDecompression.h"
#include "platform/messaging/UUIDData.h"
#include "platform/push/VPSMessageContext.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/DispatchAfter.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/Base64Data.h"
#include "platform/strings/VZIDs.h"
#include "platform/system/QLPowerAssertion.h"
#include "platform/system/QLSystemMonitor.h"

namespace hvx::store {

namespace {

// Bits of the word that storageFlagsOf builds. They can be set together, so a last stored message
// may carry 1 | 2 = 3.
constexpr uint64_t kFromStorageFlag = 1;
constexpr uint64_t kLastFromStorageFlag = 2;
constexpr uint64_t kClassD = 2;

std::optional<int64_t> numberAt(const hvx::ValueDictionary& dictionary, std::string_view key) {
  const hvx::Value* value = dictionary.find(key);
  return value ? value->int64Value() : std::nullopt;
}

std::optional<std::string> textAt(const hvx::ValueDictionary& dictionary, std::string_view key) {
  const hvx::Value* value = dictionary.find(key);
  const std::string* text = value ? value->stringValue() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::optional<hvx::Value> valueAt(const hvx::ValueDictionary& dictionary, std::string_view key) {
  const hvx::Value* value = dictionary.find(key);
  return value ? std::optional<hvx::Value>(*value) : std::nullopt;
}

std::optional<std::string> guidAt(const hvx::ValueDictionary& dictionary, std::string_view key) {
  const hvx::Value* value = dictionary.find(key);
  return value ? QJUUIDPushObjectToString(*value) : std::nullopt;
}

// Null when the topic is absent, there is no controller or no service has the topic; callers have
// to cope with null.
std::shared_ptr<HVXDService> serviceForTopic(const std::optional<std::string>& topic) {
  std::shared_ptr<::HVXDServiceController> services = ::HVXDServiceController::sharedInstance();
  return services && topic ? services->serviceWithPushTopic(*topic) : nullptr;
}

// A missing service counts as class 0. That is also the class the handler defers before the first
// unlock, so a message for an unknown topic is deferred then too.
uint64_t dataProtectionClassOf(const std::shared_ptr<HVXDService>& service) {
  return service ? service->dataProtectionClass() : 0;
}

// Skips absent and empty GUIDs, so the early exits can call it without knowing whether a copy was
// ever written.
void deleteStoredCopy(const std::optional<std::string>& storageGuid) {
  if (storageGuid && !storageGuid->empty()) HVXDMessageStore::AllStores::deleteIncomingMessageWithGUID(*storageGuid);
}

// The list is asked about the handle without its prefix. An absent sender is looked up as an empty
// handle instead of being let through unasked.
bool isBlocked(const std::optional<std::string>& fromID) {
  const std::string handle = hvx::_stripVZIDPrefix(fromID.value_or(""));
  const bool blocked = FLTBlockListIsItemBlocked(CreateFLTItemFromString(handle));
  hvx::logDebug(kBlockListLog, "filtering message for handle: %@ = %@", QLTruncatedLoggingStringForString(handle), blocked ? "YES" : "NO");
  return blocked;
}

// The account of the service that the message is addressed to, or null.
std::shared_ptr<HVXDAccount> recipientAccount(const std::shared_ptr<HVXDService>& service, const std::string& to) {
  std::shared_ptr<::HVXDAccountController> accounts = ::HVXDAccountController::sharedInstance();
  if (!accounts || !service) return nullptr;
  const std::string stripped = hvx::_stripVZIDPrefix(to);
  for (const std::shared_ptr<HVXDAccount>& account : accounts->accountsOnService(service)) {
    if (!account) continue;
    const std::vector<std::string> aliases = account->aliasStrings();
    if (std::find(aliases.begin(), aliases.end(), stripped) != aliases.end()) return account;
    // The aliases are compared with the stripped address, this handle with the address as
    // received, prefix included. The first account that matches either way wins.
    if (account->ksHandle() == to) return account;
  }
  return nullptr;
}

std::shared_ptr<HVXDMessageStore> storeOfClass(uint64_t dataProtectionClass) {
  return HVXDMessageStore::sharedInstanceForDataProtectionClass(dataProtectionClass);
}

// The bytes the decryption opens: "P" (data, or text in base 64) as the decryption decompresses it.
std::optional<hvx::Data> protectedPayloadOf(const hvx::ValueDictionary& message) {
  const hvx::Value* payload = message.find("P");
  if (!payload) return std::nullopt;
  std::optional<hvx::Data> bytes;
  if (const hvx::Data* data = payload->dataValue()) {
    bytes = *data;
  } else if (const std::string* text = payload->stringValue()) {
    bytes = _PXDataFromBase64String(*text);
  }
  return bytes ? _PXOptionallyDecompressData(*bytes) : std::nullopt;
}

}  // namespace

// One admitted message on its way through the stages.
struct IncomingRemoteMessages::Message {
  hvx::ValueDictionary message;
  // Starts as the topic of arrival; an ad hoc service replaces it together with `service`, and the
  // queue and the broadcast use the replaced one.
  std::string topic;
  std::optional<std::string> fromID;
  std::shared_ptr<QLMessageContext> messageContext;
  std::shared_ptr<HVXDService> service;
  // The command as received. The effective one, which differs for an overflow attachment, is
  // worked out in stage 3.
  std::optional<int64_t> command;
  std::optional<std::string> toIdentifier;
  std::optional<hvx::Value> accessoryReport;
  std::optional<std::string> messageGuid;
  std::optional<std::string> peerResponseIdentifier;
  std::optional<hvx::Value> wantsAppAck;
  std::optional<hvx::Value> expectsPeerResponse;
  // Absent while no copy is known. afterStorage sets it for good before the message is queued, so
  // the later stages can delete or claim the right copy.
  std::optional<std::string> storageGuid;
};

// Announces to the hash store which stored copy is about to open these bytes. The claim lives as
// long as the returned pointer, so the caller has to hold it until decryption has answered. Null,
// meaning no claim, when there is no stored copy, no hash store or no readable payload; decryption
// goes ahead all the same.
std::shared_ptr<void> IncomingRemoteMessages::claimOpeningOfStoredCopy(const Message& message) {
  // An attachment's "P" is its descriptor; the decryption claims the download for the same copy.
  if (!message.storageGuid || message.storageGuid->empty()) return nullptr;
  std::shared_ptr<HVXMessageHashStore> hashes = HVXMessageHashStore::sharedInstance();
  const std::optional<hvx::Data> bytes = hashes ? protectedPayloadOf(message.message) : std::nullopt;
  if (!bytes || bytes->empty()) return nullptr;
  return hashes->claimOpeningForStoredCopy(*bytes, *message.storageGuid);
}

std::shared_ptr<QLMessageContext> messageContextForDeliveryFacts(const hvx::ValueDictionary& deliveryFacts) {
  auto context = std::make_shared<QLMessageContext>();
  if (const hvx::Value* id = deliveryFacts.find(kVPSMessageContextMessageIDKey)) {
    // An ID that is not an unsigned number is left unset; the context is still returned.
    if (std::optional<uint64_t> number = id->uint64Value()) context->setMessageID(*number);
  }
  context->setShouldBoost(true);
  return context;
}

// Combines the message's own "H" bits with the delivery facts. The facts only add bits and never
// clear one: "H" of 1 with the last-from-storage fact gives 3, and "H" of 1 with no facts stays 1.
uint64_t storageFlagsOf(const hvx::ValueDictionary& message, const hvx::ValueDictionary& deliveryFacts) {
  uint64_t flags = 0;
  if (const hvx::Value* h = message.find("H")) flags = h->uint64Value().value_or(0);
  const auto factIsSet = [&](const char* key) {
    const hvx::Value* fact = deliveryFacts.find(key);
    return fact && fact->boolValue().value_or(false);
  };
  if (factIsSet(kVPSMessageContextFromStorageKey)) flags |= kFromStorageFlag;
  if (factIsSet(kVPSMessageContextLastFromStorageKey)) flags |= kLastFromStorageFlag;
  return flags;
}

// An absent or zero expiry never expires. Otherwise the message lives until the grace period is
// over: with expiry 1000 and the clock at exactly 1000 plus the grace the sum is 0, which is not
// below 0, so it is still accepted.
bool incomingMessageHasExpired(std::optional<double> expiryUnixTime, double nowUnixTime) {
  if (!expiryUnixTime || *expiryUnixTime == 0) return false;
  return (*expiryUnixTime - nowUnixTime) + IncomingRemoteMessages::kExpiryGraceSeconds < 0;
}

// Instances have to be owned by a shared_ptr, as here. The stages call weak_from_this, which gives
// an empty pointer on an object owned otherwise, and their callbacks would then do nothing.
std::shared_ptr<IncomingRemoteMessages> IncomingRemoteMessages::create(std::shared_ptr<IncomingStorageDraining> draining,
                                                                       Enqueue enqueue) {
  return std::make_shared<IncomingRemoteMessages>(std::move(draining), std::move(enqueue));
}

// A null draining is replaced by one that does not bulk, so draining_ is used without a check
// elsewhere. `enqueue` has no such replacement and must be callable.
IncomingRemoteMessages::IncomingRemoteMessages(std::shared_ptr<IncomingStorageDraining> draining, Enqueue enqueue)
    : draining_(draining ? std::move(draining) : std::make_shared<NotBulkingStorageDraining>()),
      enqueue_(std::move(enqueue)) {}

void IncomingRemoteMessages::handlerDidReceiveMessageForTopicFromIDMessageContext(
    const hvx::ValueDictionary& message, const std::string& topic, const std::optional<std::string>& fromID,
    const hvx::ValueDictionary& deliveryFacts) {
  const uint64_t flags = storageFlagsOf(message, deliveryFacts);
  if (flags & kLastFromStorageFlag) logIncoming("Received the last message from storage for topic %@", topic);
  const std::shared_ptr<HVXDService> service = serviceForTopic(topic);
  const uint64_t dataProtectionClass = dataProtectionClassOf(service);

  std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance();
  // Comes before the block, expiry and duplicate checks, so a deferred message meets them only
  // when it is processed later. Its GUID is not noted yet, and the replay is therefore not taken
  // for a duplicate of itself.
  if (monitor && monitor->isUnderFirstDataProtectionLock() && dataProtectionClass == 0) {
    logIncoming(" => Deferring message, service wants messages after first unlock only");
    deferUntilFirstUnlock(message, topic, fromID, deliveryFacts);
    return;
  }
  auto admitted = std::make_shared<Message>();
  admitted->message = message;
  admitted->topic = topic;
  admitted->fromID = fromID;
  admitted->messageContext = messageContextForDeliveryFacts(deliveryFacts);
  // While the draining is bulking, a message without either flag takes the storage route as well.
  if ((flags & (kFromStorageFlag | kLastFromStorageFlag)) || draining_->_isBulkingStorageMessages()) {
    logIncoming("Message is from server storage %@", guidAt(message, HVXUUIDKey).value_or("(none)"));
    storeFromServerStorage(admitted, service, flags);
    return;
  }
  // Passing no stored GUID tells the processing that it still has to write the copy itself.
  _processIncomingRemoteMessageForTopicFromIDStoredGuidMessageContext(message, topic, fromID, std::nullopt,
                                                                      admitted->messageContext);
}

void IncomingRemoteMessages::deferUntilFirstUnlock(const hvx::ValueDictionary& message, const std::string& topic,
                                                   const std::optional<std::string>& fromID,
                                                   const hvx::ValueDictionary& deliveryFacts) {
  // The class-D copy is what the first unlock replays; one that could not be written waits here.
  Waiting waiting{message, topic, fromID, deliveryFacts};
  // The copy goes to the class-D store although the service's own class is 0, because this path
  // runs only while the first-unlock lock holds.
  std::shared_ptr<HVXDMessageStore> store = storeOfClass(kClassD);
  if (!store) {
    warnIncoming("Deferred message %@ not stored (no class D store); it waits in memory for the first unlock",
                 guidAt(message, HVXUUIDKey).value_or("(none)"));
    waitingForFirstUnlock_.push_back(std::move(waiting));
    return;
  }
  std::weak_ptr<IncomingRemoteMessages> weakSelf = weak_from_this();
  // The callback owns its own copy of the message in `waiting`, since the arguments are only
  // references that may be gone when the store answers.
  store->storeIncomingMessageForTopicFromIDCompletionBlock(
      message, topic, fromID,
      [weakSelf, waiting = std::move(waiting)](const std::string&, bool stored, bool) mutable {
        // A written copy is enough. Keeping the message in memory too would hand it in twice after
        // the unlock.
        if (stored) return;
        std::shared_ptr<IncomingRemoteMessages> self = weakSelf.lock();
        if (!self) return;
        warnIncoming("Deferred message %@ not stored; it waits in memory for the first unlock",
                     guidAt(waiting.message, HVXUUIDKey).value_or("(none)"));
        self->waitingForFirstUnlock_.push_back(std::move(waiting));
      });
}

void IncomingRemoteMessages::processMessagesWaitingForFirstUnlock() {
  std::deque<Waiting> waiting;
  // The queue is emptied before the loop because the handler may defer an item again and append to
  // the member. Looping over the member itself would break its iterators; this way such an item
  // waits for the next call.
  waiting.swap(waitingForFirstUnlock_);
  for (Waiting& item : waiting) {
    handlerDidReceiveMessageForTopicFromIDMessageContext(item.message, item.topic, item.fromID, item.deliveryFacts);
  }
}

void IncomingRemoteMessages::storeFromServerStorage(const std::shared_ptr<Message>& message,
                                                    const std::shared_ptr<HVXDService>& service, uint64_t flags) {
  std::weak_ptr<IncomingRemoteMessages> weakSelf = weak_from_this();
  // Processed now unless the draining collects it; a copy that could not be stored is processed
  // at once too, never noted without a GUID.
  auto processNow = [weakSelf, message](const std::optional<std::string>& storageGuid) {
    if (std::shared_ptr<IncomingRemoteMessages> self = weakSelf.lock()) {
      self->_processIncomingRemoteMessageForTopicFromIDStoredGuidMessageContext(
          message->message, message->topic, message->fromID, storageGuid, message->messageContext);
    }
  };
  // Uses the store of the service's own protection class, unlike the deferral, which always writes
  // to class D.
  std::shared_ptr<HVXDMessageStore> store = storeOfClass(dataProtectionClassOf(service));
  if (!store) {
    warnIncoming("Persisting failed for message %@  (%@)", guidAt(message->message, HVXUUIDKey).value_or("(none)"),
                 "no store");
    processNow(std::nullopt);
    return;
  }
  store->storeIncomingMessageForTopicFromIDCompletionBlock(
      message->message, message->topic, message->fromID,
      [weakSelf, message, flags, processNow](const std::string& storageGuid, bool stored, bool) {
        std::shared_ptr<IncomingRemoteMessages> self = weakSelf.lock();
        if (!self) return;
        const std::string guid = guidAt(message->message, HVXUUIDKey).value_or("(none)");
        logIncoming("Storing item from server storage %@  (%@)", guid, storageGuid);
        if (!stored || storageGuid.empty()) {
          warnIncoming("Persisting failed for message %@  (%@)", guid, storageGuid);
          processNow(std::nullopt);
          return;
        }
        // Asked again because the bulking may have ended, or begun, while the copy was being
        // written. If it is off now, the message is processed at once under its new GUID.
        if (!self->draining_->_isBulkingStorageMessages()) {
          processNow(storageGuid);
          return;
        }
        // Only the GUID is noted and nothing is processed here; the last item is reported through
        // its own call so that the draining can tell it from the others.
        if (flags & kLastFromStorageFlag) {
          self->draining_->_noteLastItemFromStorage(storageGuid);
        } else {
          self->draining_->_noteItemFromStorage(storageGuid);
        }
      });
}

// Filters a message, resolves its service and sees to its stored copy before queuing it.
// `storedGuid` names a copy that already exists; none means that it is written here, once all the
// checks have passed. Each check that drops the message returns before the queue is involved, so
// there is no turn to give back.
void IncomingRemoteMessages::_processIncomingRemoteMessageForTopicFromIDStoredGuidMessageContext(
    const hvx::ValueDictionary& dictionary, const std::optional<std::string>& topic,
    const std::optional<std::string>& fromID, const std::optional<std::string>& storedGuid,
    std::shared_ptr<QLMessageContext> messageContext) {
  if (!topic) {
    deleteStoredCopy(storedGuid);
    return;
  }
  if (isBlocked(fromID)) {
    logIncoming("Told to filter message from %@", fromID.value_or(""));
    deleteStoredCopy(storedGuid);
    return;
  }
  if (const hvx::Value* expiry = dictionary.find(HVXExpirationDateKey)) {
    const std::optional<double> seconds = expiry->doubleValue();
    // A zero or non-numeric expiry counts as no expiry and skips the log line as well.
    if (seconds && *seconds != 0) {
      logIncoming("Message specifies an expiration date %@ %@", *seconds, *topic);
      if (incomingMessageHasExpired(seconds, platform::Clock::unixTimeFromDate(platform::Clock::now()))) {
        logIncoming("Message for topic %@ has expired! Dropping.", *topic);
        deleteStoredCopy(storedGuid);
        return;
      }
    }
  }
  auto message = std::make_shared<Message>();
  message->message = dictionary;
  message->topic = *topic;
  message->fromID = fromID;
  message->storageGuid = storedGuid;
  message->messageGuid = guidAt(dictionary, HVXUUIDKey);
  std::shared_ptr<IncomingMessageGUIDs> guids = IncomingMessageGUIDs::sharedInstance();
  // Stands after the block and expiry checks, so a message they drop never has its GUID noted. It
  // uses the topic of arrival, as an ad hoc service is looked up only later.
  if (guids && guids->_checkIfDupeAndNoteGuidLocalTopic(message->messageGuid.value_or(""), false, *topic)) {
    logIncoming("Received remote message %@ is a duplicate. Ignoring.", message->messageGuid.value_or("(none)"));
    deleteStoredCopy(storedGuid);
    return;
  }
  // Guarantees a context for the later stages. The boost is set again because the context may come
  // from a caller that did not set it.
  if (!messageContext) messageContext = std::make_shared<QLMessageContext>();
  messageContext->setShouldBoost(true);
  message->messageContext = messageContext;
  message->command = numberAt(dictionary, HVXCommandKey);
  message->toIdentifier = textAt(dictionary, "tP");
  message->accessoryReport = valueAt(dictionary, "hI");
  message->peerResponseIdentifier = guidAt(dictionary, HVXPeerResponseIdentifierKey);
  message->wantsAppAck = valueAt(dictionary, HVXWantsAppAckKey);
  message->expectsPeerResponse = valueAt(dictionary, HVXExpectsPeerResponseKey);

  message->service = serviceForTopic(topic);
  // Only a warning: the message goes on without a service. It then passes the account check below
  // only if it has no "tP" or its command is 250 or 251.
  if (!message->service) warnIncoming("Found no service for topic! %@", *topic);
  if (std::shared_ptr<::HVXTrafficMonitor> traffic = ::HVXTrafficMonitor::sharedInstance()) {
    // Counted before the ad hoc lookup, so the traffic is credited to the service of the arrival
    // topic. Without a service an empty identifier is passed.
    traffic->noteIncomingMessageForService(message->service ? message->service->identifier() : std::string());
  }
  if (const std::optional<std::string> adHoc = textAt(dictionary, HVXAdHocServiceKey)) {
    std::shared_ptr<::HVXDServiceController> services = ::HVXDServiceController::sharedInstance();
    std::shared_ptr<HVXDService> adHocService = services ? services->serviceWithName(*adHoc) : nullptr;
    logIncoming("Found adHocServiceName %@, maps to %@", *adHoc,
                adHocService ? adHocService->identifier() : std::string("(null)"));
    // Service and topic change together, so that the account check, storage class, queue and
    // broadcast all refer to the same service. An unknown name leaves both as they were.
    if (adHocService) {
      message->service = adHocService;
      message->topic = adHocService->pushTopic();
    }
  }
  const int64_t command = message->command.value_or(0);
  // A registration update is fully handled here and never reaches storage, decryption or the
  // clients. On a tunnel service even the purge is skipped, but the stored copy is deleted either
  // way.
  if (command == 130) {
    if (message->service && message->service->tunnelService()) {
      logIncoming("Received registration update message on tunnel service, ignoring...");
    } else {
      // The peer cache is addressed by the query service where one is set, otherwise by the
      // service's own identifier.
      const std::string queryService =
          message->service ? message->service->queryService().value_or(message->service->identifier()) : "";
      logIncoming(" => Purging Peer ID Cache for: %@   caller URI: %@   service: %@", fromID.value_or(""),
                  message->toIdentifier.value_or(""), queryService);
      if (std::shared_ptr<::HVXPeerIDManager> peers = ::HVXPeerIDManager::sharedInstance()) {
        peers->forgetPeerTokensForURIFromURIService(fromID.value_or(""), message->toIdentifier.value_or(""),
                                                   queryService);
      }
    }
    deleteStoredCopy(storedGuid);
    return;
  }
  if (command == 101) {
    // The paired device's queued copy would be cancelled here; no paired-device delivery queues
    // copies on this host yet.
    logIncoming("Received cancel for paired-device message %@", message->messageGuid.value_or("(none)"));
  }
  // A message without "tP" cannot be checked and goes on, as do commands 250 and 251. For example,
  // command 242 to an address no account has is deleted here, while 250 to the same address
  // continues.
  if (message->toIdentifier && command != 250 && command != 251 &&
      !recipientAccount(message->service, *message->toIdentifier)) {
    warnIncoming("Processing received message %@ %@ for which we couldn't find a relevant account based on "
                 "toIdentifier %@, cleaning it up.",
                 message->messageGuid.value_or("(none)"), *topic, *message->toIdentifier);
    deleteStoredCopy(storedGuid);
    return;
  }

  std::weak_ptr<IncomingRemoteMessages> weakSelf = weak_from_this();
  // What happens once the question of the stored copy is settled. It takes the copy's GUID and
  // whether it was stored, and is called from one of three places below: for an existing copy,
  // without a store, or when the store answers.
  hvx::UniqueFunction<void(const std::optional<std::string>&, bool)> step =
      [weakSelf, message](const std::optional<std::string>& storageGuid, bool stored) {
        if (std::shared_ptr<IncomingRemoteMessages> self = weakSelf.lock()) self->afterStorage(message, storageGuid, stored);
      };
  // Compares the topic after any ad hoc replacement, ignoring ASCII case.
  if (hvx::asciiEqualIgnoringCase(message->topic, kNimbroPairingTopic)) {
    logIncoming("  => Adding a delay of %f seconds to Nimbro Pairing Messages", kNimbroPairingDelaySeconds);
    // Keeps the system awake during the delay. The closure holds the assertion until the delayed
    // step has run; the timeout bounds it should that never happen.
    std::shared_ptr<QLPowerAssertion> assertion =
        QLPowerAssertion::initWithIdentifierTimeout("CloudPairingDelay", kNimbroPairingAssertionSeconds);
    // The original step has to be moved out before `step` is assigned anew, because the new
    // closure calls it. The delay holds back only the queuing: the copy is still written straight
    // away.
    auto inner = std::make_shared<decltype(step)>(std::move(step));
    step = [inner, assertion](const std::optional<std::string>& storageGuid, bool stored) mutable {
      ql_dispatch_after(
          [inner, assertion, storageGuid, stored]() mutable {
            (*inner)(storageGuid, stored);
            assertion.reset();
          },
          kNimbroPairingDelaySeconds);
    };
  } else {
    logIncomingDebug("  => Processing immediately");
  }

  // The copy already exists, so it is not written a second time.
  if (storedGuid) {
    logIncoming("Processing message for stored guid %@", *storedGuid);
    step(storedGuid, true);
    return;
  }
  std::shared_ptr<HVXDMessageStore> store = storeOfClass(dataProtectionClassOf(message->service));
  // Without a store the message is still delivered, just with no GUID and therefore no copy to
  // delete later.
  if (!store) {
    step(std::nullopt, false);
    return;
  }
  // Put under shared ownership so that the store's callback can be copied while the step itself
  // stays a single object.
  auto shared = std::make_shared<decltype(step)>(std::move(step));
  // Writes under the possibly replaced topic. An empty GUID from the store is turned into none, so
  // the later stages see either a usable GUID or nothing.
  store->storeIncomingMessageForTopicFromIDCompletionBlock(
      dictionary, message->topic, fromID, [shared](const std::string& storageGuid, bool stored, bool) {
        (*shared)(storageGuid.empty() ? std::nullopt : std::optional<std::string>(storageGuid), stored);
      });
}

void IncomingRemoteMessages::afterStorage(const std::shared_ptr<Message>& message,
                                          const std::optional<std::string>& storageGuid, bool stored) {
  // Set before queuing, because stage 2 claims the copy by this GUID and each later drop deletes
  // it. A failed store is only logged and does not stop the delivery.
  message->storageGuid = storageGuid;
  const std::string guid = message->messageGuid.value_or("(none)");
  logIncoming("Broadcasting the receipt of message %@  (%@)  (topic: %@)", guid, storageGuid.value_or(""),
              message->topic);
  if (!stored) warnIncoming("Persisting failed for message %@  (%@)  (topic: %@)", guid, storageGuid.value_or(""),
                            message->topic);
  const bool attachment = message->command == 104;
  std::weak_ptr<IncomingRemoteMessages> weakSelf = weak_from_this();
  // Stages 2 and 3 run as one turn in the topic's queue. The queue passes in `done`, which has to
  // be called even if the pipeline is gone, or the topic's next message would be held up.
  enqueue_(
      [weakSelf, message](std::function<void()> done) {
        std::shared_ptr<IncomingRemoteMessages> self = weakSelf.lock();
        if (!self) {
          if (done) done();
          return;
        }
        self->stage2(message, std::move(done));
      },
      attachment ? kAttachmentQueueTimeoutSeconds : kMessageQueueTimeoutSeconds, message->topic);
}

void IncomingRemoteMessages::stage2(const std::shared_ptr<Message>& message, std::function<void()> done) {
  std::weak_ptr<IncomingRemoteMessages> weakSelf = weak_from_this();
  // The topic's turn, given back once: when stage 3 has finished, or as soon as the message waits
  // for its decryption's retry, which must not hold the topic's later messages back.
  auto turn = std::make_shared<std::function<void()>>(std::move(done));
  // May be called twice. The function is taken out and cleared before it runs, so a second or
  // nested call finds nothing. For a message that waits, the waiting callback ends the turn; when
  // the retry answers, stage 3 calls this again without effect.
  std::function<void()> endTurn = [turn] {
    std::function<void()> next = std::move(*turn);
    *turn = nullptr;
    if (next) next();
  };
  // Held until the decryption has answered, so that its duplicate check knows the copy it opens.
  std::shared_ptr<void> claim = claimOpeningOfStoredCopy(*message);
  IncomingMessageDecryption::Completion completion =
      [weakSelf, message, endTurn, claim](const std::optional<hvx::ValueDictionary>& topLevel) {
        std::shared_ptr<IncomingRemoteMessages> self = weakSelf.lock();
        // No dictionary at all means undeliverable, while an empty one goes on to stage 3. If the
        // pipeline is gone, the stored copy is left alone, since nothing is known about its
        // delivery.
        if (!self || !topLevel) {
          // No account of this device can read it: nothing will ever deliver it.
          if (self) {
            logIncoming("No account can decrypt message %@; dropping it", message->messageGuid.value_or("(none)"));
            deleteStoredCopy(message->storageGuid);
          }
          endTurn();
          return;
        }
        self->stage3(message, *topLevel, endTurn);
      };
  std::shared_ptr<IncomingMessageDecryption> decryption = IncomingMessageDecryption::sharedInstance();
  // Continues with an empty result, so what the message carries in the open, such as the payload
  // of command 250 or an unencrypted bulk, is still decoded.
  if (!decryption) {
    completion(hvx::ValueDictionary());
    return;
  }
  // The attachment call has no waiting callback, so an attachment keeps its topic's turn until the
  // completion ends it.
  if (message->command == 104) {
    decryption->_handleIncomingAttachmentMessageForTopicFromIDCompletionBlock(message->message, message->topic,
                                                                             message->fromID, std::move(completion));
  } else {
    decryption->decryptIncomingMessageForTopicFromIDWhenWaitingCompletionBlock(
        message->message, message->topic, message->fromID,
        [message, endTurn] {
          logIncoming("Message %@ waits for its decryption; the next message of topic %@ goes on",
                      message->messageGuid.value_or("(none)"), message->topic);
          endTurn();
        },
        std::move(completion));
  }
}

void IncomingRemoteMessages::stage3(const std::shared_ptr<Message>& message, hvx::ValueDictionary topLevel,
                                    const std::function<void()>& done) {
  // Tests the command as received. It has to run before the decoding, which reads the report's
  // result in place of the decrypted one.
  if (message->command == 120) {
    topLevel = processPeerErrorReport(message->message, topLevel, message->service, message->fromID,
                                      message->toIdentifier);
  }
  const DecodedIncomingPayloads decoded = decodeIncomingPayloads(message->message, topLevel);

  NonMessagingPayload nonMessaging;
  // The effective command is used, so an overflow attachment is judged by the command it stands
  // for and not by 104.
  nonMessaging.command = decoded.effectiveCommand;
  nonMessaging.dictionaryPayload = decoded.dictionaryPayload;
  nonMessaging.senderToken = senderTokenOf(message->message);
  nonMessaging.topic = message->topic;
  nonMessaging.toIdentifier = message->toIdentifier;
  nonMessaging.fromID = message->fromID;
  nonMessaging.peerResponseIdentifier = message->peerResponseIdentifier;
  nonMessaging.storageGuid = message->storageGuid;
  nonMessaging.service = message->service;
  // True means the payload was consumed internally. Nobody will need the stored copy then, so it
  // is deleted before the turn ends, and no client event is made.
  if (_processNonMessagingPayloadWithCommand(nonMessaging, message->messageContext)) {
    logIncoming("Shouldn't broadcast for this command %@ for received message %@ with guid %@",
                decoded.effectiveCommand.value_or(0), message->messageGuid.value_or("(none)"),
                message->storageGuid.value_or(""));
    deleteStoredCopy(message->storageGuid);
    if (done) done();
    return;
  }

  // Filled once for all events of the message; for a bulk only `payload` changes from entry to
  // entry, so the entries share the message's GUID, stored copy and context.
  IncomingPayloadHandOver handOver;
  handOver.messageGuid = message->messageGuid;
  handOver.peerResponseIdentifier = message->peerResponseIdentifier;
  handOver.expectsPeerResponse = message->expectsPeerResponse;
  handOver.wantsAppAck = message->wantsAppAck;
  handOver.storageGuid = message->storageGuid;
  handOver.commandAsReceived = message->command;
  handOver.toIdentifier = message->toIdentifier;
  handOver.senderToken = nonMessaging.senderToken;
  handOver.fromID = message->fromID;
  handOver.topic = message->topic;
  handOver.effectiveCommand = decoded.effectiveCommand;
  // Moved because this is its last use; `decoded` holds its own copies of the payloads.
  handOver.topLevel = std::move(topLevel);
  handOver.service = message->service;
  handOver.accessoryReport = message->accessoryReport;
  handOver.messageContext = message->messageContext;
  handOver.copyOffers = copyOffers_;

  // Bulked entries take precedence, and a single payload decoded beside them is not broadcast. In
  // the other branch at most one of the three forms is set, as the decoding runs one case per
  // message; with none set, the hand-over still goes out without a payload.
  if (!decoded.bulkedPayloads || decoded.bulkedPayloads->empty()) {
    if (decoded.dictionaryPayload) {
      handOver.payload = hvx::Value(*decoded.dictionaryPayload);
    } else if (decoded.dataPayload) {
      handOver.payload = hvx::Value(*decoded.dataPayload);
    } else if (decoded.protobufPayload) {
      handOver.payload = hvx::Value(*decoded.protobufPayload);
    }
    broadcastIncomingPayload(handOver);
  } else {
    logIncoming("Processing bulked payload (%@ entries)", decoded.bulkedPayloads->size());
    // Each entry becomes an event of its own, in the order of the array.
    for (const hvx::Value& entry : *decoded.bulkedPayloads) {
      handOver.payload = entry;
      broadcastIncomingPayload(handOver);
    }
  }
  // The turn ends only after the last event was handed over, which keeps the next queued message
  // of the topic behind this one unless the turn was already given up for a decryption retry.
  if (done) done();
}

}  // namespace hvx::store
