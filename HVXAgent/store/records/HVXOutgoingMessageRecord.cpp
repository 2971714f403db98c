#include "HVXAgent/store/records/HVXOutgoingMessageRecord.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <variant>

#include "HVXAgent/store/database/HVXDatabase.h"
#include "HVXAgent/store/database/HVXMessageRecordClasses.h"
#include "HVXAgent/store/records/RecordHandleReads.h"
#include "platform/foundation/HVXDataProtectionClass.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"

namespace {

using Values = HVXOutgoingMessageRecordValues;
using Member = std::variant<std::optional<std::string> Values::*, std::optional<HVXBytes> Values::*, bool Values::*,
                            int64_t Values::*>;

// The members of the values in column order.
constexpr std::array<Member, kHVXOutgoingColumnCount> kMembers = {{
    &Values::guid,
    &Values::alternateGUID,
    &Values::accountGUID,
    &Values::fromIdentifier,
    &Values::messageData,
    &Values::data,
    &Values::protobufData,
    &Values::destinations,
    &Values::dataToEncrypt,
    &Values::encryptPayload,
    &Values::compressPayload,
    &Values::useTopLevelDict,
    &Values::wantsResponse,
    &Values::expirationDate,
    &Values::command,
    &Values::wantsDeliveryStatus,
    &Values::deliveryStatusContext,
    &Values::messageUUID,
    &Values::priority,
    &Values::date,
    &Values::isSent,
    &Values::identifier,
    &Values::forcedLocal,
    &Values::peerResponseIdentifier,
    &Values::expectsPeerResponse,
    &Values::wantsAppAck,
    &Values::nonWaking,
    &Values::fireAndForget,
    &Values::storedSize,
    &Values::cadenzIdentifiers,
    &Values::bypassCadenz,
    &Values::queueOneIdentifier,
    &Values::enforceRemoteTimeout,
    &Values::mainAccountGUID,
    &Values::pendingDelete,
    &Values::localDestinationDeviceUUID,
    &Values::enqueuedDate,
    &Values::messageType,
    &Values::skipSelf,
}};

constexpr hvx::LogHandle kDatabaseLog = OSLogHandleForHVXCategory("Database");
constexpr hvx::LogHandle kRecordDatabaseLog = OSLogHandleForHVXCategory("HVXDDatabase");
constexpr hvx::LogHandle kOutgoingRecordLog = OSLogHandleForHVXCategory("HVXOutgoingMessageRecord");

// Builds the comma-separated column list in the order of the record class's properties, with ROWID
// in front. Without payloads, the four payload columns become "NULL AS name" instead of being
// dropped, so each column keeps its position and name and a row can still be read by property
// index. For properties a, data, b the lean list is "ROWID, a, NULL AS data, b ".
std::string columnList(bool includePayloads) {
  std::string list = "ROWID, ";
  const TBLORecordClass& recordClass = HVXOutgoingMessageRecordClass();
  for (size_t i = 0; i < recordClass.properties.size(); ++i) {
    const std::string name = recordClass.properties[i].name;
    const bool payload = i == kHVXOutgoingMessageData || i == kHVXOutgoingData || i == kHVXOutgoingProtobufData ||
                         i == kHVXOutgoingDataToEncrypt;
    list += !includePayloads && payload ? "NULL AS " + name : name;
    // The last name is followed by a space rather than a comma, so "FROM" can be appended
    // directly.
    list += i + 1 < recordClass.properties.size() ? ", " : " ";
  }
  return list;
}

// The select of every row of `whereClause`, removed and saved: whether the save stored it.
bool removeRows(const std::string& whereClause, const std::vector<std::optional<std::string>>& parameters,
                uint32_t dataProtectionClass) {
  // Stays false when the locked section never runs the callback, so the caller sees that case as a
  // failed delete.
  bool saved = false;
  // Only the select is a statement here; the removal goes through the record store and takes
  // effect with its save.
  HVXDatabasePerformLockedSectionForQueryForReading(
      HVXOutgoingMessageRecordFullSelect() + whereClause,
      [&](TBLORecordStore& store, TBLOSqliteDatabase&, TBLOSqliteStatement& statement) {
        // The bind calls take no index, so the parameters must be listed in the order of the
        // placeholders in the where clause.
        for (const std::optional<std::string>& parameter : parameters) TBLOSqliteBindText(statement, parameter);
        for (const TBLORecordRef& record : TBLORecordStoreProcessStatement(store, HVXOutgoingMessageRecordClass(), statement)) {
          TBLORecordStoreRemoveRecord(store, record);
        }
        // The save runs even when no row matched. The result therefore tells whether the save
        // succeeded, not whether a row existed.
        saved = TBLORecordSaveStore(store);
        // Runs whether or not the save succeeded.
        TBLORecordStoreInvalidateCachesWithStore(store);
      },
      dataProtectionClass);
  return saved;
}

// Notes a delete that could not be saved, so that HVXOutgoingMessageRecordDeletePostponedMessages
// can repeat it. The note goes into the class D database whatever class the message belongs to;
// the message's own class is kept in the data_protection_class column, which the later pass uses
// to pick its entries.
void postponeDelete(const std::string& guid, const std::optional<std::string>& alternateGUID,
                    uint32_t dataProtectionClass) {
  // The block captures copies, so it does not depend on the caller's strings still being alive
  // when it runs.
  HVXDatabasePerformBlock(
      [guid, alternateGUID, dataProtectionClass] {
        QLLog(kOutgoingRecordLog, "Could not delete outgoing message from database. Postponing delete. Guid: %@  AlternateGuid: %@",
              guid, alternateGUID.value_or("(null)"));
        HVXDatabaseEnsureSetup(kHVXDataProtectionClassD);
        // Constant fragments only; every value is bound.
        const std::string text = std::string("INSERT OR IGNORE INTO outgoing_messages_to_delete (data_protection_class, guid") +
                                 (alternateGUID ? ", alternate_guid) VALUES (?, ?, ?)" : ") VALUES (?, ?)") + ";";
        // Starts as an error so that a section which never runs the callback is also reported
        // below as a failed postpone.
        int result = SQLITE_ERROR;
        HVXDatabasePerformLockedSectionForQueryForWriting(
            text,
            [&](TBLORecordStore&, TBLOSqliteDatabase&, TBLOSqliteStatement& statement) {
              // Binding follows the column order of the text above: class, GUID, then the
              // alternate GUID only when its third placeholder was added. Binding it
              // unconditionally would give two placeholders three values.
              TBLOSqliteBindInt(statement, static_cast<int32_t>(dataProtectionClass));
              TBLOSqliteBindText(statement, guid);
              if (alternateGUID) TBLOSqliteBindText(statement, alternateGUID);
              result = TBLOSqliteStatementPerform(statement);
            },
            kHVXDataProtectionClassD);
        // With INSERT OR IGNORE, a row skipped because of a uniqueness conflict still ends in
        // SQLITE_DONE, so postponing the same delete twice would not count as a failure.
        if (result != SQLITE_DONE) QLWarn(kOutgoingRecordLog, "Could not postpone delete.");
      },
      false, kHVXDataProtectionClassD);
}

// Runs one writing statement in the locked section of the class's database. `bind` must supply the
// values in placeholder order before the statement is performed. Callers get neither a result code
// nor a count of changed rows.
void runUpdate(const std::string& text, const std::function<void(TBLOSqliteStatement&)>& bind,
               uint32_t dataProtectionClass) {
  HVXDatabasePerformLockedSectionForQueryForWriting(
      text,
      [&](TBLORecordStore&, TBLOSqliteDatabase&, TBLOSqliteStatement& statement) {
        bind(statement);
        TBLOSqliteStatementPerform(statement);
      },
      dataProtectionClass);
}

}  // namespace

// Resets only the number held by the handle; the row stays in the database.
HVXOutgoingMessageRecord::~HVXOutgoingMessageRecord() {
  std::lock_guard<TBLOSpinLock> held(lock);
  recordID = -1;
}

// Handles are equal when they name the same row, even if they were created separately: two handles
// for row 7 are equal. Two null handles are equal, and a null handle never equals a real one.
bool HVXOutgoingMessageRecordEqual(const HVXOutgoingMessageRecordRef& a, const HVXOutgoingMessageRecordRef& b) {
  if (!a || !b) return a == b;
  return a->recordID == b->recordID;
}

// Built from the row ID alone so that it agrees with HVXOutgoingMessageRecordEqual: equal handles
// must hash alike. A null handle hashes to 0.
size_t HVXOutgoingMessageRecordHash(const HVXOutgoingMessageRecordRef& handle) {
  return handle ? static_cast<size_t>(handle->recordID) : 0;
}

std::string HVXOutgoingMessageRecordCopyDescription(const HVXOutgoingMessageRecordRef& handle) {
  if (!handle) return "(null)";
  std::lock_guard<TBLOSpinLock> held(handle->lock);
  // Large enough for 64-bit pointers printed as 18 characters each: 26 for the opening text, 18,
  // 2, 18 and 4 make 68, plus the terminator. snprintf would cut off anything longer.
  char text[96];
  std::snprintf(text, sizeof text, "<HVXOutgoingMessageRecord %p [%p]>{}", static_cast<const void*>(handle.get()),
                static_cast<const void*>(nullptr));
  return text;
}

const std::string& HVXOutgoingMessageRecordFullColumnList() { return HVXOutgoingMessageRecordColumnList(true); }

// Both lists are built once, on the first call, and live until the program ends, so the returned
// reference can be kept. A change to the record class's properties after that call would not show
// up in them.
const std::string& HVXOutgoingMessageRecordColumnList(bool includePayloads) {
  static const std::string full = columnList(true);
  static const std::string lean = columnList(false);
  return includePayloads ? full : lean;
}

const std::string& HVXOutgoingMessageRecordFullSelect() { return HVXOutgoingMessageRecordSelect(true); }

// The text ends in a space so that callers can append a clause such as "WHERE guid = ?" directly.
const std::string& HVXOutgoingMessageRecordSelect(bool includePayloads) {
  static const std::string full = "SELECT " + HVXOutgoingMessageRecordColumnList(true) + "FROM outgoing_message ";
  static const std::string lean = "SELECT " + HVXOutgoingMessageRecordColumnList(false) + "FROM outgoing_message ";
  return includePayloads ? full : lean;
}

namespace hvx::store {

// Copies the record's properties into a values struct. The index i selects both the entry of
// kMembers and the property of the record, so the two orders must match exactly: a member listed
// in the wrong place would silently receive another column's value, or be read as the wrong type.
HVXOutgoingMessageRecordValues outgoingValuesOfRecord(const TBLORecordRef& record) {
  Values values;
  for (size_t i = 0; i < kMembers.size(); ++i) {
    std::visit(
        [&](auto member) {
          using Field = std::remove_reference_t<decltype(values.*member)>;
          // The type of the member decides which getter is compiled in. Whatever is not text,
          // bytes or bool falls to the last branch, which is the int64_t case.
          if constexpr (std::is_same_v<Field, std::optional<std::string>>) {
            values.*member = TBLORecordCopyStringProperty(record, i);
          } else if constexpr (std::is_same_v<Field, std::optional<HVXBytes>>) {
            values.*member = TBLORecordCopyDataProperty(record, i);
          } else if constexpr (std::is_same_v<Field, bool>) {
            // Flags are stored as integers; any value other than 0 reads as true.
            values.*member = TBLORecordGetProperty(record, i) != 0;
          } else {
            values.*member = TBLORecordGetProperty(record, i);
          }
        },
        kMembers[i]);
  }
  return values;
}

// The reverse of outgoingValuesOfRecord, using the same index for member and property. The record
// exists only in memory until it is added to the store and saved. Null when the record cannot be
// created.
TBLORecordRef outgoingRecordOfValues(const HVXOutgoingMessageRecordValues& values) {
  TBLORecordRef record = TBLORecordCreate(HVXOutgoingMessageRecordClass());
  if (!record) return nullptr;
  // Asked once before the loop, so the per-property debug lines cost only a bool test when debug
  // logging is off.
  const bool logColumns = QLWillLog(kRecordDatabaseLog, hvx::LogLevel::Debug);
  for (size_t i = 0; i < kMembers.size(); ++i) {
    if (logColumns) hvx::logDebug(kRecordDatabaseLog, "Setting HVXOutgoingMessage property %d of %d", i, kMembers.size() - 1);
    std::visit(
        [&](auto member) {
          using Field = std::remove_cvref_t<decltype(values.*member)>;
          // `values` is const here, so decltype yields a const reference. Both const and the
          // reference have to be stripped, or the comparison with bool would never match and flags
          // would take the general branch.
          if constexpr (std::is_same_v<Field, bool>) {
            TBLORecordSetProperty(record, i, int64_t{values.*member ? 1 : 0});
          } else {
            TBLORecordSetProperty(record, i, values.*member);
          }
        },
        kMembers[i]);
  }
  return record;
}

// Wraps the number without looking it up, so the handle says nothing about whether such a row
// exists.
HVXOutgoingMessageRecordRef makeOutgoingHandle(int64_t recordID) {
  return std::make_shared<HVXOutgoingMessageRecord>(recordID);
}

}  // namespace hvx::store

namespace hvx {

HVXOutgoingMessageRecordRef _HVXOutgoingMessageRecordCreate(const HVXOutgoingMessageRecordValues& values,
                                                            uint32_t dataProtectionClass) {
  auto handle = std::make_shared<HVXOutgoingMessageRecord>();
  QLLogDebug(kDatabaseLog, "_HVXOutgoingMessageRecordCreate()");
  HVXDatabaseEnsureSetup(dataProtectionClass);
  TBLORecordRef record = hvx::store::outgoingRecordOfValues(values);
  if (!record) return nullptr;
  if (!HVXOutgoingMessageRecordAddMessageRecord(record, dataProtectionClass)) return nullptr;
  handle->recordID = TBLORecordGetID(record);
  hvx::logDebug(kRecordDatabaseLog, "New message record [%@] has ID [%lld].", HVXOutgoingMessageRecordCopyDescription(handle),
                handle->recordID);
  return handle;
}

}  // namespace hvx

bool HVXOutgoingMessageRecordAddMessageRecord(const TBLORecordRef& record, uint32_t dataProtectionClass) {
  return hvx::store::addAndSaveRecord(
      record, dataProtectionClass,
      "Done with HVXOutgoingMessageRecordAddMessageRecord, lets update Findlume with this message record.");
}

HVXOutgoingMessageRecordRef HVXOutgoingMessageRecordCreateWithRecordID(int64_t recordID, uint32_t dataProtectionClass) {
  return hvx::store::handleForRecordID<HVXOutgoingMessageRecord>(HVXOutgoingMessageRecordClass(), recordID, dataProtectionClass);
}

// Makes the same call as HVXOutgoingMessageRecordCreateWithRecordID, with the same arguments.
HVXOutgoingMessageRecordRef HVXOutgoingMessageRecordCreateWithRecordIDUnlocked(int64_t recordID,
                                                                               uint32_t dataProtectionClass) {
  return hvx::store::handleForRecordID<HVXOutgoingMessageRecord>(HVXOutgoingMessageRecordClass(), recordID, dataProtectionClass);
}

// A null handle is logged and gives 0, so callers should treat 0 as "no row" rather than use it as
// an ID.
int64_t HVXOutgoingMessageRecordGetRecordID(const HVXOutgoingMessageRecordRef& handle) {
  if (!handle) {
    hvx::logDefault(kRecordDatabaseLog, "Attempted to get record identifier for NULL message record: %@",
                    std::string("(null)"));
    return 0;
  }
  return handle->recordID;
}

// The same rule as for handles, but for a store record: null is logged and gives 0.
int64_t HVXOutgoingMessageRecordGetRecordIDOfRecord(const TBLORecordRef& record) {
  if (!record) {
    hvx::logDefault(kRecordDatabaseLog, "Attempted to get record identifier for NULL record: %@", std::string("(null)"));
    return 0;
  }
  return TBLORecordGetID(record);
}

// The callback copies the text out while the record is at hand. `guid` stays empty when the
// callback is not run, so the caller cannot tell that apart from a row without a GUID.
std::optional<std::string> HVXOutgoingMessageRecordCopyGUID(const HVXOutgoingMessageRecordRef& handle,
                                                            uint32_t dataProtectionClass) {
  std::optional<std::string> guid;
  hvx::store::readThroughHandle(handle, HVXOutgoingMessageRecordClass(), "CFStringRef HVXOutgoingMessageRecordCopyGUID(CFAllocatorRef, HVXOutgoingMessageRecordRef, HVXDataProtectionClass)",
                    false, dataProtectionClass,
                    [&](const TBLORecordRef& record) { guid = TBLORecordCopyStringProperty(record, kHVXOutgoingGUID); });
  return guid;
}

// Differs from HVXOutgoingMessageRecordCopyGUID only in the flag passed as true to
// readThroughHandle, and in the name passed along.
std::optional<std::string> HVXOutgoingMessageRecordCopyGUIDUnlocked(const HVXOutgoingMessageRecordRef& handle,
                                                                    uint32_t dataProtectionClass) {
  std::optional<std::string> guid;
  hvx::store::readThroughHandle(handle, HVXOutgoingMessageRecordClass(), "CFStringRef HVXOutgoingMessageRecordCopyGUIDUnlocked(CFAllocatorRef, HVXOutgoingMessageRecordRef, HVXDataProtectionClass)",
                    true, dataProtectionClass,
                    [&](const TBLORecordRef& record) { guid = TBLORecordCopyStringProperty(record, kHVXOutgoingGUID); });
  return guid;
}

std::optional<std::string> HVXOutgoingMessageRecordCopyAccountGUID(const HVXOutgoingMessageRecordRef& handle,
                                                                   uint32_t dataProtectionClass) {
  std::optional<std::string> account;
  hvx::store::readThroughHandle(handle, HVXOutgoingMessageRecordClass(), "CFStringRef HVXOutgoingMessageRecordCopyAccountGUID(CFAllocatorRef, HVXOutgoingMessageRecordRef, HVXDataProtectionClass)",
                    false, dataProtectionClass, [&](const TBLORecordRef& record) {
                      account = TBLORecordCopyStringProperty(record, kHVXOutgoingAccountGUID);
                    });
  return account;
}

// Gives 0 when the callback is not run, which looks the same as a stored date of 0.
int64_t HVXOutgoingMessageRecordGetDate(const HVXOutgoingMessageRecordRef& handle, uint32_t dataProtectionClass) {
  int64_t date = 0;
  hvx::store::readThroughHandle(handle, HVXOutgoingMessageRecordClass(), "int64_t HVXOutgoingMessageRecordGetDate(HVXOutgoingMessageRecordRef, HVXDataProtectionClass)",
                    false, dataProtectionClass,
                    [&](const TBLORecordRef& record) { date = TBLORecordGetProperty(record, kHVXOutgoingDate); });
  return date;
}

// Takes the row ID and all the column values in a single read through the handle, so they come
// from the same record, where separate getters would each do their own read. None when the
// callback is not run.
std::optional<HVXOutgoingMessageRecordBulk> HVXOutgoingMessageRecordBulkCopy(const HVXOutgoingMessageRecordRef& handle,
                                                                            uint32_t dataProtectionClass) {
  std::optional<HVXOutgoingMessageRecordBulk> bulk;
  hvx::store::readThroughHandle(handle, HVXOutgoingMessageRecordClass(), "void HVXOutgoingMessageRecordBulkCopy(HVXOutgoingMessageRecordRef, ...)", false,
                    dataProtectionClass, [&](const TBLORecordRef& record) {
                      bulk = HVXOutgoingMessageRecordBulk{TBLORecordGetID(record), hvx::store::outgoingValuesOfRecord(record)};
                    });
  return bulk;
}

// Works in both directions and on each row with the GUID, including rows pending deletion, because
// the statement checks nothing else.
void HVXOutgoingMessageRecordSetSentForGUID(const std::optional<std::string>& guid, bool sent,
                                            uint32_t dataProtectionClass) {
  runUpdate("UPDATE outgoing_message SET is_sent = ? WHERE guid = ?",
            [&](TBLOSqliteStatement& statement) {
              TBLOSqliteBindInt(statement, sent ? 1 : 0);
              TBLOSqliteBindText(statement, guid);
            },
            dataProtectionClass);
}

// There is no WHERE clause, so the flag is cleared on all rows of the class's database, rows
// pending deletion included. Nothing has to be bound.
void HVXOutgoingMessageRecordMarkAllUnsent(uint32_t dataProtectionClass) {
  runUpdate("UPDATE outgoing_message SET is_sent = 0", [](TBLOSqliteStatement&) {}, dataProtectionClass);
}

// Moves the accounts' waiting messages to another device. Rows already sent or pending deletion
// keep the device they had.
void HVXOutgoingMessageRecordUpdateLocalDestinationDeviceOnAccountsWithUUIDs(
    const std::vector<std::string>& accountGUIDs, const std::optional<std::string>& deviceUUID,
    uint32_t dataProtectionClass) {
  if (accountGUIDs.empty()) {
    QLWarn("NULL accountGUIDs passed to %s",
           "void HVXOutgoingMessageRecordUpdateLocalDestinationDeviceOnAccountsWithUUIDs(CFArrayRef, CFStringRef, HVXDataProtectionClass)");
  }
  runUpdate("UPDATE outgoing_message SET local_destination_device_uuid = ? WHERE is_sent = 0 AND pending_delete = 0 AND account_guid " +
                TBLOGenerateInClauseForCount(accountGUIDs.size()),
            [&](TBLOSqliteStatement& statement) {
              // The device comes first because its placeholder stands in SET, before the IN list.
              // With two accounts there are three placeholders: the device, then the two GUIDs.
              // The clause is generated from the same list that is bound, which keeps the counts
              // equal.
              TBLOSqliteBindText(statement, deviceUUID);
              TBLOSqliteBindTextsFromArray(statement, accountGUIDs);
            },
            dataProtectionClass);
}

// Marks the rows instead of removing them. Marked rows no longer count as unsent and are found by
// the pending-delete selection. The statement does not look at is_sent, so sent rows for the
// device are marked as well.
void HVXOutgoingMessageRecordUpdatePendingDeleteOnAccountsWithDeviceUUID(const std::vector<std::string>& accountGUIDs,
                                                                        const std::optional<std::string>& deviceUUID,
                                                                        uint32_t dataProtectionClass) {
  if (accountGUIDs.empty()) {
    QLWarn("NULL accountGUIDs passed to %s",
           "void HVXOutgoingMessageRecordUpdatePendingDeleteOnAccountsWithDeviceUUID(CFArrayRef, CFStringRef, HVXDataProtectionClass)");
  }
  runUpdate("UPDATE outgoing_message SET pending_delete = 1 WHERE local_destination_device_uuid = ? AND account_guid " +
                TBLOGenerateInClauseForCount(accountGUIDs.size()),
            [&](TBLOSqliteStatement& statement) {
              // Device first, then the accounts, matching the order of the placeholders.
              TBLOSqliteBindText(statement, deviceUUID);
              TBLOSqliteBindTextsFromArray(statement, accountGUIDs);
            },
            dataProtectionClass);
}

void HVXOutgoingMessageRecordDeleteMessage(const std::optional<std::string>& guid,
                                           const std::optional<std::string>& alternateGUID,
                                           uint32_t dataProtectionClass) {
  QLLogDebug(kOutgoingRecordLog, "HVXOutgoingMessageRecordDeleteMessage %@ alternateGUID %@", guid.value_or("(null)"),
        alternateGUID.value_or("(null)"));
  if (!guid || guid->empty()) return;
  const bool deleted =
      alternateGUID ? removeRows("WHERE guid = ? AND alternate_guid = ? ORDER BY ROWID ASC;", {guid, alternateGUID},
                                 dataProtectionClass)
                    : removeRows("WHERE guid = ? ORDER BY ROWID ASC;", {guid}, dataProtectionClass);
  if (!deleted) postponeDelete(*guid, alternateGUID, dataProtectionClass);
}

// Removes the rows with the GUID only where they belong to one of the accounts. The accounts are
// compared in code, row by row, rather than in the select, because the method also has to notice
// rows of other accounts that share the GUID.
bool HVXOutgoingMessageRecordDeleteMessageOnAccounts(const std::string& guid,
                                                     const std::optional<std::string>& alternateGUID,
                                                     const std::vector<std::string>& accountGUIDs,
                                                     uint32_t dataProtectionClass) {
  QLLog(kOutgoingRecordLog, "HVXOutgoingMessageRecordDeleteMessageOnAccounts %@ alternateGUID %@", guid,
        alternateGUID.value_or("(null)"));
  if (guid.empty() || accountGUIDs.empty()) return false;
  // A row without an account GUID is never listed.
  auto isListed = [&](const std::optional<std::string>& accountGUID) {
    return accountGUID && std::find(accountGUIDs.begin(), accountGUIDs.end(), *accountGUID) != accountGUIDs.end();
  };
  // The three flags carry the outcome out of the callback; all stay false when it is not run.
  bool removed = false;
  bool saved = false;
  bool othersKept = false;
  HVXDatabasePerformLockedSectionForQueryForReading(
      HVXOutgoingMessageRecordFullSelect() +
          (alternateGUID ? "WHERE guid = ? AND alternate_guid = ? ORDER BY ROWID ASC;" : "WHERE guid = ? ORDER BY ROWID ASC;"),
      [&](TBLORecordStore& store, TBLOSqliteDatabase&, TBLOSqliteStatement& statement) {
        TBLOSqliteBindText(statement, guid);
        if (alternateGUID) TBLOSqliteBindText(statement, alternateGUID);
        for (const TBLORecordRef& record : TBLORecordStoreProcessStatement(store, HVXOutgoingMessageRecordClass(), statement)) {
          const HVXOutgoingMessageRecordValues values = hvx::store::outgoingValuesOfRecord(record);
          // Either the row's own account or its main account is enough to allow the delete.
          if (isListed(values.accountGUID) || isListed(values.mainAccountGUID)) {
            TBLORecordStoreRemoveRecord(store, record);
            removed = true;
          } else {
            othersKept = true;
          }
        }
        // Saved only when something was removed; otherwise `saved` stays false, which the check on
        // `removed` below keeps from being taken for a failed save.
        if (removed) saved = TBLORecordSaveStore(store);
        TBLORecordStoreInvalidateCachesWithStore(store);
      },
      dataProtectionClass);
  if (othersKept) {
    QLWarn(kOutgoingRecordLog, "Not deleting outgoing message %@ of another account", guid);
  }
  // A postponed delete names no account: only postpone when no other account's row shares the GUID.
  if (removed && !saved && !othersKept) postponeDelete(guid, alternateGUID, dataProtectionClass);
  // True only when at least one row matched and none belonged to another account. With two rows
  // sharing the GUID, one listed and one not, the listed row is removed but the result is false.
  // The outcome of the save is not part of the result.
  return removed && !othersKept;
}

// A failed save is not postponed here: the postponed entries are keyed by GUID and have no column
// for this identifier.
void HVXOutgoingMessageRecordDeleteMessageWithQueueOneIdentifier(const std::optional<std::string>& identifier,
                                                                 uint32_t dataProtectionClass) {
  QLLog(kOutgoingRecordLog, "HVXOutgoingMessageRecordDeleteMessageWithQueueOneIdentifier %@", identifier.value_or("(null)"));
  if (!identifier) return;
  removeRows("WHERE queue_one_identifier = ? ORDER BY ROWID ASC;", {identifier}, dataProtectionClass);
}

// Repeats the deletes noted for one protection class. An entry whose delete fails again goes back
// through postponeDelete. The list is only read here; this method does not clear the stored
// entries.
void HVXOutgoingMessageRecordDeletePostponedMessages(const std::vector<HVXMessageToDelete>& entries,
                                                     uint32_t dataProtectionClass) {
  QLLog(kOutgoingRecordLog, "Deleting postponed message GUIDs");
  for (const HVXMessageToDelete& entry : entries) {
    // The list may mix classes, and each entry is only meaningful in the database of its own
    // class.
    if (entry.dataProtectionClass != dataProtectionClass) continue;
    HVXOutgoingMessageRecordDeleteMessage(entry.guid, entry.alternateGUID, dataProtectionClass);
  }
}

// The number is kept as a property of the database itself, so each protection class's database has
// its own. The property name must stay the same as in the getter.
void HVXOutgoingMessageRecordSetInternalMigrationVersion(int32_t value, uint32_t dataProtectionClass) {
  HVXDatabasePerformLockedSectionForDatabase(
      [&](TBLORecordStore&, TBLOSqliteDatabase& database) {
        TBLOSqliteConnectionSetIntegerForProperty(&database, "InternalMigration", value);
      },
      dataProtectionClass);
}

// Gives 0 when the section does not run. Narrowing to 32 bits loses nothing for values written by
// the setter, which takes an int32_t.
int32_t HVXOutgoingMessageRecordGetInternalMigrationVersion(uint32_t dataProtectionClass) {
  int64_t value = 0;
  HVXDatabasePerformLockedSectionForDatabase(
      [&](TBLORecordStore&, TBLOSqliteDatabase& database) {
        value = TBLOSqliteConnectionIntegerForProperty(&database, "InternalMigration");
      },
      dataProtectionClass);
  return static_cast<int32_t>(value);
}
