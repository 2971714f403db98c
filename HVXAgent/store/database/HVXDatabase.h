#pragma once

// The message databases: one SQLite file per data-protection class, reached through the class's
// threaded record store. Every operation takes the class (0 C, 1 A, 2 D) last; while the class's
// store may not be made (class A locked, class C before the first unlock), or its database cannot
// be set up (the file cannot be opened, or its migration failed), the operations run nothing.
// "Set-up" below means HVXDatabaseEnsureSetup runs first. Any thread; the sections serialise the
// callers of one class, and one caller may nest them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/tabulo/Tabulo.h"

// The current schema version of every message database.
inline constexpr int32_t kHVXDatabaseSchemaVersion = 10003;

// The class's record store, made on first use; null while it may not be made (see above).
TBLORecordStoreRef HVXDatabaseRecordStoreForDataProtectionClass(uint32_t dataProtectionClass);

// Opens, creates or migrates the class's database. True when it is open at the current schema
// version; false when there is no store now, or the file cannot be opened, or the migration gave
// a failure (the file is kept; the next call tries again).
bool HVXDatabaseEnsureSetup(uint32_t dataProtectionClass);

// <root>/Library/Halvix/hvx.db for class D, hvx-<class name>.db for the others; none without a
// root or for a class other than 0, 1, 2.
std::optional<std::filesystem::path> HVXDatabasePath(uint32_t dataProtectionClass);
// The schema version stored in the class's file, 0 when there is none.
int64_t HVXDatabaseSchemaVersion(uint32_t dataProtectionClass);

// ---- the class's serial queue (its worker): no set-up ----
// Runs `block` on the class's worker, at once or (waitUntilDone) after it has run; blocks of one
// class run one at a time in submission order.
void HVXDatabasePerformBlock(std::function<void()> block, bool waitUntilDone, uint32_t dataProtectionClass);
void HVXDatabasePerformBlockAfterDelay(std::function<void()> block, uint32_t dataProtectionClass, double seconds);
// Work for the start of the class's next block, or `seconds` from now when none comes first
// (TBLORecordStore::deferUntilNextBlock); a block posted with HVXDatabasePerformBlockBeforeDeferredWork
// runs before it, to take its part into its own transaction.
void HVXDatabaseDeferUntilNextBlock(std::function<void()> work, uint32_t dataProtectionClass, double seconds);
void HVXDatabasePerformBlockBeforeDeferredWork(std::function<void()> block, uint32_t dataProtectionClass);

// Save (set-up, locked section): saves the store's records and drops its caches.
void HVXDatabaseSave(uint32_t dataProtectionClass);
// Saves, then (when the class has a store) closes the database; the next set-up reopens it.
void HVXDatabaseClose(uint32_t dataProtectionClass);
// At exit: every class whose database is open is saved and closed on its store's thread (waited
// for), which empties and removes its write-ahead log and index. Opens nothing. Any thread but
// a store's own.
void HVXDatabaseCloseOpenDatabases();
// Drops the store's cached records inside its section, without opening the database.
void HVXDatabaseInvalidateCaches(uint32_t dataProtectionClass);
void HVXDatabaseSetDefaultPageCacheSize(int32_t pages);

namespace hvx::store {

// The class's store, set up and ready, or null (nothing runs then).
TBLORecordStoreRef readyRecordStore(uint32_t dataProtectionClass);

}  // namespace hvx::store

// ---- sections (set-up first unless noted). Blocks run synchronously on the calling thread. ----

template <typename Block>  // void()
void HVXDatabasePerformLocked(Block&& block, uint32_t dataProtectionClass) {
  TBLORecordStoreRef store = hvx::store::readyRecordStore(dataProtectionClass);
  if (!store) return;
  store->performLocked(block);
}

// For callers already inside the section (the same recursive section, re-entered).
template <typename Block>  // void()
void HVXDatabasePerformUnlocked(Block&& block, uint32_t dataProtectionClass) {
  HVXDatabasePerformLocked(std::forward<Block>(block), dataProtectionClass);
}

// The section while also holding a record handle's spin lock.
template <typename Block>  // void()
void HVXDatabasePerformLockedSectionUsingSpinLock(TBLOSpinLock& spinLock, Block&& block,
                                                  uint32_t dataProtectionClass) {
  TBLORecordStoreRef store = hvx::store::readyRecordStore(dataProtectionClass);
  if (!store) return;
  store->performLockedWithSpinLock(spinLock, block);
}

// No set-up: runs only when the class has a store; the database may be closed.
template <typename Block>  // void(TBLORecordStore&)
void HVXDatabasePerformLockedSectionForRecordStoreWithoutInitialize(Block&& block, uint32_t dataProtectionClass) {
  TBLORecordStoreRef store = HVXDatabaseRecordStoreForDataProtectionClass(dataProtectionClass);
  if (!store) return;
  std::lock_guard<std::recursive_mutex> guard(store->section());
  block(*store);
}

template <typename Block>  // void(TBLORecordStore&)
void HVXDatabasePerformLockedSectionForRecordStore(Block&& block, uint32_t dataProtectionClass) {
  TBLORecordStoreRef store = hvx::store::readyRecordStore(dataProtectionClass);
  if (!store) return;
  std::lock_guard<std::recursive_mutex> guard(store->section());
  if (store->database()) block(*store);
}

template <typename Block>  // void(TBLORecordStore&)
void HVXDatabasePerformUnlockedSectionForRecordStore(Block&& block, uint32_t dataProtectionClass) {
  HVXDatabasePerformLockedSectionForRecordStore(std::forward<Block>(block), dataProtectionClass);
}

template <typename Block>  // void(TBLORecordStore&, TBLOSqliteDatabase&)
void HVXDatabasePerformLockedSectionForDatabase(Block&& block, uint32_t dataProtectionClass) {
  TBLORecordStoreRef store = hvx::store::readyRecordStore(dataProtectionClass);
  if (!store) return;
  std::lock_guard<std::recursive_mutex> guard(store->section());
  if (TBLOSqliteDatabase* database = store->database()) block(*store, *database);
}

template <typename Block>  // void(TBLORecordStore&, TBLOSqliteDatabase&)
void HVXDatabasePerformUnlockedSectionForDatabase(Block&& block, uint32_t dataProtectionClass) {
  HVXDatabasePerformLockedSectionForDatabase(std::forward<Block>(block), dataProtectionClass);
}

// The block gets the prepared statement of `text`; it is not run when the text does not prepare.
// The statement is reset afterwards.
template <typename Block>  // void(TBLORecordStore&, TBLOSqliteDatabase&, TBLOSqliteStatement&)
void HVXDatabasePerformLockedSectionForQueryForReading(std::string_view text, Block&& block,
                                                       uint32_t dataProtectionClass) {
  HVXDatabasePerformLockedSectionForDatabase(
      [&](TBLORecordStore& store, TBLOSqliteDatabase& database) {
        TBLOSqliteStatementRef statement = TBLOSqliteDatabaseStatementForReading(&database, text);
        if (!statement) return;
        block(store, database, *statement);
        statement->reset();
      },
      dataProtectionClass);
}

template <typename Block>
void HVXDatabasePerformLockedSectionForQueryForWriting(std::string_view text, Block&& block,
                                                       uint32_t dataProtectionClass) {
  HVXDatabasePerformLockedSectionForQueryForReading(text, std::forward<Block>(block), dataProtectionClass);
}

template <typename Block>
void HVXDatabasePerformUnlockedSectionForQueryForReading(std::string_view text, Block&& block,
                                                         uint32_t dataProtectionClass) {
  HVXDatabasePerformLockedSectionForQueryForReading(text, std::forward<Block>(block), dataProtectionClass);
}

template <typename Block>
void HVXDatabasePerformUnlockedSectionForQueryForWriting(std::string_view text, Block&& block,
                                                         uint32_t dataProtectionClass) {
  HVXDatabasePerformLockedSectionForQueryForReading(text, std::forward<Block>(block), dataProtectionClass);
}

template <typename Block>  // void(TBLOSqliteDatabase&)
void HVXDatabasePerformLockedSectionForConnectionForReading(Block&& block, uint32_t dataProtectionClass) {
  HVXDatabasePerformLockedSectionForDatabase([&](TBLORecordStore&, TBLOSqliteDatabase& database) { block(database); },
                                             dataProtectionClass);
}

template <typename Block>
void HVXDatabasePerformLockedSectionForConnectionForWriting(Block&& block, uint32_t dataProtectionClass) {
  HVXDatabasePerformLockedSectionForConnectionForReading(std::forward<Block>(block), dataProtectionClass);
}

template <typename Block>
void HVXDatabasePerformUnlockedSectionForConnectionForReading(Block&& block, uint32_t dataProtectionClass) {
  HVXDatabasePerformLockedSectionForConnectionForReading(std::forward<Block>(block), dataProtectionClass);
}

template <typename Block>
void HVXDatabasePerformUnlockedSectionForConnectionForWriting(Block&& block, uint32_t dataProtectionClass) {
  HVXDatabasePerformLockedSectionForConnectionForReading(std::forward<Block>(block), dataProtectionClass);
}
