// The reads: blocks on the class's worker that the caller waits for.
#include <limits>

#include "HVXAgent/store/database/HVXDatabase.h"
#include "HVXAgent/store/records/HVXIncomingMessageRecord.h"
#include "HVXAgent/store/store/HVXDMessageStore.h"
#include "HVXAgent/store/store/OutgoingMessageConversion.h"
#include "platform/log/QLLog.h"
#include "platform/messaging/QJCoding.h"
#include "platform/runtime/Clock.h"

namespace hvx::store {

namespace {

constexpr hvx::LogHandle kStoreLog = OSLogHandleForHVXCategory("HVXDMessageStore");
// Passed as the limit of the distinct-account query, because the two public reads that end there
// take no limit of their own.
constexpr int64_t kDistinctAccountLimit = 1000;
// Stands in for the caller's priority in unsentUrgentAccountUUIDsForMessageTypes, which takes
// message types alone.
constexpr int64_t kUrgentPriority = 300;
constexpr int64_t kBytesPerMB = 1048576;

// Gives the account reads one form for no result: a list that comes back from here has at least
// one element, so callers test only for nullopt.
std::optional<std::vector<std::string>> noneWhenEmpty(std::vector<std::string> strings) {
  if (strings.empty()) return std::nullopt;
  return strings;
}

}  // namespace

// Turns records into messages and must run on the worker, inside the block that queried them. A
// record whose columns cannot be copied, or whose row makes no message, is skipped without failing
// the rest: three records with one bad give two messages. If none converts, or there were none,
// the result is nullopt and never an empty list.
std::optional<HVXDMessageStore::OutgoingMessages> HVXDMessageStore::convert(const HVXOutgoingMessageRecordList& records,
                                                                            bool includePayloads) {
  std::optional<OutgoingMessages> messages;
  for (const HVXOutgoingMessageRecordRef& record : records) {
    std::optional<HVXOutgoingMessageRecordBulk> bulk = HVXOutgoingMessageRecordBulkCopy(record, dataProtectionClass_);
    if (!bulk) continue;
    HVXDOutgoingMessage::Ref message = outgoingMessageFromRow(bulk->values, includePayloads);
    if (!message) continue;
    // The list is made with the first good message; making it earlier would turn "nothing found"
    // into an empty list.
    if (!messages) messages.emplace();
    messages->push_back(std::move(message));
  }
  return messages;
}

// Shared path of the reads without payloads. The query is run on the worker after the set-up, not
// on the calling thread, and its lambda may capture the caller's arguments by reference because
// the caller is held until the block is done. For the same reason none of these reads may be
// called from the class's own worker, where the wait aborts.
std::optional<HVXDMessageStore::OutgoingMessages> HVXDMessageStore::readUnsent(const UnsentRecords& query) {
  return waitFor<std::optional<OutgoingMessages>>([&] { return convert(query(), false); });
}

std::optional<HVXDMessageStore::OutgoingMessages> HVXDMessageStore::allOutgoingMessagesOnAccountGUIDLocalDestinationDeviceID(
    const std::optional<std::string>& accountGUID, const std::optional<std::string>& deviceID) {
  return readUnsent([&] {
    return HVXOutgoingMessageRecordCopyUnsentMessagesForAccount(accountGUID, deviceID, false, dataProtectionClass_);
  });
}

std::optional<HVXDMessageStore::OutgoingMessages> HVXDMessageStore::allExpiredOutgoingMessages(int64_t limit) {
  return readUnsent([&] {
    // The time is taken when the block runs, not when the call is made, so a wait behind other
    // blocks on the worker counts towards expiry.
    return HVXOutgoingMessageRecordCopyExpiredMessages(storedSeconds(hvx::Date{platform::Clock::now()}), limit, false,
                                                       dataProtectionClass_);
  });
}

std::optional<HVXDMessageStore::OutgoingMessages>
HVXDMessageStore::allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDHardLimit(
    const Strings& accountGUIDs, const std::optional<std::string>& deviceID, int64_t limit) {
  // No accounts is answered at once with an empty list, without the worker or the database.
  // Accounts that match no row give nullopt instead, so a caller has to expect both forms.
  if (accountGUIDs.empty()) return OutgoingMessages();
  // The clean-up's selection: every device's messages of the accounts.
  return readUnsent([&] {
    return HVXOutgoingMessageRecordCopyUnsentMessagesForAccounts(accountGUIDs, deviceID, limit, false,
                                                                 HVXOutgoingDeviceFilter::AnyDevice,
                                                                 dataProtectionClass_);
  });
}

std::optional<HVXDMessageStore::OutgoingMessages>
HVXDMessageStore::allUnsentOutgoingMessagesForAccountsPriorityLocalDestinationDeviceIDHardLimit(
    const Strings& accountGUIDs, int64_t priority, const std::optional<std::string>& deviceID, int64_t limit) {
  // An empty account list is not caught here, as it is in the read above, but goes to the query.
  return readUnsent([&] {
    return HVXOutgoingMessageRecordCopyUnsentMessagesForAccountsAndPriority(accountGUIDs, priority, deviceID, limit,
                                                                            false, dataProtectionClass_);
  });
}

std::optional<HVXDMessageStore::OutgoingMessages>
HVXDMessageStore::allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDPriorityHardLimitWantsPayloadMessageType(
    const Strings& accountGUIDs, const std::optional<std::string>& deviceID, int64_t priority, int64_t limit,
    bool wantsPayload, int64_t messageType) {
  // Uses waitFor directly since readUnsent converts without payloads. The same wantsPayload goes
  // to the query and to the conversion, and the two must agree.
  return waitFor<std::optional<OutgoingMessages>>([&] {
    return convert(HVXOutgoingMessageRecordCopyUnsentMessagesForAccountsAndPriorityAndType(
                       accountGUIDs, priority, deviceID, limit, wantsPayload, messageType, dataProtectionClass_),
                   wantsPayload);
  });
}

std::optional<HVXDMessageStore::OutgoingMessages> HVXDMessageStore::allOutgoingMessagesPendingDeleteWithLimit(
    int64_t limit) {
  return readUnsent(
      [&] { return HVXOutgoingMessageRecordCopyPendingDeleteMessages(limit, false, dataProtectionClass_); });
}

std::optional<HVXDMessageStore::OutgoingMessages>
HVXDMessageStore::outgoingMessagesWithEnqueueDateOlderThanNotToDestinationDeviceIDAndLimit(
    int64_t time, const std::optional<std::string>& deviceID, int64_t limit) {
  return readUnsent([&] {
    return HVXOutgoingMessageRecordCopyMessagesEnqueuedBefore(time, deviceID, limit, false, dataProtectionClass_);
  });
}

// Common body of the four reads below, choosing one of four queries by two tests: a byteLimit
// other than 0 takes the size-limited pair, and a present messageTypes takes the variant with
// types. So byteLimit 4096 without types runs UpToSizeLimit, and byteLimit 0 with types runs
// WithPriorityAndTypes. The test is for presence, so an empty type list still takes the variant
// with types.
std::optional<HVXDMessageStore::OutgoingMessages> HVXDMessageStore::unsentUpToLimit(
    int64_t limit, int64_t byteLimit, int64_t priority, const std::optional<std::string>& accountGUID,
    bool requireCadenz, const std::optional<std::string>& deviceID,
    const std::optional<std::vector<int64_t>>& messageTypes) {
  return waitFor<std::optional<OutgoingMessages>>([&] {
    HVXOutgoingMessageRecordList records;
    // Zero means no size limit, not a limit of no bytes.
    if (byteLimit != 0) {
      records = messageTypes ? HVXOutgoingMessageRecordCopyUnsentMessagesUpToSizeLimitWithTypes(
                                   limit, byteLimit, priority, accountGUID, requireCadenz, deviceID, true,
                                   *messageTypes, dataProtectionClass_)
                             : HVXOutgoingMessageRecordCopyUnsentMessagesUpToSizeLimit(
                                   limit, byteLimit, priority, accountGUID, requireCadenz, deviceID, true,
                                   dataProtectionClass_);
    } else {
      records = messageTypes ? HVXOutgoingMessageRecordCopyUnsentMessagesWithPriorityAndTypes(
                                   limit, priority, accountGUID, requireCadenz, deviceID, true, *messageTypes,
                                   dataProtectionClass_)
                             : HVXOutgoingMessageRecordCopyUnsentMessagesWithPriority(
                                   limit, priority, accountGUID, requireCadenz, deviceID, true, dataProtectionClass_);
    }
    // Payloads are converted in all four cases, matching the true given to each query.
    return convert(records, true);
  });
}

std::optional<HVXDMessageStore::OutgoingMessages> HVXDMessageStore::unsentOutgoingMessagesUpToLimitPriorityLocalDestinationDeviceID(
    int64_t limit, int64_t priority, const std::optional<std::string>& deviceID) {
  // No size limit, no account and no cadenz requirement: the count limit, the priority and the
  // device are what is left to narrow the rows.
  return unsentUpToLimit(limit, 0, priority, std::nullopt, false, deviceID, std::nullopt);
}

std::optional<HVXDMessageStore::OutgoingMessages>
HVXDMessageStore::unsentOutgoingMessagesUpToLimitPriorityWantsPayloadLocalDestinationDeviceID(
    int64_t limit, int64_t priority, bool /*wantsPayload: the family always reads payloads*/,
    const std::optional<std::string>& deviceID) {
  return unsentUpToLimit(limit, 0, priority, std::nullopt, false, deviceID, std::nullopt);
}

std::optional<HVXDMessageStore::OutgoingMessages>
HVXDMessageStore::unsentNonUrgentMessagesForAccountUUIDPriorityByteLimitUpToLimitLocalDestinationDeviceID(
    const std::optional<std::string>& accountGUID, int64_t priority, int64_t byteLimit, int64_t limit,
    const std::optional<std::string>& deviceID) {
  // Here requireCadenz is true and the caller's byteLimit goes through unchanged, so a caller
  // passing 0 drops the size limit.
  return unsentUpToLimit(limit, byteLimit, priority, accountGUID, true, deviceID, std::nullopt);
}

std::optional<HVXDMessageStore::OutgoingMessages>
HVXDMessageStore::unsentNonUrgentMessagesForAccountUUIDPriorityByteLimitUpToLimitLocalDestinationDeviceIDMessageTypes(
    const std::optional<std::string>& accountGUID, int64_t priority, int64_t byteLimit, int64_t limit,
    const std::optional<std::string>& deviceID, const std::vector<int64_t>& messageTypes) {
  // The types arrive as a present optional even when the vector is empty, so this read takes the
  // queries with types whatever the list holds.
  return unsentUpToLimit(limit, byteLimit, priority, accountGUID, true, deviceID, messageTypes);
}

// Returns a plain list, so no accounts shows as an empty one, unlike the account reads below,
// which give nullopt.
HVXDMessageStore::Strings HVXDMessageStore::uniqueAccountGUIDsForUnsentOutgoingMessages(int64_t limit) {
  return waitFor<Strings>(
      [&] { return HVXOutgoingMessageRecordCopyAccountGUIDsWithUnsentMessages(limit, dataProtectionClass_); });
}

std::optional<HVXDMessageStore::Strings> HVXDMessageStore::unsentNonUrgentAccountUUIDsRequiringCadenzOverridesPriority(
    bool requiringOverrides, int64_t priority) {
  // An empty type list is handed to the shared query, which both forms use.
  return unsentNonUrgentAccountUUIDsRequiringCadenzOverridesPriorityMessageTypes(requiringOverrides, priority, {});
}

std::optional<HVXDMessageStore::Strings>
HVXDMessageStore::unsentNonUrgentAccountUUIDsRequiringCadenzOverridesPriorityMessageTypes(
    bool requiringOverrides, int64_t priority, const std::vector<int64_t>& messageTypes) {
  return waitFor<std::optional<Strings>>([&] {
    return noneWhenEmpty(HVXOutgoingMessageRecordCopyUnsentAccountGUIDsForPriority(
        kDistinctAccountLimit, priority, requiringOverrides, messageTypes, dataProtectionClass_));
  });
}

std::optional<HVXDMessageStore::Strings> HVXDMessageStore::unsentUrgentAccountUUIDsForMessageTypes(
    const std::vector<int64_t>& messageTypes) {
  // Shares the non-urgent read's path with the urgent priority put in, so the 1000-account limit
  // and the nullopt for no accounts hold here too.
  return unsentNonUrgentAccountUUIDsRequiringCadenzOverridesPriorityMessageTypes(false, kUrgentPriority, messageTypes);
}

std::set<std::string> HVXDMessageStore::cadenzIdentifiersOverrideForAccountWithGUIDPriority(
    const std::optional<std::string>& accountGUID, int64_t priority) {
  // Each value read is a coded array of identifiers, and the result is their union: arrays of a, b
  // and of b, c give a, b, c. A value that does not decode, or an element that does not come out
  // as a string, is passed over and the others still count.
  return waitFor<std::set<std::string>>([&] {
    std::set<std::string> identifiers;
    for (const HVXBytes& coded :
         HVXOutgoingMessageRecordCopyCadenzIdentifiersForAccount(accountGUID, priority, dataProtectionClass_)) {
      std::optional<hvx::Value::Array> array = QJDecodeArray(coded);
      if (!array) continue;
      for (const hvx::Value& element : *array) {
        if (std::optional<std::string> identifier = element.as<std::string>()) identifiers.insert(*identifier);
      }
    }
    return identifiers;
  });
}

int64_t HVXDMessageStore::databaseSizeInMB() {
  // Whole megabytes, rounded down by the integer division: 3,500,000 bytes give 3, and anything
  // under 1,048,576 bytes gives 0.
  return waitFor<int64_t>([&] { return HVXOutgoingMessageRecordGetTotalStoredSize(dataProtectionClass_) / kBytesPerMB; });
}

std::optional<HVXDMessageStore::Strings> HVXDMessageStore::largestPayloadSizeAccountUUID() {
  // The result is a list although one account is asked for; nullopt means the query named none.
  return waitFor<std::optional<Strings>>(
      [&] { return noneWhenEmpty(HVXOutgoingMessageRecordCopyLargestStoredSizeAccount(dataProtectionClass_)); });
}

int32_t HVXDMessageStore::internalMigrationVersionOnDatabase() {
  return waitFor<int32_t>([&] { return HVXOutgoingMessageRecordGetInternalMigrationVersion(dataProtectionClass_); });
}

HVXDMessageStore::IncomingMessages HVXDMessageStore::incomingMessagesUpToLimitMessageTransportType(
    uint64_t limit, uint8_t transportType) {
  // No messages gives an empty list here, not nullopt. Fewer than the limit may come back although
  // more rows are stored, since rows that cannot be read use up places in the query's limit.
  return waitFor<IncomingMessages>([&] {
    IncomingMessages messages;
    readIncomingOnWorker(limit, transportType, messages);
    return messages;
  });
}

void HVXDMessageStore::readIncomingOnWorker(uint64_t limit, uint8_t transportType, IncomingMessages& messages) {
  // The query takes a signed count. A plain cast would turn the largest uint64_t into -1, so
  // anything beyond the signed range is held at its maximum.
  const int64_t count = limit > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                            ? std::numeric_limits<int64_t>::max()
                            : static_cast<int64_t>(limit);
  // The transport type becomes a yes or no for the query: 1 gives true, and every other value
  // gives false.
  for (const HVXIncomingMessageRecordRef& record :
       HVXIncomingMessageRecordCopyMessagesUpToLimit(count, transportType == 1, dataProtectionClass_)) {
    std::optional<HVXIncomingMessageRecordBulk> bulk = HVXIncomingMessageRecordBulkCopy(record, dataProtectionClass_);
    // A row that cannot be copied is passed over but kept in the database; just the rows with bad
    // message data are deleted below.
    if (!bulk) continue;
    const HVXIncomingMessageRecordValues& row = bulk->values;
    // Absent data is treated as data that does not decode, so both take the warning and the
    // delete.
    std::optional<hvx::ValueDictionary> message =
        row.messageData ? QJDecodeDictionary(*row.messageData) : std::nullopt;
    if (!message) {
      QLWarn(kStoreLog, "Bad messageData for incoming message %@!", row.guid.value_or("(null)"));
      // The delete is queued as a block of its own and not waited for, which is what makes it
      // allowed here on the worker. Without it the same bad row would be read again and take up a
      // place each time. An absent GUID becomes an empty string, for which the delete returns
      // without queuing anything.
      deleteIncomingMessageWithGUID(row.guid.value_or(""));
      continue;
    }
    // Absent columns become empty strings, so the message does not tell a missing sender or topic
    // from an empty one.
    messages.push_back(HVXDIncomingMessage::initWithMessageFromIDTopicGuidIsLocal(
        std::move(*message), row.fromID.value_or(""), row.topic.value_or(""), row.guid.value_or(""), row.isLocal));
  }
}

}  // namespace hvx::store
