/*
 * Wraps one SQLite connection for the record store: it opens the file, hands out prepared
 * statements cached by their text, and runs transactions, checkpoints and schema versions through
 * them or through direct SQL. Results are SQLite codes, and the transaction calls take their state
 * from SQLite itself rather than from a counter. Faults armed with failNext are taken once, at the
 * next matching point, and then stand in for SQLite's own error message until they are cleared.
 */
#include "platform/tabulo/TBLOSqliteDatabase.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/base/UniqueFd.h"

namespace {

// Shared by the whole process and read when a database is opened, so a change does not reach
// connections already open. Zero or less leaves SQLite's own cache size in force.
std::atomic<int32_t> defaultPageCacheSize{0};

// The statements with nothing to bind: they prepare once and step to the end.
int runOnce(TBLOSqliteDatabase& database, std::string_view text) {
  std::shared_ptr<TBLOSqliteStatement> statement = database.statement(text);
  if (!statement) return sqlite3_errcode(database.handle());
  const int result = statement->perform();
  statement->reset();
  // A finished statement gives SQLITE_DONE (101), while callers compare with SQLITE_OK (0); other
  // codes pass through unchanged.
  return result == SQLITE_DONE ? SQLITE_OK : result;
}

}  // namespace

void TBLOSqliteSetDefaultPageCacheSize(int32_t pages) { defaultPageCacheSize = pages; }
int32_t TBLOSqliteDefaultPageCacheSize() { return defaultPageCacheSize; }

std::unique_ptr<TBLOSqliteDatabase> TBLOSqliteDatabase::open(const std::filesystem::path& file, std::string* error) {
  // Made 0600 before SQLite opens it; its -wal and -shm files take the same mode.
  {
    // O_NOFOLLOW refuses a path whose last part is a symbolic link, and the mode applies only when
    // the file is created here. The inner scope ends the descriptor before SQLite opens the file:
    // closing it later would drop the POSIX locks this process holds on that file.
    hvx::UniqueFd created(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!created) {
      if (error) *error = "cannot create " + file.string() + ": " + std::strerror(errno);
      return nullptr;
    }
  }
  std::string reason;
  // SQLITE_OPEN_CREATE is not needed, since the file exists by now and SQLite takes an empty file
  // as a new database.
  platform::SqliteConnection connection =
      platform::SqliteConnection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, &reason);
  if (!connection) {
    if (error) *error = "cannot open " + file.string() + ": " + reason;
    return nullptr;
  }
  // Keeps results to the primary codes, so that a comparison with SQLITE_BUSY (5) also matches its
  // extended forms, such as 517.
  sqlite3_extended_result_codes(connection.handle(), 0);
  std::unique_ptr<TBLOSqliteDatabase> database(new TBLOSqliteDatabase(std::move(connection), file));
  if (const int32_t pages = defaultPageCacheSize; pages > 0) {
    // A number of our own, not outside input: PRAGMA takes no parameters.
    database->performSQL("PRAGMA cache_size = " + std::to_string(pages) + ";");
  }
  return database;
}

TBLOSqliteDatabase::TBLOSqliteDatabase(platform::SqliteConnection connection, std::filesystem::path path)
    : connection_(std::move(connection)), path_(std::move(path)) {}

TBLOSqliteDatabase::~TBLOSqliteDatabase() {
  statements_.clear();
  // The last connection's close checkpoints and removes the log and its index; a statement
  // still held elsewhere would defer that, so the log is emptied here in any case.
  checkpointTruncate();
  connection_.close();
}

// A use count of 1 means that the cache alone holds the statement, so it can be reset and lent
// again. When a nested read asks for a text still in use, it gets a separate, uncached statement,
// and the outer read keeps its place. Entries stay until the destructor, which is why texts with
// changing numbers in them go through performSQL instead.
std::shared_ptr<TBLOSqliteStatement> TBLOSqliteDatabase::statement(std::string_view text) {
  const std::string key(text);
  auto found = statements_.find(key);
  if (found != statements_.end() && found->second.use_count() == 1) {
    found->second->reset();
    return found->second;
  }
  platform::SqliteStatement prepared = connection_.prepare(key, true);
  if (!prepared) return nullptr;
  auto statement = std::make_shared<TBLOSqliteStatement>(*this, std::move(prepared));
  if (found == statements_.end()) statements_.emplace(key, statement);
  return statement;
}

int TBLOSqliteDatabase::performSQL(std::string_view text) {
  // An armed Step fault is returned instead of running the text, so the file is not touched.
  if (std::optional<int> fault = takeFault(TBLOFaultPoint::Step)) return *fault;
  const std::string sql(text);
  return connection_.exec(sql.c_str());
}

// A taken fault never reached SQLite, so the connection has no message for it. It hides later real
// errors until clearLastFault, which save calls before it writes.
std::string TBLOSqliteDatabase::errorMessage() const {
  {
    std::lock_guard<std::mutex> guard(faultMutex_);
    if (lastFault_ != 0) return sqlite3_errstr(lastFault_);
  }
  return connection_.errorMessage();
}

void TBLOSqliteDatabase::clearLastFault() {
  std::lock_guard<std::mutex> guard(faultMutex_);
  lastFault_ = 0;
}

bool TBLOSqliteDatabase::checkIntegrity() {
  std::shared_ptr<TBLOSqliteStatement> statement = this->statement("PRAGMA integrity_check;");
  if (!statement) return false;
  std::optional<std::string> first = statement->copyStringResult();
  statement->reset();
  return first && *first == "ok";
}

int TBLOSqliteDatabase::reindex() { return performSQL("REINDEX;"); }

int TBLOSqliteDatabase::vacuum() {
  // VACUUM is refused while a statement is open: the kept ones are reset already, but a
  // statement may not be finalised under a caller, so only the connection's own run is used.
  return performSQL("VACUUM;");
}

int64_t TBLOSqliteDatabase::schemaVersion() {
  std::shared_ptr<TBLOSqliteStatement> statement = this->statement("PRAGMA user_version;");
  // A version that cannot be read looks like that of a new file, 0; ensureDatabaseSetup also asks
  // hasTables before it creates anything.
  if (!statement) return 0;
  const int64_t version = statement->integer64Result();
  statement->reset();
  return version;
}

bool TBLOSqliteDatabase::setSchemaVersion(int32_t version) {
  // A number of our own, not outside input: PRAGMA takes no parameters.
  return performSQL("PRAGMA user_version = " + std::to_string(version) + ";") == SQLITE_OK;
}

// Calls do not nest: after two begins the first commit ends the transaction, and the second finds
// none and gives SQLITE_OK. A caller that must know whether the transaction is its own asks
// inTransaction first, as save does. IMMEDIATE takes the write lock now, so a competing writer
// shows up here rather than halfway through the writes.
int TBLOSqliteDatabase::begin() { return inTransaction() ? SQLITE_OK : runOnce(*this, "BEGIN IMMEDIATE;"); }

int TBLOSqliteDatabase::beginTransactionType(int /*type*/) { return begin(); }

int TBLOSqliteDatabase::checkpointTruncate() {
  return sqlite3_wal_checkpoint_v2(handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

// Writes user_version back with the value it already has, 3 as 3 for example, purely to make a
// commit that starts the log. Nothing is lost if that commit does not survive, so NORMAL, which in
// WAL mode does not sync each commit, is enough for it. Call it outside a transaction, where
// SQLite refuses to change the synchronous setting.
int TBLOSqliteDatabase::startEmptyLog() {
  const auto readInteger = [this](const char* text, int64_t* value) {
    sqlite3_stmt* statement = nullptr;
    int result = sqlite3_prepare_v2(handle(), text, -1, &statement, nullptr);
    if (result == SQLITE_OK) {
      result = sqlite3_step(statement);
      if (result == SQLITE_ROW) {
        *value = sqlite3_column_int64(statement, 0);
        result = SQLITE_OK;
      }
    }
    // Also reached after a failed prepare, when the statement is null and finalising it does
    // nothing.
    sqlite3_finalize(statement);
    return result;
  };
  int64_t synchronous = 0;
  int64_t version = 0;
  int result = readInteger("PRAGMA synchronous;", &synchronous);
  if (result == SQLITE_OK) result = readInteger("PRAGMA user_version;", &version);
  if (result != SQLITE_OK) return result;
  // Numbers read above, not outside input: PRAGMA takes no parameters.
  const std::string write = "PRAGMA synchronous = NORMAL; PRAGMA user_version = " + std::to_string(version) + ";";
  result = sqlite3_exec(handle(), write.c_str(), nullptr, nullptr, nullptr);
  // Restored even when the write failed, or later commits would run at NORMAL. The write's error
  // takes precedence over the restore's.
  const std::string back = "PRAGMA synchronous = " + std::to_string(synchronous) + ";";
  const int restored = sqlite3_exec(handle(), back.c_str(), nullptr, nullptr, nullptr);
  return result != SQLITE_OK ? result : restored;
}

int TBLOSqliteDatabase::commit() { return inTransaction() ? runOnce(*this, "COMMIT;") : SQLITE_OK; }

// SQLite rolls back by itself after some errors, such as a full disk; the check keeps a second
// ROLLBACK from failing then.
int TBLOSqliteDatabase::rollback() { return inTransaction() ? runOnce(*this, "ROLLBACK;") : SQLITE_OK; }

bool TBLOSqliteDatabase::inTransaction() const { return sqlite3_get_autocommit(connection_.handle()) == 0; }

bool TBLOSqliteDatabase::createTablesForClass(const TBLORecordClass& recordClass) {
  return performSQL(platform::tabulo::createTableStatement(recordClass)) == SQLITE_OK;
}

bool TBLOSqliteDatabase::hasTables() {
  std::shared_ptr<TBLOSqliteStatement> statement =
      this->statement("SELECT COUNT(1) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%';");
  if (!statement) return false;
  const int64_t count = statement->integer64Result();
  statement->reset();
  return count > 0;
}

int64_t TBLOSqliteDatabase::integerForProperty(std::string_view name) {
  std::shared_ptr<TBLOSqliteStatement> statement = this->statement("SELECT value FROM tbl_properties WHERE name = ?;");
  if (!statement) return 0;  // never written: no table yet
  statement->bindText(std::string(name));
  const int64_t value = statement->integer64Result();
  statement->reset();
  return value;
}

bool TBLOSqliteDatabase::setIntegerForProperty(std::string_view name, int64_t value) {
  // The table is made at the first write. Its primary key lets INSERT OR REPLACE keep one row per
  // name: setting 1 and then 2 leaves just the 2.
  if (performSQL("CREATE TABLE IF NOT EXISTS tbl_properties (name TEXT PRIMARY KEY, value INTEGER);") != SQLITE_OK) {
    return false;
  }
  std::shared_ptr<TBLOSqliteStatement> statement =
      this->statement("INSERT OR REPLACE INTO tbl_properties (name, value) VALUES (?, ?);");
  if (!statement) return false;
  statement->bindText(std::string(name));
  statement->bindInt64(value);
  const int result = statement->perform();
  statement->reset();
  return result == SQLITE_DONE;
}

// Each point has one slot, so arming it again before it is taken replaces the code.
void TBLOSqliteDatabase::failNext(TBLOFaultPoint point, int code) {
  std::lock_guard<std::mutex> guard(faultMutex_);
  (point == TBLOFaultPoint::Step ? stepFault_ : saveFault_) = code;
  faultArmed_ = true;
}

std::optional<int> TBLOSqliteDatabase::takeFault(TBLOFaultPoint point) {
  if (!faultArmed_) return std::nullopt;  // the common case costs one load
  std::lock_guard<std::mutex> guard(faultMutex_);
  std::optional<int>& slot = point == TBLOFaultPoint::Step ? stepFault_ : saveFault_;
  if (!slot) return std::nullopt;
  const std::optional<int> fault = slot;
  slot.reset();
  lastFault_ = *fault;
  // Stays set while the other point is still armed: with both armed, taking Step must not hide
  // Save from the early return above.
  faultArmed_ = stepFault_.has_value() || saveFault_.has_value();
  return fault;
}

// Reads the version without creating or changing the database. A result of 0 can mean a missing
// file, a failed read or a version never set.
int64_t TBLOSqliteUtilitiesGetSchemaVersionAtPath(const std::filesystem::path& file) {
  std::error_code ignored;
  if (!std::filesystem::is_regular_file(file, ignored)) return 0;
  platform::SqliteConnection db = platform::SqliteConnection::open(file, SQLITE_OPEN_READONLY);
  return db.singleInteger("PRAGMA user_version;").value_or(0);
}
