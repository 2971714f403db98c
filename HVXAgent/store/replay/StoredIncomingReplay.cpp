/*
 * Replays stored incoming messages by reading them in batches of one transport type and handing
 * each to the code that handles live ones. Paired-device records go to
 * IncomingLocalMessageDispatch, decrypted first if their service asks for class A, and push
 * records go to the remoteEntry_ callback. Both routes pass the storage GUID along. The one
 * deletion made here is of a class-A payload that could not be opened; a record skipped by an
 * early return or `continue` stays stored and is read again by a later replay. The work runs on
 * the main queue and carries no state from one replay to the next.
 */
#include "HVXAgent/store/replay/StoredIncomingReplay.h"

#include <utility>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/encryption/api/HVXEncryptionHelpers.h"
#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "HVXAgent/store/api/HVXDMessageStore.h"
#include "HVXAgent/store/api/IncomingLocalMessageDispatch.h"
#include "HVXAgent/store/replay/StoredRemoteMessageOrder.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/messaging/HVXProtobuf.h"
#include "platform/messaging/QJCoding.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/VZIDs.h"
#include "platform/system/QLSystemMonitor.h"

namespace hvx::store {

namespace {

constexpr hvx::LogHandle kDaemonLog = OSLogHandleForHVXCategory("Daemon");
// The failed class-A-over-C decryptions also go to a transport category of their own.
constexpr hvx::LogHandle kClassAOverCLog = OSLogHandleForTransportCategory("ClassAOverC");
// The numbers do not follow the strength of the protection, C being 0 and A being 1, so they are
// compared for equality and not by order.
constexpr uint32_t kDataProtectionClassC = 0;
constexpr uint32_t kDataProtectionClassA = 1;
constexpr int64_t kLocalAccountType = 2;
constexpr int64_t kNoConnectionType = 0;

// The commands whose payload the dispatch takes as raw data; every other command's data
// payload is an encoded dictionary.
bool commandTakesData(int64_t command) {
  // The run from 140 to 149 has gaps: 142, 145 and 148 fall to the default. Bytes decrypted for
  // command 140 are dispatched as they are, while those for 145 must decode as a dictionary or
  // openClassAPayload reports a failure.
  switch (command) {
    case 140: case 141: case 143: case 144: case 146: case 147: case 149:  // data
    case 228:                                                              // send parameters
    case 242:
      return true;
    default:
      return false;
  }
}

// Null when there is no controller or no service for the topic. The callers treat that
// differently: the paired-device path dispatches the record as stored, while the push path defers
// it if the device is still under its first lock.
std::shared_ptr<HVXDService> serviceWithPushTopic(const std::string& topic) {
  std::shared_ptr<::HVXDServiceController> catalogue = ::HVXDServiceController::sharedInstance();
  return catalogue ? catalogue->serviceWithPushTopic(topic) : nullptr;
}

// Without a monitor the answer is false, so no push message is deferred.
bool isUnderFirstDataProtectionLock() {
  std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance();
  return monitor && monitor->isUnderFirstDataProtectionLock();
}

// The sender of a paired-device message: the Local account's from-ID of the link's peer, else
// the paired device's ID.
std::optional<std::string> fromIDForLocalMessage(const std::shared_ptr<HVXDService>& service,
                                                 const std::optional<std::string>& btUUID) {
  // A Local account that knows no from-ID for this peer falls through to the pairing manager as
  // well. None comes back only when both sources fail, and the caller then leaves the record
  // stored.
  std::shared_ptr<::HVXDAccountController> accounts = ::HVXDAccountController::sharedInstance();
  std::shared_ptr<HVXDAccount> local = accounts ? accounts->accountOnServiceWithType(service, kLocalAccountType) : nullptr;
  if (local) {
    if (std::optional<std::string> fromID = local->fromIDForCBUUID(btUUID)) return fromID;
  }
  std::shared_ptr<HVXPairingManager> pairing = HVXPairingManager::sharedInstance();
  std::optional<std::string> device = pairing ? pairing->pairedDeviceUniqueID() : std::nullopt;
  return device ? HVXCopyIDForDeviceUniqueID(*device) : std::nullopt;
}

void deleteStoredRecord(const std::string& guid) { ::HVXDMessageStore::AllStores::deleteIncomingMessageWithGUID(guid); }

// The payload to dispatch of a class-A-protected message, chosen by the form it was stored in:
// none stays none (an application-level acknowledgement); a protocol buffer's dictionary gets
// its data decrypted; data is decrypted and, unless the command takes raw data, decoded as a
// dictionary. `failed` tells a payload that could not be opened from an absent one.
std::optional<hvx::Value> openClassAPayload(IncomingLocalMessageDispatch& dispatch, const hvx::Value* stored,
                                            int64_t command, const std::string& topic, const std::string& device,
                                            bool* failed) {
  *failed = false;
  // None with `failed` false still gets dispatched by the caller; none with `failed` true makes it
  // delete the record.
  if (!stored) return std::nullopt;
  if (const hvx::ValueDictionary* dictionary = stored->dictionaryValue()) {
    HVXProtobuf protobuf = HVXProtobuf::initWithDictionary(*dictionary);
    if (!protobuf.data()) return *stored;  // nothing encrypted in it
    std::optional<hvx::Data> plaintext = dispatch._decryptAOverCMessageTopicFromDeviceID(*protobuf.data(), topic, device);
    if (!plaintext) {
      *failed = true;
      return std::nullopt;
    }
    // The plaintext takes the place of the encrypted data inside the protocol buffer, and the
    // result goes back to a dictionary, the form in which the payload was stored.
    protobuf.setData(std::move(*plaintext));
    return hvx::Value(protobuf.dictionaryRepresentation());
  }
  if (const hvx::Data* data = stored->dataValue()) {
    std::optional<hvx::Data> plaintext = dispatch._decryptAOverCMessageTopicFromDeviceID(*data, topic, device);
    // A failed decryption is not caught here but drops through to the next line, where it gives no
    // dictionary, so it shares the failure branch with plaintext that does not decode. Plaintext
    // that is present but empty counts as decrypted.
    if (plaintext && commandTakesData(command)) return hvx::Value(std::move(*plaintext));
    std::optional<hvx::ValueDictionary> decoded = plaintext ? QJDecodeDictionary(*plaintext) : std::nullopt;
    if (!decoded) {
      *failed = true;
      return std::nullopt;
    }
    return hvx::Value(std::move(*decoded));
  }
  *failed = true;  // a payload of no form the paired device sends
  return std::nullopt;
}

}  // namespace

void StoredIncomingReplay::_processStoredIncomingMessages() {
  _processStoredIncomingLocalMessages();
  // None means no GUID filter. An empty set would be a filter that lets nothing through, and the
  // call would return without reading the store.
  _processStoredIncomingRemoteMessagesWithGUIDs(std::nullopt);
}

void StoredIncomingReplay::_processStoredIncomingLocalMessages() {
  platform::assertMainQueue();
  QLLog(kDaemonLog, "%s", "_processStoredIncomingLocalMessages");
  const Records records =
      ::HVXDMessageStore::AllStores::incomingMessagesUpToLimitMessageTransportType(kReplayLimit, kTransportTypeLocal);
  // The list was read in full beforehand and holds shared pointers, so deleting a record during
  // the loop neither shifts the iteration nor invalidates a later entry.
  for (const std::shared_ptr<HVXDIncomingMessage>& record : records) {
    if (record) _processStoredIncomingLocalMessage(*record);
  }
}

void StoredIncomingReplay::_processStoredIncomingLocalMessage(const HVXDIncomingMessage& record) {
  platform::assertMainQueue();
  const std::string guid = record.guid();
  QLLog(kDaemonLog, "Processing stored incoming local message %@ topic %@", guid, record.topic());

  const hvx::Value stored(record.message());
  // The topic inside the stored dictionary wins; the record's own topic is used only when the
  // dictionary gives none.
  const std::string topic = stored.get<std::string>(kIncomingLocalMessageServiceKey).value_or(record.topic());
  const std::optional<std::string> deviceID = stored.get<std::string>(kIncomingLocalMessageDeviceIDKey);
  const std::optional<std::string> btUUID = stored.get<std::string>(kIncomingLocalMessageBTUUIDKey);
  // A command that is no number reaches the dispatch as none it knows, which drops the record.
  const int64_t command = stored.get<int64_t>(kIncomingLocalMessageCommandKey).value_or(0);
  // This points into `stored`, which must therefore outlive each use of `payload` below.
  const hvx::Value* payload = stored.find(kIncomingLocalMessagePayloadKey);
  hvx::ValueDictionary context =
      stored.get<hvx::ValueDictionary>(kIncomingLocalMessageContextKey).value_or(hvx::ValueDictionary());
  // Set after the stored context is read, so it replaces a value the context may already hold
  // under this key. Both dispatch calls below receive this context.
  context.set(std::string(HVXMessageContextStorageGuidKey), hvx::Value(guid));

  std::shared_ptr<IncomingLocalMessageDispatch> dispatch = IncomingLocalMessageDispatch::sharedInstance();
  if (!dispatch) {
    QLWarn(kDaemonLog, "No dispatch for paired-device messages: stored message %@ waits", guid);
    return;
  }

  std::shared_ptr<HVXDService> service = serviceWithPushTopic(topic);
  // An unknown service counts as unprotected, so its message is dispatched with the payload just
  // as it was stored.
  if (!service || !service->shouldProtectTrafficUsingClassA()) {
    dispatch->_processIncomingLocalMessageTopicCommandDeviceIDBtUUIDContextStoredGUIDPriorityConnectionType(
        payload ? std::optional<hvx::Value>(*payload) : std::nullopt, topic, command, deviceID, btUUID, context, guid,
        std::nullopt, kNoConnectionType);
    return;
  }

  // Class-A traffic carried by a class-C service.
  const std::optional<std::string> fromID = fromIDForLocalMessage(service, btUUID);
  QLLog(kDaemonLog, "Using fromID for this message as %@", fromID);
  // The bare ID serves the key check and the decryption only; the dispatch still receives the
  // device ID and link UUID from the record. Without a from-ID the string is empty, and the test
  // below stops before asking for keys.
  const std::string device = fromID ? hvx::_stripVZIDPrefix(*fromID) : std::string();
  std::shared_ptr<HVXEncryptionHelpers> encryption = HVXEncryptionHelpers::sharedInstance();
  // Asking for the keys before decrypting separates two outcomes: with the keys missing the record
  // stays for a later replay, whereas a failure with the keys present deletes it. Without this
  // check, messages that merely arrived too early would be lost.
  if (device.empty() || !encryption ||
      !encryption->areDataProtectionKeysAvailableForServiceWithDataProtectionClassFromDevice(topic, kDataProtectionClassA,
                                                                                            device)) {
    QLLog(kDaemonLog, "Class A key not avaialble for message %@ on topic %@", guid, topic);
    return;
  }

  bool failed = false;
  std::optional<hvx::Value> opened = openClassAPayload(*dispatch, payload, command, topic, device, &failed);
  if (failed) {
    // This identifier comes from the message context and is used only in the log lines. The
    // deletion below goes by `guid`, the storage GUID.
    const std::optional<std::string> messageGUID =
        hvx::Value(context).get<std::string>(HVXMessageContextOutgoingResponseIdentifierKey);
    constexpr std::string_view kFailure =
        "We failed to decrypt class A data on a class C service even when we had keys, Please collect logs and file a "
        "bug: Original Command: %@ From Device: %@ Service: %@ GUID: %@";
    QLWarn(kFailure, command, fromID, topic, messageGUID);
    QLWarn(kClassAOverCLog, kFailure, command, fromID, topic, messageGUID);
    deleteStoredRecord(guid);
    return;
  }
  dispatch->_processIncomingLocalMessageTopicCommandDeviceIDBtUUIDContextStoredGUIDPriorityConnectionType(
      opened, topic, command, deviceID, btUUID, context, guid, std::nullopt, kNoConnectionType);
}

void StoredIncomingReplay::_processStoredIncomingRemoteMessagesWithGUIDs(
    const std::optional<std::set<std::string>>& guids) {
  platform::assertMainQueue();
  // The count reads 0 both for no filter and for an empty one, but only the empty one ends the
  // call here.
  QLLog(kDaemonLog, "%s: GUIDs count %lu", "_processStoredIncomingRemoteMessagesWithGUIDs",
        static_cast<uint64_t>(guids ? guids->size() : 0));
  // A burst that brought nothing has nothing to replay: no store read.
  if (guids && guids->empty()) return;
  // The limit applies to the read, before the GUID filter. With 6000 push records waiting, `guids`
  // is matched against the 5000 that were read.
  _processStoredIncomingRemoteMessages(
      ::HVXDMessageStore::AllStores::incomingMessagesUpToLimitMessageTransportType(kReplayLimit, kTransportTypeRemote),
      guids);
}

void StoredIncomingReplay::_processStoredIncomingRemoteMessages(Records records,
                                                                const std::optional<std::set<std::string>>& guids) {
  platform::assertMainQueue();
  // `records` was passed by value, so the caller's list keeps its order. The filters below only
  // skip entries, so the messages handed on keep the sorted order.
  sortStoredRemoteMessages(records);
  QLLog(kDaemonLog, "Processing %lu stored incoming remote messages", static_cast<uint64_t>(records.size()));
  // Read once for the whole pass: an unlock during the loop does not let later messages of a
  // service overtake earlier ones that were already deferred.
  const bool underFirstLock = isUnderFirstDataProtectionLock();
  for (const std::shared_ptr<HVXDIncomingMessage>& record : records) {
    if (!record) continue;
    const std::string guid = record->guid();
    const std::string topic = record->topic();
    if (underFirstLock) {
      std::shared_ptr<HVXDService> service = serviceWithPushTopic(topic);
      // Under the first lock a message goes on only if its service is known and its class is not
      // C. Class 1 passes, while class 0 or an unknown topic is deferred.
      if (!service || service->dataProtectionClass() == kDataProtectionClassC) {
        QLLog(kDaemonLog, " => Deferring message, service wants messages after first unlock only");
        continue;
      }
    }
    if (guids && !guids->count(guid)) {
      QLLog(kDaemonLog, "Filtering message with guid %@", guid);
      continue;
    }
    const std::string fromID = record->fromID();
    // With no callback set, the records are walked and logged but none is handed on or removed.
    if (remoteEntry_) {
      remoteEntry_(record->message(), topic, fromID.empty() ? std::nullopt : std::optional<std::string>(fromID), guid);
    }
  }
  QLLog(kDaemonLog, "Finished processing stored incoming messages");
}

}  // namespace hvx::store
