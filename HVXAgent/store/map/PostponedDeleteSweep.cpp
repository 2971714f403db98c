// The postponed-delete sweep: deletes that could not be done when asked wait in the class D
// database's outgoing_messages_to_delete; each class's entries go to its store, and the rows of
// every class whose store took them are cleared.
#include <sqlite3.h>

#include <map>
#include <set>

#include "HVXAgent/store/database/HVXDatabase.h"
#include "HVXAgent/store/map/HVXDMessageStoreMap.h"
#include "platform/foundation/HVXDataProtectionClass.h"
#include "platform/log/QLLog.h"

namespace hvx::store {

namespace {

constexpr hvx::LogHandle kStoreLog = OSLogHandleForHVXCategory("HVXDMessageStore");

struct PostponedRows {
  // Counts the rows skipped below too, so it can be above zero while byClass is empty.
  size_t count = 0;
  // The upper bound for clearing: rows added after the read get a higher ROWID and are kept.
  int64_t highestRowid = -1;
  std::map<uint32_t, std::vector<HVXMessageToDelete>> byClass;
};

PostponedRows readPostponedRows() {
  PostponedRows rows;
  // The block fills the local rows by reference, so it has to finish before this function returns.
  HVXDatabasePerformBlock(
      [&rows] {
        HVXDatabasePerformLockedSectionForQueryForReading(
            "SELECT ROWID, data_protection_class, guid, alternate_guid FROM outgoing_messages_to_delete;",
            [&](TBLORecordStore&, TBLOSqliteDatabase&, TBLOSqliteStatement& statement) {
              while (TBLOSqliteStep(statement)) {
                ++rows.count;
                const int64_t rowid = statement.integer64Column(0);
                if (rowid > rows.highestRowid) rows.highestRowid = rowid;
                const int64_t dataProtectionClass = statement.integer64Column(1);
                std::optional<std::string> guid = statement.stringColumn(2);
                // The range is checked on the 64-bit value, before the cast: 4294967297 would
                // otherwise be cut to 1 and pass as a valid class. A skipped row is not handed to
                // a store.
                if (!guid || dataProtectionClass < 0 || dataProtectionClass > kHVXDataProtectionClassD) continue;
                rows.byClass[static_cast<uint32_t>(dataProtectionClass)].push_back(
                    {static_cast<uint32_t>(dataProtectionClass), *guid, statement.stringColumn(3)});
              }
            },
            kHVXDataProtectionClassD);
      },
      true, kHVXDataProtectionClassD);
  return rows;
}

// Deletes by class and ROWID bound rather than by GUID, so a message postponed again during the
// sweep keeps its new row although the GUID is the same.
void clearPostponedRows(uint32_t dataProtectionClass, int64_t highestRowid) {
  HVXDatabasePerformBlock(
      [dataProtectionClass, highestRowid] {
        HVXDatabasePerformLockedSectionForQueryForWriting(
            "DELETE FROM outgoing_messages_to_delete WHERE data_protection_class = ? AND ROWID <= ?;",
            [&](TBLORecordStore&, TBLOSqliteDatabase&, TBLOSqliteStatement& statement) {
              // The binds follow the order of the question marks: the class first, then the ROWID
              // bound.
              TBLOSqliteBindInt64(statement, dataProtectionClass);
              TBLOSqliteBindInt64(statement, highestRowid);
              // A failure is only logged. The rows then stay, and the next sweep hands the same
              // deletes to the store again.
              if (TBLOSqliteStatementPerform(statement) != SQLITE_DONE) {
                QLWarn(kStoreLog, "Could not clear postponed messages of %@",
                       HVXDataProtectionClassStringFromDataProtectionClass(dataProtectionClass));
              }
            },
            kHVXDataProtectionClassD);
      },
      true, kHVXDataProtectionClassD);
}

}  // namespace

// Reads all rows once, passes each class's entries to its store, then clears by class. With rows 4
// (class A), 7 (class C) and 9 (class A) and no class A store, only C is cleared, up to ROWID 9;
// rows 4 and 9 wait for a later sweep, and a C delete that failed again as row 10 survives.
void HVXDMessageStoreMap::deletePostponedMessages() {
  PostponedRows rows = readPostponedRows();
  if (rows.count == 0) return;
  std::set<uint32_t> handedOut;
  for (const std::shared_ptr<HVXDMessageStore>& store : concreteStores()) {
    const uint32_t dataProtectionClass = store->dataProtectionClass();
    auto entries = rows.byClass.find(dataProtectionClass);
    // Such a class is not added to handedOut, since there was nothing to hand to its store.
    if (entries == rows.byClass.end()) continue;
    // Waited for, so that a delete failing again is postponed anew (a higher ROWID) before its
    // old row is cleared.
    store->deletePostponedMessages(entries->second, true);
    handedOut.insert(dataProtectionClass);
  }
  // No store took anything, for instance because the rows belong to classes whose stores do not
  // exist yet; the rows stay.
  if (handedOut.empty()) return;
  QLLog(kStoreLog, "Clearing postponed messages");
  for (uint32_t dataProtectionClass : handedOut) clearPostponedRows(dataProtectionClass, rows.highestRowid);
}

}  // namespace hvx::store
