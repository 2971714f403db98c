#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/runtime/Queue.h"
#include "platform/tabulo/TBLORecord.h"
#include "platform/tabulo/TBLOSpinLock.h"
#include "platform/tabulo/TBLOSqliteDatabase.h"

class TBLORecordStore;

// What a store needs to open, create or migrate its database (EnsureDatabaseSetupWithProtection).
struct TBLODatabaseSetup {
  std::function<std::filesystem::path()> path;                     // empty: no place for the file
  std::function<void(TBLOSqliteDatabase&)> createTables;           // a new file, inside a transaction
  std::function<int(TBLOSqliteDatabase&)> configureConnection;     // every new connection; 0 OK
  std::function<bool(int64_t storedVersion)> canMigrate;           // asked (and logged) first
  std::function<int(TBLOSqliteDatabase&, int64_t storedVersion)> migrate;  // 0 success, else failure
  int32_t schemaVersion = 0;
  int protection = 0;  // the file's protection class, recorded (the lock gate is the caller's)
  std::function<void(TBLORecordStore&)> registerClasses;
};

// A threaded record store: one database file, its connection, the records added and removed
// since the last save, and a serial queue of its own for the work on them (its own thread in
// production; on the test engine it runs when the test drives the engine).
//
// Sections: the locked section is a recursive mutex; every use of the connection and of the
// pending records happens inside it, on whichever thread asks, so callers on different threads
// are serialised and one caller may nest sections. The unlocked forms are for code already
// inside the section; they re-enter the same recursive mutex, so a caller outside it is still
// serialised rather than racing.
//
// Records carry no cache: every fetch reads the row again, so a row changed by a statement is
// never seen stale. Record IDs are the rows' 64-bit ROWIDs.
class TBLORecordStore : public std::enable_shared_from_this<TBLORecordStore> {
 public:
  static std::shared_ptr<TBLORecordStore> createThreaded(std::string name);
  explicit TBLORecordStore(std::string name);
  ~TBLORecordStore();
  TBLORecordStore(const TBLORecordStore&) = delete;
  TBLORecordStore& operator=(const TBLORecordStore&) = delete;

  const std::string& name() const { return name_; }

  // ---- the store's queue: blocks run one at a time, in posting order ----
  // Runs `block` on the queue; with `wait`, returns once it has run (inline when called on the
  // queue itself). Any thread.
  void performBlock(std::function<void()> block, bool wait);
  // Runs `block` on the queue `seconds` from now (at once for 0 or less). Any thread.
  void performBlockAfterDelay(std::function<void()> block, double seconds);
  // Work that need not run now nor hold up the next block: it runs on the queue at the start of
  // the next block posted through the two calls above, before that block (so that the block, a
  // read or a wait for the queue above all, finds it done), or `seconds` from now when no such
  // block comes first. Any thread.
  void deferUntilNextBlock(std::function<void()> work, double seconds);
  // Runs `block` on the queue before the deferred work: for a block that takes that work's part
  // into its own transaction. Any thread.
  void performBlockBeforeDeferredWork(std::function<void()> block);
  const platform::Queue& queue() const { return queue_; }
  bool isOnQueue() const { return queue_.isCurrent(); }
  // Notes that the calling thread works with this store (kept for diagnostics).
  void ownsCurrentThread(bool owns);
  bool currentThreadIsOwner() const;

  // ---- sections ----
  template <typename Block>
  void performLocked(Block&& block) {
    std::lock_guard<std::recursive_mutex> guard(section_);
    block();
  }
  template <typename Block>
  void performLockedWithSpinLock(TBLOSpinLock& spinLock, Block&& block) {
    std::lock_guard<std::recursive_mutex> guard(section_);
    std::lock_guard<TBLOSpinLock> held(spinLock);
    block();
  }
  std::recursive_mutex& section() { return section_; }

  // ---- the database (inside the section) ----
  // Opens the file, configures the connection, and creates or migrates the schema when its
  // stored version differs. True once the database is open and at `setup.schemaVersion`;
  // false (the file kept, nothing open) when the file cannot be opened or configured, the
  // creation fails, or the migration gives a failure; the next call tries again.
  bool ensureDatabaseSetup(const TBLODatabaseSetup& setup);
  // The open database, or null.
  TBLOSqliteDatabase* database() { return database_.get(); }
  // Closes the connection and drops unsaved records; the next set-up opens it again.
  void teardownDatabase();
  // The protection class given at the last set-up.
  int protection() const { return protection_; }

  // ---- records (inside the section) ----
  void registerClass(const TBLORecordClass& recordClass);
  bool isRegistered(const TBLORecordClass& recordClass) const;
  void addRecord(const TBLORecordRef& record);
  void removeRecord(const TBLORecordRef& record);
  // Writes every added and removed record in one transaction (or in the caller's open one).
  // True when all of it is stored; false leaves the file as before this save, and the added
  // and removed records are dropped either way. Added records get their record IDs on success.
  // A save that removed rows checkpoints the log (TRUNCATE) before it returns, so the removed
  // rows' old pages leave the log with their deletion rather than a while after it (a process
  // that died in between would keep them there until its next start). A save inside the caller's
  // transaction, or one whose checkpoint cannot run yet (a statement of the caller still reads),
  // queues one checkpoint on the store's queue instead, as the next work behind the block that
  // saved (checkpointAfterDeletions). Either checkpoint is followed, on the worker, by a start of
  // the emptied log (startLogAgain).
  bool save();
  // The row of `recordClass` with that record ID, or null.
  TBLORecordRef copyInstanceOfClassWithUID(const TBLORecordClass& recordClass, int64_t recordID);
  // The records of the rows `statement` gives, in its order. Columns are matched by name (the
  // first column named ROWID is the record ID; "NULL AS name" reads as NULL); the statement is
  // stepped to its end but not reset.
  std::vector<TBLORecordRef> processStatement(const TBLORecordClass& recordClass, TBLOSqliteStatement& statement);
  // A record ID is its row's ROWID.
  static int64_t rowidForRecordID(int64_t recordID) { return recordID; }
  // Forgets cached rows: there are none, since every fetch reads the row again.
  void invalidateCaches() {}

 private:
  struct Pending {
    bool add;
    TBLORecordRef record;
  };

  bool writePending(const Pending& pending, int64_t* rowid);
  // Empties the log of the deleted rows' old pages (on the worker, inside the section).
  void checkpointAfterDeletions();
  // After a deletion's checkpoint emptied the log: queues startLogAgain on the worker (one queued
  // at a time).
  void queueLogStart();
  // Starts the emptied log again (TBLOSqliteDatabase::startEmptyLog), so that the log's new header
  // is written and synced here, off the next write's path. Does nothing when the log is no longer
  // empty, a transaction is open or the database is closed.
  void startLogAgain();
  const std::string& selectByIDText(const TBLORecordClass& recordClass);

  std::string name_;
  std::recursive_mutex section_;
  std::unique_ptr<TBLOSqliteDatabase> database_;
  int protection_ = 0;
  std::vector<const TBLORecordClass*> classes_;
  std::vector<Pending> pending_;
  bool deletionCheckpointQueued_ = false;
  bool logStartQueued_ = false;
  // What a queued checkpoint reaches the store through: the store's destructor clears it, so a
  // checkpoint that comes due after the store has gone does nothing.
  struct CheckpointTarget {
    explicit CheckpointTarget(TBLORecordStore* owner) : store(owner) {}
    std::mutex mutex;
    TBLORecordStore* store;
  };
  std::shared_ptr<CheckpointTarget> checkpointTarget_ = std::make_shared<CheckpointTarget>(this);
  // The work deferUntilNextBlock keeps, shared with the blocks and the timer that run it.
  struct DeferredWork {
    std::mutex mutex;
    std::vector<std::function<void()>> work;
    bool timerQueued = false;
  };
  static void runDeferredWork(const std::shared_ptr<DeferredWork>& deferred);
  std::shared_ptr<DeferredWork> deferred_ = std::make_shared<DeferredWork>();
  std::unordered_map<const TBLORecordClass*, std::string> selectByID_;
  std::unordered_map<const TBLORecordClass*, std::string> insert_;
  mutable std::mutex ownersMutex_;
  std::vector<std::thread::id> owners_;
  platform::Queue queue_;
};
