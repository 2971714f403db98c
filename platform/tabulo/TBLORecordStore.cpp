/*
 * Keeps the pending additions and removals of records in memory and turns them into rows of one
 * SQLite file, and turns rows back into records. ensureDatabaseSetup has to succeed before save or
 * a fetch can reach the file; until then save drops what is pending and gives false. The recursive
 * section guards the connection, the pending list and the checkpoint flags, while posted and
 * deferred blocks go through the serial queue. A save that deletes rows also has the write-ahead
 * log emptied, at once or from the queue, and then started again from the queue. Queued work holds
 * shared state rather than the store itself, so it can come due after the store has gone.
 */
#include "platform/tabulo/TBLORecordStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>

#include "platform/paths/PrivateDirectories.h"

std::shared_ptr<TBLORecordStore> TBLORecordStore::createThreaded(std::string name) {
  return std::make_shared<TBLORecordStore>(std::move(name));
}

// Members are initialised in declaration order, name_ first and queue_ last, so the name is copied
// before it is moved into the queue. Being last also means that queue_ is destroyed before the
// members its blocks may use.
TBLORecordStore::TBLORecordStore(std::string name) : name_(name), queue_(platform::Queue::serial(std::move(name))) {}

// A queued checkpoint or log start holds this mutex for as long as it uses the store. The
// destructor therefore waits for one that is running, and a later one finds null and does nothing.
TBLORecordStore::~TBLORecordStore() {
  std::lock_guard<std::mutex> guard(checkpointTarget_->mutex);
  checkpointTarget_->store = nullptr;
}

void TBLORecordStore::performBlock(std::function<void()> block, bool wait) {
  if (!block) return;
  auto first = [deferred = deferred_, block = std::move(block)] {
    runDeferredWork(deferred);
    block();
  };
  if (wait) {
    queue_.sync(std::move(first));
  } else {
    queue_.async(std::move(first));
  }
}

// The deferred list is read when the delay has passed, not when the block is posted, so work
// deferred in the meantime also runs before the block.
void TBLORecordStore::performBlockAfterDelay(std::function<void()> block, double seconds) {
  if (!block) return;
  queue_.after(seconds, [deferred = deferred_, block = std::move(block)] {
    runDeferredWork(deferred);
    block();
  });
}

void TBLORecordStore::deferUntilNextBlock(std::function<void()> work, double seconds) {
  if (!work) return;
  {
    std::lock_guard<std::mutex> guard(deferred_->mutex);
    deferred_->work.push_back(std::move(work));
    // One queued timer serves the whole list, because it runs whatever the list holds when it
    // fires.
    if (deferred_->timerQueued) return;
    deferred_->timerQueued = true;
  }
  queue_.after(seconds, [deferred = deferred_] {
    {
      std::lock_guard<std::mutex> guard(deferred->mutex);
      // Cleared before the list is taken: work added after this point queues a timer of its own.
      // Clearing it after the run could leave an item added meanwhile with no timer.
      deferred->timerQueued = false;
    }
    runDeferredWork(deferred);
  });
}

void TBLORecordStore::performBlockBeforeDeferredWork(std::function<void()> block) {
  if (block) queue_.async(std::move(block));
}

void TBLORecordStore::runDeferredWork(const std::shared_ptr<DeferredWork>& deferred) {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard<std::mutex> guard(deferred->mutex);
    // The list is taken under the lock but run outside it, so an item may itself call
    // deferUntilNextBlock without locking this non-recursive mutex twice. What it adds waits for
    // the next turn.
    work.swap(deferred->work);
  }
  for (const std::function<void()>& item : work) item();
}

// A thread is listed at most once, so repeated true calls do not add up and a single false removes
// it.
void TBLORecordStore::ownsCurrentThread(bool owns) {
  std::lock_guard<std::mutex> guard(ownersMutex_);
  const std::thread::id me = std::this_thread::get_id();
  auto found = std::find(owners_.begin(), owners_.end(), me);
  if (owns && found == owners_.end()) owners_.push_back(me);
  if (!owns && found != owners_.end()) owners_.erase(found);
}

bool TBLORecordStore::currentThreadIsOwner() const {
  std::lock_guard<std::mutex> guard(ownersMutex_);
  return std::find(owners_.begin(), owners_.end(), std::this_thread::get_id()) != owners_.end();
}

// The new connection stays in a local until the schema is right, so an early return closes it and
// leaves database_ null for the next try. The callbacks must use the database passed to them,
// since database() is still null while they run.
bool TBLORecordStore::ensureDatabaseSetup(const TBLODatabaseSetup& setup) {
  std::lock_guard<std::recursive_mutex> guard(section_);
  if (database_) return true;
  const std::filesystem::path path = setup.path ? setup.path() : std::filesystem::path();
  if (path.empty()) return false;
  if (!platform::makePrivateDirectories(path.parent_path())) return false;
  std::unique_ptr<TBLOSqliteDatabase> database = TBLOSqliteDatabase::open(path, nullptr);
  if (!database) return false;
  if (setup.configureConnection && setup.configureConnection(*database) != SQLITE_OK) return false;
  if (setup.registerClasses) setup.registerClasses(*this);
  protection_ = setup.protection;

  const int64_t stored = database->schemaVersion();
  // Version 0 alone does not mean a new file. With schemaVersion 3, a file at 0 without tables is
  // created, one at 0 with tables is migrated from 0, one at 3 is opened as it is, and one at 4
  // goes to the migration.
  if (stored == 0 && !database->hasTables()) {
    // A new file: its tables and its version in one transaction.
    database->begin();
    if (setup.createTables) setup.createTables(*database);
    if (!database->setSchemaVersion(setup.schemaVersion) || database->commit() != SQLITE_OK) {
      database->rollback();
      return false;
    }
  } else if (stored != setup.schemaVersion) {
    // Every other version reaches the migration, the newer ones too, so that it decides.
    if (setup.canMigrate) setup.canMigrate(stored);
    // Without a migrate callback the result counts as a failure, so a file at another version is
    // not opened.
    const int result = setup.migrate ? setup.migrate(*database, stored) : 1;
    if (result != 0) {
      // Ends a transaction the migration may have left open; with none open it does nothing.
      database->rollback();
      return false;
    }
    if (!database->setSchemaVersion(setup.schemaVersion)) return false;
  }
  database_ = std::move(database);
  return true;
}

void TBLORecordStore::teardownDatabase() {
  std::lock_guard<std::recursive_mutex> guard(section_);
  // Records still pending would otherwise be written to whichever database is set up next.
  pending_.clear();
  database_.reset();
}

void TBLORecordStore::registerClass(const TBLORecordClass& recordClass) {
  std::lock_guard<std::recursive_mutex> guard(section_);
  if (!isRegistered(recordClass)) classes_.push_back(&recordClass);
}

// Compares addresses, not table names, and the list keeps plain pointers, so a class must outlive
// the store. No lock is taken here; the caller has to be inside the section.
bool TBLORecordStore::isRegistered(const TBLORecordClass& recordClass) const {
  return std::find(classes_.begin(), classes_.end(), &recordClass) != classes_.end();
}

// The list shares the record instead of copying it, so values changed between this call and save
// are the ones written.
void TBLORecordStore::addRecord(const TBLORecordRef& record) {
  if (!record) return;
  std::lock_guard<std::recursive_mutex> guard(section_);
  pending_.push_back(Pending{true, record});
}

void TBLORecordStore::removeRecord(const TBLORecordRef& record) {
  if (!record) return;
  std::lock_guard<std::recursive_mutex> guard(section_);
  pending_.push_back(Pending{false, record});
}

// A removal goes by ROWID and succeeds even when no such row exists, because SQLite ends that
// DELETE with SQLITE_DONE too. It leaves `rowid` untouched.
bool TBLORecordStore::writePending(const Pending& pending, int64_t* rowid) {
  const TBLORecordClass& recordClass = pending.record->recordClass();
  if (!pending.add) {
    std::shared_ptr<TBLOSqliteStatement> remove =
        database_->statement(std::string("DELETE FROM ") + recordClass.tableName + " WHERE ROWID = ?;");
    if (!remove) return false;
    remove->bindInt64(pending.record->recordID());
    const int result = remove->perform();
    remove->reset();
    return result == SQLITE_DONE;
  }
  std::string& insertText = insert_[&recordClass];
  if (insertText.empty()) insertText = platform::tabulo::insertStatement(recordClass);
  std::shared_ptr<TBLOSqliteStatement> insert = database_->statement(insertText);
  if (!insert) return false;
  // The bind calls carry no index, so each column must bind exactly one value, in property order,
  // to stay in step with the placeholders.
  for (size_t i = 0; i < recordClass.properties.size(); ++i) {
    const TBLOValue& value = pending.record->value(i);
    if (const auto* integer = std::get_if<int64_t>(&value)) {
      insert->bindInt64(*integer);
    } else if (const auto* text = std::get_if<std::string>(&value)) {
      insert->bindText(*text);
    } else if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&value)) {
      insert->bindData(*bytes);
    } else if (recordClass.properties[i].flags & kTBLOPropertyFlagNotNullDefaultZero) {
      // SQLite applies a column's DEFAULT when the INSERT leaves the column out, not when it is
      // given NULL. Since the statement names the column, the zero has to be bound here or the NOT
      // NULL constraint would refuse the row.
      insert->bindInt64(0);
    } else {
      insert->bindNull();
    }
  }
  const int result = insert->perform();
  insert->reset();
  // The new ROWID has to be read before another insert on this connection replaces it.
  if (result != SQLITE_DONE) return false;
  *rowid = sqlite3_last_insert_rowid(database_->handle());
  return true;
}

bool TBLORecordStore::save() {
  std::lock_guard<std::recursive_mutex> guard(section_);
  std::vector<Pending> pending;
  // Taken before any check, so the pending records are dropped on the failing paths as well.
  pending.swap(pending_);
  if (!database_) return false;
  if (pending.empty()) return true;
  database_->clearLastFault();
  // Inside a caller's transaction this save neither commits nor rolls back; the caller's own
  // COMMIT or ROLLBACK settles the rows.
  const bool own = !database_->inTransaction();
  if (own && database_->begin() != SQLITE_OK) return false;
  std::vector<int64_t> rowids(pending.size(), 0);
  bool ok = true;
  for (size_t i = 0; i < pending.size() && ok; ++i) {
    ok = writePending(pending[i], &rowids[i]);
    // An armed Save fault strikes after the first record is written, so there is something to
    // undo. With three pending records, the first is written, the other two are not tried, and the
    // rollback takes the first out again.
    if (ok && i == 0 && database_->takeFault(TBLOFaultPoint::Save)) ok = false;
  }
  if (ok && own) ok = database_->commit() == SQLITE_OK;
  if (!ok) {
    if (own) database_->rollback();
    return false;
  }
  // The deleted rows' old pages leave the log with their deletion (secure deletion has already
  // zeroed them in the pages it wrote): at once, or, inside the caller's transaction or while one
  // of its statements still reads, as the worker's next work.
  const bool removed = std::any_of(pending.begin(), pending.end(), [](const Pending& p) { return !p.add; });
  if (removed && own && database_->checkpointTruncate() == SQLITE_OK) {
    // Done; a checkpoint still queued finds nothing left to copy.
    queueLogStart();
  } else if (removed && !deletionCheckpointQueued_) {
    deletionCheckpointQueued_ = true;
    // Posted without waiting: the block needs the section this thread holds, so waiting for the
    // queue's thread here would deadlock.
    performBlock(
        [target = checkpointTarget_] {
          std::lock_guard<std::mutex> targetGuard(target->mutex);
          if (target->store) target->store->checkpointAfterDeletions();
        },
        false);
  }
  // IDs are handed out once nothing in this save can fail any more. For an add, a removal and an
  // add, rowids might be 7, 0 and 8; the removed record keeps the ID it had.
  for (size_t i = 0; i < pending.size(); ++i) {
    if (pending[i].add) pending[i].record->setRecordID(rowids[i]);
  }
  return true;
}

void TBLORecordStore::checkpointAfterDeletions() {
  std::lock_guard<std::recursive_mutex> guard(section_);
  // Cleared whatever the checkpoint's outcome, so that a later deletion can queue another.
  deletionCheckpointQueued_ = false;
  if (database_ && !database_->inTransaction() && database_->checkpointTruncate() == SQLITE_OK) queueLogStart();
}

// Call inside the section, which guards the flag.
void TBLORecordStore::queueLogStart() {
  if (logStartQueued_) return;
  logStartQueued_ = true;
  // Straight on the queue, not through performBlock: deferred work keeps its own turn.
  queue_.async([target = checkpointTarget_] {
    std::lock_guard<std::mutex> targetGuard(target->mutex);
    if (target->store) target->store->startLogAgain();
  });
}

void TBLORecordStore::startLogAgain() {
  std::lock_guard<std::recursive_mutex> guard(section_);
  logStartQueued_ = false;
  if (!database_ || database_->inTransaction()) return;
  std::error_code unknown;
  const std::filesystem::path log = database_->path().string() + "-wal";
  // A log with bytes in it has already been started by another write. A missing log sets the error
  // code and ends here too.
  if (std::filesystem::file_size(log, unknown) != 0 || unknown) return;
  database_->startEmptyLog();
}

// For a table t with columns a and b the text is "SELECT ROWID, a, b FROM t WHERE ROWID = ?;". It
// is built once per class, and the reference stays valid because an unordered_map does not move
// its elements when it grows.
const std::string& TBLORecordStore::selectByIDText(const TBLORecordClass& recordClass) {
  std::string& text = selectByID_[&recordClass];
  if (text.empty()) {
    text = "SELECT ROWID";
    for (const TBLOPropertyDescriptor& property : recordClass.properties) {
      text += ", ";
      text += property.name;
    }
    text += std::string(" FROM ") + recordClass.tableName + " WHERE ROWID = ?;";
  }
  return text;
}

TBLORecordRef TBLORecordStore::copyInstanceOfClassWithUID(const TBLORecordClass& recordClass, int64_t recordID) {
  std::lock_guard<std::recursive_mutex> guard(section_);
  if (!database_) return nullptr;
  std::shared_ptr<TBLOSqliteStatement> select = database_->statement(selectByIDText(recordClass));
  if (!select) return nullptr;
  select->bindInt64(recordID);
  std::vector<TBLORecordRef> records = processStatement(recordClass, *select);
  select->reset();
  return records.empty() ? nullptr : records.front();
}

// The column map is made once, at the first row. For a class with columns a and b, a result of
// ROWID, b, x maps to -1, 1, -2: b is filled, x is ignored, and a stays NULL.
std::vector<TBLORecordRef> TBLORecordStore::processStatement(const TBLORecordClass& recordClass,
                                                             TBLOSqliteStatement& statement) {
  std::vector<TBLORecordRef> records;
  std::vector<int> columnIndex;  // result column -> property index; -1 for the ROWID, -2 ignored
  bool mapped = false;
  while (statement.step()) {
    if (!mapped) {
      mapped = true;
      bool haveRowid = false;
      for (int c = 0; c < statement.columnCount(); ++c) {
        const std::string name = statement.columnName(c);
        // A second ROWID column, as a join can give, is looked up as an ordinary property name and
        // does not overwrite the record ID.
        if (!haveRowid && (name == "ROWID" || name == "rowid")) {
          haveRowid = true;
          columnIndex.push_back(-1);
          continue;
        }
        std::optional<size_t> index = TBLORecordIndexOfPropertyNamed(recordClass.properties, name);
        columnIndex.push_back(index ? static_cast<int>(*index) : -2);
      }
    }
    auto record = std::make_shared<TBLORecord>(recordClass);
    for (int c = 0; c < static_cast<int>(columnIndex.size()); ++c) {
      const int index = columnIndex[static_cast<size_t>(c)];
      if (index == -1) {
        record->setRecordID(statement.integer64Column(c));
        continue;
      }
      // A skipped NULL leaves the value as the new record has it. The text and byte reads below
      // dereference their results, so NULL columns must not get that far.
      if (index < 0 || statement.columnIsNull(c)) continue;
      switch (recordClass.properties[static_cast<size_t>(index)].kind) {
        case kTBLOPropertyKindText:
          record->setValue(static_cast<size_t>(index), *statement.stringColumn(c));
          break;
        case kTBLOPropertyKindData:
          record->setValue(static_cast<size_t>(index), *statement.dataColumn(c));
          break;
        default:
          record->setValue(static_cast<size_t>(index), statement.integer64Column(c));
          break;
      }
    }
    records.push_back(std::move(record));
  }
  return records;
}
