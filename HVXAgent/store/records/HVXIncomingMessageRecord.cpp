#include "HVXAgent/store/records/HVXIncomingMessageRecord.h"

#include <cstdio>
#include <mutex>

#include "HVXAgent/store/database/HVXDatabase.h"
#include "HVXAgent/store/database/HVXMessageRecordClasses.h"
#include "HVXAgent/store/records/RecordHandleReads.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"

namespace {

constexpr hvx::LogHandle kDatabaseLog = OSLogHandleForHVXCategory("Database");
constexpr hvx::LogHandle kRecordDatabaseLog = OSLogHandleForHVXCategory("HVXDDatabase");
constexpr hvx::LogHandle kIncomingRecordLog = OSLogHandleForHVXCategory("HVXIncomingMessageRecord");

// Ends in a space because the queries below append their WHERE clause directly to it.
constexpr const char* kSelectColumns = "SELECT ROWID, guid, topic, from_id, message_data, date, is_local FROM incoming_message ";

// Copies the columns out of one record, so that a caller gets a set of values belonging together
// from a single read.
HVXIncomingMessageRecordValues valuesOfRecord(const TBLORecordRef& record) {
  HVXIncomingMessageRecordValues values;
  values.guid = TBLORecordCopyStringProperty(record, kHVXIncomingGUID);
  values.topic = TBLORecordCopyStringProperty(record, kHVXIncomingTopic);
  values.fromID = TBLORecordCopyStringProperty(record, kHVXIncomingFromID);
  values.messageData = TBLORecordCopyDataProperty(record, kHVXIncomingMessageData);
  values.date = TBLORecordGetProperty(record, kHVXIncomingDate);
  // The flag is kept as an integer column. Creation writes 1 or 0, and reading treats anything but
  // 0 as true.
  values.isLocal = TBLORecordGetProperty(record, kHVXIncomingIsLocal) != 0;
  return values;
}

}  // namespace

// Puts the ID back to -1, the value of a handle that names no row. The guard is released at the
// end of this body, before the members are destroyed, so the lock still exists when it is
// unlocked.
HVXIncomingMessageRecord::~HVXIncomingMessageRecord() {
  std::lock_guard<TBLOSpinLock> held(lock);
  recordID = -1;
}

// Compares row IDs, not objects: two separate handles made for row 7 are equal, and so are two
// handles that still hold -1. Two null handles are equal, while a null and a real one are not.
bool HVXIncomingMessageRecordEqual(const HVXIncomingMessageRecordRef& a, const HVXIncomingMessageRecordRef& b) {
  if (!a || !b) return a == b;
  return a->recordID == b->recordID;
}

// Agrees with HVXIncomingMessageRecordEqual, as a hash container needs: equal IDs give equal
// hashes, and null handles share 0. Change the two together.
size_t HVXIncomingMessageRecordHash(const HVXIncomingMessageRecordRef& handle) {
  return handle ? static_cast<size_t>(handle->recordID) : 0;
}

std::string HVXIncomingMessageRecordCopyDescription(const HVXIncomingMessageRecordRef& handle) {
  if (!handle) return "(null)";
  std::lock_guard<TBLOSpinLock> held(handle->lock);
  // snprintf cuts the text off at the buffer's size instead of running past it. The second pointer
  // in the text is a constant null, so only the first one tells two handles apart.
  char text[96];
  std::snprintf(text, sizeof text, "<HVXIncomingMessageRecord %p [%p]>{}", static_cast<const void*>(handle.get()),
                static_cast<const void*>(nullptr));
  return text;
}

namespace hvx {

HVXIncomingMessageRecordRef _HVXIncomingMessageRecordCreate(const HVXIncomingMessageRecordValues& values,
                                                            uint32_t dataProtectionClass) {
  auto handle = std::make_shared<HVXIncomingMessageRecord>();
  QLLogDebug(kDatabaseLog, "_HVXIncomingMessageRecordCreate()");
  HVXDatabaseEnsureSetup(dataProtectionClass);
  TBLORecordRef record = TBLORecordCreate(HVXIncomingMessageRecordClass());
  if (!record) return nullptr;
  const bool logColumns = QLWillLog(kRecordDatabaseLog, hvx::LogLevel::Debug);
  for (size_t i = 0; i < kHVXIncomingColumnCount; ++i) {
    if (logColumns) hvx::logDebug(kRecordDatabaseLog, "Setting HVXIncomingMessage property %d of %d", i, 5);
  }
  TBLORecordSetProperty(record, kHVXIncomingGUID, values.guid);
  TBLORecordSetProperty(record, kHVXIncomingTopic, values.topic);
  TBLORecordSetProperty(record, kHVXIncomingFromID, values.fromID);
  TBLORecordSetProperty(record, kHVXIncomingMessageData, values.messageData);
  TBLORecordSetProperty(record, kHVXIncomingDate, values.date);
  TBLORecordSetProperty(record, kHVXIncomingIsLocal, int64_t{values.isLocal ? 1 : 0});
  if (!HVXIncomingMessageRecordAddMessageRecord(record, dataProtectionClass)) return nullptr;
  handle->recordID = TBLORecordGetID(record);
  hvx::logDebug(kRecordDatabaseLog, "New message record [%@] has ID [%lld].", HVXIncomingMessageRecordCopyDescription(handle),
                handle->recordID);
  return handle;
}

}  // namespace hvx

// The result decides whether _HVXIncomingMessageRecordCreate hands out a handle: false there
// becomes null. The text is simply passed on to the shared helper.
bool HVXIncomingMessageRecordAddMessageRecord(const TBLORecordRef& record, uint32_t dataProtectionClass) {
  return hvx::store::addAndSaveRecord(
      record, dataProtectionClass,
      "Done with HVXIncomingMessageRecordAddMessageRecord, lets update Findlume with this message record.");
}

HVXIncomingMessageRecordRef HVXIncomingMessageRecordCreateWithRecordID(int64_t recordID, uint32_t dataProtectionClass) {
  return hvx::store::handleForRecordID<HVXIncomingMessageRecord>(HVXIncomingMessageRecordClass(), recordID, dataProtectionClass);
}

// Makes the same call as HVXIncomingMessageRecordCreateWithRecordID, so the suffix makes no
// difference here, unlike in HVXIncomingMessageRecordCopyGUIDUnlocked.
HVXIncomingMessageRecordRef HVXIncomingMessageRecordCreateWithRecordIDUnlocked(int64_t recordID,
                                                                               uint32_t dataProtectionClass) {
  return hvx::store::handleForRecordID<HVXIncomingMessageRecord>(HVXIncomingMessageRecordClass(), recordID, dataProtectionClass);
}

// The descending order makes LIMIT keep the newest rows, and the reversal afterwards restores
// arrival order. With matching rows 1 to 5 and a limit of 3, the statement yields 5, 4, 3 and the
// caller gets 3, 4, 5. Sorting ascending in SQL instead would return rows 1, 2, 3.
std::vector<HVXIncomingMessageRecordRef> HVXIncomingMessageRecordCopyMessagesUpToLimit(int64_t limit, bool local,
                                                                                      uint32_t dataProtectionClass) {
  std::vector<HVXIncomingMessageRecordRef> handles;
  HVXDatabasePerformLockedSectionForDatabase(
      [&](TBLORecordStore& store, TBLOSqliteDatabase& database) {
        TBLOSqliteStatementRef statement = TBLOSqliteDatabaseStatementForReading(
            &database, std::string(kSelectColumns) + "WHERE is_local = ? ORDER BY ROWID DESC LIMIT ?");
        // Without a statement the list stays empty, which a caller cannot tell from having no
        // matching rows.
        if (!statement) return;
        // Values are bound in the order of the question marks: the flag first, then the limit.
        TBLOSqliteBindInt(*statement, local ? 1 : 0);
        TBLOSqliteBindInt64(*statement, limit);
        std::vector<TBLORecordRef> records =
            TBLORecordStoreProcessStatement(store, HVXIncomingMessageRecordClass(), *statement);
        handles.reserve(records.size());
        // Newest first from the statement; handed out oldest first.
        for (auto record = records.rbegin(); record != records.rend(); ++record) {
          handles.push_back(std::make_shared<HVXIncomingMessageRecord>(TBLORecordGetID(*record)));
        }
        // Reset once the records have been collected, so the statement does not stay open in the
        // middle of a read.
        TBLOSqliteStatementReset(*statement);
      },
      dataProtectionClass);
  return handles;
}

void HVXIncomingMessageRecordDeleteMessageForGUID(const std::optional<std::string>& guid, uint32_t dataProtectionClass) {
  QLLogDebug(kIncomingRecordLog, "HVXIncomingMessageRecordDeleteMessageForGUID %@", guid.value_or("(null)"));
  if (!guid || guid->empty()) return;
  HVXDatabasePerformLockedSectionForQueryForReading(
      std::string(kSelectColumns) + "WHERE guid = ? ORDER BY ROWID ASC;",
      [&](TBLORecordStore& store, TBLOSqliteDatabase&, TBLOSqliteStatement& statement) {
        TBLOSqliteBindText(statement, guid);
        for (const TBLORecordRef& record : TBLORecordStoreProcessStatement(store, HVXIncomingMessageRecordClass(), statement)) {
          TBLORecordStoreRemoveRecord(store, record);
        }
        TBLORecordSaveStore(store);
        TBLORecordStoreInvalidateCachesWithStore(store);
      },
      dataProtectionClass);
}

void HVXIncomingMessageRecordDeleteMessageForGUIDOnTopic(const std::string& guid, const std::string& topic,
                                                         uint32_t dataProtectionClass) {
  QLLogDebug(kIncomingRecordLog, "HVXIncomingMessageRecordDeleteMessageForGUIDOnTopic %@ %@", guid, topic);
  if (guid.empty() || topic.empty()) return;
  HVXDatabasePerformLockedSectionForQueryForReading(
      std::string(kSelectColumns) + "WHERE guid = ? AND topic = ? ORDER BY ROWID ASC;",
      [&](TBLORecordStore& store, TBLOSqliteDatabase&, TBLOSqliteStatement& statement) {
        TBLOSqliteBindText(statement, guid);
        TBLOSqliteBindText(statement, topic);
        for (const TBLORecordRef& record : TBLORecordStoreProcessStatement(store, HVXIncomingMessageRecordClass(), statement)) {
          TBLORecordStoreRemoveRecord(store, record);
        }
        TBLORecordSaveStore(store);
        TBLORecordStoreInvalidateCachesWithStore(store);
      },
      dataProtectionClass);
}

// Reads the handle alone and does not touch the database. Null gives 0, whereas a handle that
// names no row gives -1, so callers have two values to tell from a real ID.
int64_t HVXIncomingMessageRecordGetRecordID(const HVXIncomingMessageRecordRef& handle) {
  if (!handle) {
    hvx::logDefault(kRecordDatabaseLog, "Attempted to get record identifier for NULL message record: %@",
                    std::string("(null)"));
    return 0;
  }
  return handle->recordID;
}

// The callback fills the local variable, which therefore stays none when no record could be read.
// A row without a GUID looks the same to the caller.
std::optional<std::string> HVXIncomingMessageRecordCopyGUID(const HVXIncomingMessageRecordRef& handle,
                                                            uint32_t dataProtectionClass) {
  std::optional<std::string> guid;
  hvx::store::readThroughHandle(handle, HVXIncomingMessageRecordClass(), "CFStringRef HVXIncomingMessageRecordCopyGUID(CFAllocatorRef, HVXIncomingMessageRecordRef, HVXDataProtectionClass)",
                    false, dataProtectionClass,
                    [&](const TBLORecordRef& record) { guid = TBLORecordCopyStringProperty(record, kHVXIncomingGUID); });
  return guid;
}

std::optional<std::string> HVXIncomingMessageRecordCopyGUIDUnlocked(const HVXIncomingMessageRecordRef& handle,
                                                                    uint32_t dataProtectionClass) {
  std::optional<std::string> guid;
  // The true passed here, where the other getters pass false, is what sets this variant apart; the
  // column read is the same.
  hvx::store::readThroughHandle(handle, HVXIncomingMessageRecordClass(), "CFStringRef HVXIncomingMessageRecordCopyGUIDUnlocked(CFAllocatorRef, HVXIncomingMessageRecordRef, HVXDataProtectionClass)",
                    true, dataProtectionClass,
                    [&](const TBLORecordRef& record) { guid = TBLORecordCopyStringProperty(record, kHVXIncomingGUID); });
  return guid;
}

std::optional<std::string> HVXIncomingMessageRecordCopyTopic(const HVXIncomingMessageRecordRef& handle,
                                                             uint32_t dataProtectionClass) {
  std::optional<std::string> topic;
  hvx::store::readThroughHandle(handle, HVXIncomingMessageRecordClass(), "CFStringRef HVXIncomingMessageRecordCopyTopic(CFAllocatorRef, HVXIncomingMessageRecordRef, HVXDataProtectionClass)",
                    false, dataProtectionClass,
                    [&](const TBLORecordRef& record) { topic = TBLORecordCopyStringProperty(record, kHVXIncomingTopic); });
  return topic;
}

std::optional<std::string> HVXIncomingMessageRecordCopyFromID(const HVXIncomingMessageRecordRef& handle,
                                                              uint32_t dataProtectionClass) {
  std::optional<std::string> from;
  // A stored empty sender comes back as an empty string, so a caller looking for "no sender" has
  // to check for that as well as for none.
  hvx::store::readThroughHandle(handle, HVXIncomingMessageRecordClass(), "CFStringRef HVXIncomingMessageRecordCopyFromID(CFAllocatorRef, HVXIncomingMessageRecordRef, HVXDataProtectionClass)",
                    false, dataProtectionClass,
                    [&](const TBLORecordRef& record) { from = TBLORecordCopyStringProperty(record, kHVXIncomingFromID); });
  return from;
}

int64_t HVXIncomingMessageRecordGetDate(const HVXIncomingMessageRecordRef& handle, uint32_t dataProtectionClass) {
  // The starting 0 is what the caller gets when the row cannot be read, so it cannot be told from
  // a stored date of 0.
  int64_t date = 0;
  hvx::store::readThroughHandle(handle, HVXIncomingMessageRecordClass(), "int64_t HVXIncomingMessageRecordGetDate(HVXIncomingMessageRecordRef, HVXDataProtectionClass)",
                    false, dataProtectionClass,
                    [&](const TBLORecordRef& record) { date = TBLORecordGetProperty(record, kHVXIncomingDate); });
  return date;
}

// Reads the row once and takes all its values from that record, where separate getters would go
// through the handle once per column and could see changes made in between. The result is none if
// the record was not read.
std::optional<HVXIncomingMessageRecordBulk> HVXIncomingMessageRecordBulkCopy(const HVXIncomingMessageRecordRef& handle,
                                                                            uint32_t dataProtectionClass) {
  std::optional<HVXIncomingMessageRecordBulk> bulk;
  hvx::store::readThroughHandle(handle, HVXIncomingMessageRecordClass(), "void HVXIncomingMessageRecordBulkCopy(HVXIncomingMessageRecordRef, ...)", false,
                    dataProtectionClass, [&](const TBLORecordRef& record) {
                      bulk = HVXIncomingMessageRecordBulk{TBLORecordGetID(record), valuesOfRecord(record)};
                    });
  return bulk;
}
