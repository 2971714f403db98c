#pragma once

// The database wrapper's functions under their own names, over the classes of platform/tabulo.
// A null store, database or statement makes each of them do nothing and give none, false or 0.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tabulo/TBLORecord.h"
#include "platform/tabulo/TBLORecordClass.h"
#include "platform/tabulo/TBLORecordStore.h"
#include "platform/tabulo/TBLOSqliteDatabase.h"
#include "platform/tabulo/TBLOSqliteStatement.h"

using TBLORecordStoreRef = std::shared_ptr<TBLORecordStore>;
using TBLOSqliteStatementRef = std::shared_ptr<TBLOSqliteStatement>;

// ---- paths: the mobile user is the user running the daemon, its home the root directory ----
// The root directory (platform::RootDirectory::current), or none when no root is set.
std::optional<std::filesystem::path> TBLOGetMobileUserDirectory();
// The real ids of the process, not the effective ones.
uid_t TBLOGetMobileUserUID();
gid_t TBLOGetMobileUserGID();
// Makes every missing directory on the way to `file` (its parent and up), 0700. False with
// nothing more made when a part cannot be made.
bool TBLOCreateDirectoriesToPath(const std::filesystem::path& file);

// " IN (?, ?, ...) " with `count` placeholders, beginning with "IN": "IN () " for 0, which
// matches nothing. Pure.
std::string TBLOGenerateInClauseForCount(size_t count);

// ---- record stores ----
inline TBLORecordStoreRef TBLOCreateThreadedRecordStore(std::string name) {
  return TBLORecordStore::createThreaded(std::move(name));
}
inline void TBLOThreadedRecordStoreOwnsCurrentThread(const TBLORecordStoreRef& store, bool owns) {
  if (store) store->ownsCurrentThread(owns);
}
inline void TBLOThreadedRecordStoreRegisterClass(TBLORecordStore& store, const TBLORecordClass& recordClass) {
  store.registerClass(recordClass);
}
inline bool TBLOThreadedRecordStoreEnsureDatabaseSetupWithProtection(const TBLORecordStoreRef& store,
                                                                      const TBLODatabaseSetup& setup) {
  // False covers a null store as well as a false answer from the store itself.
  return store && store->ensureDatabaseSetup(setup);
}
inline void TBLOThreadedRecordStoreTeardownDatabase(const TBLORecordStoreRef& store) {
  if (store) store->teardownDatabase();
}
// Null for a null store; the result can go unchecked into the statement and property functions
// below that take a pointer.
inline TBLOSqliteDatabase* TBLORecordStoreGetDatabase(const TBLORecordStoreRef& store) {
  return store ? store->database() : nullptr;
}
inline void TBLORecordStoreAddRecord(TBLORecordStore& store, const TBLORecordRef& record) { store.addRecord(record); }
inline void TBLORecordStoreRemoveRecord(TBLORecordStore& store, const TBLORecordRef& record) {
  store.removeRecord(record);
}
inline bool TBLORecordSaveStore(TBLORecordStore& store) { return store.save(); }
inline TBLORecordRef TBLORecordStoreCopyInstanceOfClassWithUID(TBLORecordStore& store,
                                                               const TBLORecordClass& recordClass, int64_t recordID) {
  return store.copyInstanceOfClassWithUID(recordClass, recordID);
}
inline std::vector<TBLORecordRef> TBLORecordStoreProcessStatement(TBLORecordStore& store,
                                                                  const TBLORecordClass& recordClass,
                                                                  TBLOSqliteStatement& statement) {
  return store.processStatement(recordClass, statement);
}
// Static in the class, so no store is needed for the conversion.
inline int64_t TBLORecordStoreGetRowidForRecordID(int64_t recordID) { return TBLORecordStore::rowidForRecordID(recordID); }
inline void TBLORecordStoreInvalidateCachesWithStore(TBLORecordStore& store) { store.invalidateCaches(); }
// False means that the table statement failed or met an armed step fault; TBLOSqliteErrMsg gives
// the reason.
inline bool TBLORecordStoreCreateTablesForClass(TBLOSqliteDatabase& database, const TBLORecordClass& recordClass) {
  return database.createTablesForClass(recordClass);
}

// ---- work on the store's thread, and its sections ----
inline void TBLOPerformBlock(const TBLORecordStoreRef& store, std::function<void()> block, bool waitUntilDone) {
  if (store) store->performBlock(std::move(block), waitUntilDone);
}
inline void TBLOPerformBlockAfterDelay(const TBLORecordStoreRef& store, std::function<void()> block, double seconds) {
  if (store) store->performBlockAfterDelay(std::move(block), seconds);
}
inline void TBLODeferUntilNextBlock(const TBLORecordStoreRef& store, std::function<void()> work, double seconds) {
  if (store) store->deferUntilNextBlock(std::move(work), seconds);
}
inline void TBLOPerformBlockBeforeDeferredWork(const TBLORecordStoreRef& store, std::function<void()> block) {
  if (store) store->performBlockBeforeDeferredWork(std::move(block));
}

// ---- connections and statements ----
inline TBLOSqliteStatementRef TBLOSqliteDatabaseStatementForReading(TBLOSqliteDatabase* database,
                                                                    std::string_view text) {
  // Null stands for a null database as well as for a text that does not prepare.
  return database ? database->statement(text) : nullptr;
}
// The same lookup as for reading: one text asked for through both shares a kept statement, and
// while the first caller holds it the second gets its own.
inline TBLOSqliteStatementRef TBLOSqliteDatabaseStatementForWriting(TBLOSqliteDatabase* database,
                                                                    std::string_view text) {
  return database ? database->statement(text) : nullptr;
}
// The order of the bind calls alone decides which placeholder a value fills; there is no index to
// pass.
inline int TBLOSqliteBindInt64(TBLOSqliteStatement& statement, int64_t value) { return statement.bindInt64(value); }
inline int TBLOSqliteBindInt(TBLOSqliteStatement& statement, int32_t value) { return statement.bindInt(value); }
// An empty optional binds NULL and still uses up its placeholder.
inline int TBLOSqliteBindText(TBLOSqliteStatement& statement, const std::optional<std::string>& text) {
  return statement.bindText(text);
}
// Goes with TBLOGenerateInClauseForCount(texts.size()): three texts fill the three marks, and a
// value bound afterwards takes the fourth placeholder.
inline int TBLOSqliteBindTextsFromArray(TBLOSqliteStatement& statement, const std::vector<std::string>& texts) {
  return statement.bindTexts(texts);
}
// False means finished or failed alike; the statement's lastResult() tells SQLITE_DONE from an
// error.
inline bool TBLOSqliteStep(TBLOSqliteStatement& statement) { return statement.step(); }
// Reads the current row without stepping, so a step that gave true has to come first. Columns
// count from 0.
inline int64_t TBLOSqliteStatementInteger64ResultColumn(TBLOSqliteStatement& statement, int column) {
  return statement.integer64Column(column);
}
// Steps by itself, unlike the column reader above: called after a step, it reads the following
// row.
inline int64_t TBLOSqliteStatementInteger64Result(TBLOSqliteStatement& statement) { return statement.integer64Result(); }
// A NULL column gives none just as the end does, so a loop that runs until none stops at the first
// NULL.
inline std::optional<std::string> TBLOSqliteStatementCopyStringResult(TBLOSqliteStatement& statement) {
  return statement.copyStringResult();
}
// Steps as well, so calling it after the text form reads the next row and not the same one.
inline std::optional<std::vector<uint8_t>> TBLOSqliteStatementCopyDataResult(TBLOSqliteStatement& statement) {
  return statement.copyDataResult();
}
// For several columns of one row, as it steps once for all of them. The outer optional is empty
// without a row, an inner one for NULL or an index out of range.
inline std::optional<std::vector<std::optional<std::string>>> TBLOSqliteStatementCopyStringsForColumnsAtIndices(
    TBLOSqliteStatement& statement, const std::vector<int>& indices) {
  return statement.copyStringsForColumnsAtIndices(indices);
}
// Rows are passed over unread. Success is SQLITE_DONE (101) here, while the connection functions
// below give 0.
inline int TBLOSqliteStatementPerform(TBLOSqliteStatement& statement) { return statement.perform(); }
inline void TBLOSqliteStatementReset(TBLOSqliteStatement& statement) { statement.reset(); }

inline bool TBLOSqliteDatabaseCheckIntegrity(TBLOSqliteDatabase& database) { return database.checkIntegrity(); }
inline int TBLOSqliteDatabaseReindex(TBLOSqliteDatabase& database) { return database.reindex(); }
// SQLite refuses this inside an open transaction, so commit or roll back first.
inline int TBLOSqliteDatabaseVacuum(TBLOSqliteDatabase& database) { return database.vacuum(); }
inline int TBLOSqliteConnectionBegin(TBLOSqliteDatabase& database) { return database.begin(); }
// The type has no effect: whatever the number, the transaction starts as IMMEDIATE.
inline int TBLOSqliteConnectionBeginTransactionType(TBLOSqliteDatabase& database, int type) {
  return database.beginTransactionType(type);
}
// A commit refused with SQLITE_BUSY leaves the transaction open, so it can be tried again or
// rolled back.
inline int TBLOSqliteConnectionCommit(TBLOSqliteDatabase& database) { return database.commit(); }
// The text may hold several statements but cannot carry bound values; use a statement for those.
inline int TBLOSqliteConnectionPerformSQL(TBLOSqliteDatabase& database, std::string_view text) {
  return database.performSQL(text);
}
inline std::string TBLOSqliteErrMsg(const TBLOSqliteDatabase& database) { return database.errorMessage(); }
inline bool TBLOSqliteConnectionSetIntegerForProperty(TBLOSqliteDatabase* database, std::string_view name,
                                                      int64_t value) {
  return database && database->setIntegerForProperty(name, value);
}
// A null database reads 0 too, so a caller that must tell "unset" apart should store only nonzero
// values.
inline int64_t TBLOSqliteConnectionIntegerForProperty(TBLOSqliteDatabase* database, std::string_view name) {
  return database ? database->integerForProperty(name) : 0;
}
