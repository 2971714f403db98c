#include "platform/keychain/ItemDatabase.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/UniqueFd.h"
#include "platform/files/DurableFile.h"
#include "platform/keychain/WriteAheadLogCheck.h"

namespace platform {
namespace {

constexpr int kSchemaVersion = 1;
constexpr int kBusyTimeoutMilliseconds = 5000;

constexpr const char* kCreateSchema =
    "CREATE TABLE IF NOT EXISTS items("
    " service TEXT NOT NULL,"
    " account TEXT NOT NULL,"
    " access_group TEXT NOT NULL,"
    " protection_class INTEGER NOT NULL,"
    " sealed BLOB NOT NULL,"
    " PRIMARY KEY(service, account, access_group));"
    "PRAGMA user_version = 1;";

// Resets the statement and clears its bindings on every path out.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* s) : s_(s) {}
  ~StatementUse() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

 private:
  sqlite3_stmt* s_;
};

bool bindText(sqlite3_stmt* s, int index, const std::string& text) {
  return sqlite3_bind_text64(s, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) == SQLITE_OK;
}

// SQLite creates the main file with a wide default mode; create it ourselves first, and narrow
// any file already there.
bool preparePrivateFile(const std::filesystem::path& file, bool mustExist, std::string* error) {
  int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (mustExist ? 0 : O_CREAT);
  hvx::UniqueFd fd(::open(file.c_str(), flags, 0600));
  if (!fd) {
    if (mustExist && errno == ENOENT) return true;
    *error = file.string() + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) {
    *error = file.string() + ": not a regular file";
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0) {
    *error = file.string() + ": cannot narrow the mode: " + std::strerror(errno);
    ok = false;
  }
  return ok;
}

bool exec(sqlite3* db, const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  *error = message ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return false;
}

std::optional<int64_t> singleInteger(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return std::nullopt;
  std::optional<int64_t> value;
  if (sqlite3_step(s) == SQLITE_ROW) value = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  return value;
}

std::optional<std::string> singleText(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return std::nullopt;
  std::optional<std::string> value;
  if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_type(s, 0) == SQLITE_TEXT) {
    value = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  }
  sqlite3_finalize(s);
  return value;
}

}  // namespace

std::unique_ptr<ItemDatabase> ItemDatabase::open(const std::filesystem::path& file, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  if (!preparePrivateFile(file, false, error)) return nullptr;
  syncDirectory(file.parent_path());  // the new file's name is durable along with its first write
  // Before SQLite's recovery rewrites the index from whatever log it finds.
  if (std::optional<std::string> lost = findLostWriteAheadLogFrames(file.string() + "-wal", file.string() + "-shm")) {
    *error = *lost + "; the store stays closed until the log is restored (or its index " + file.filename().string() +
             "-shm is removed, giving those items up)";
    return nullptr;
  }

  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  std::unique_ptr<ItemDatabase> db(new ItemDatabase(raw));
  if (rc != SQLITE_OK) {
    *error = file.string() + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    return nullptr;
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMilliseconds);

  std::optional<std::string> mode = singleText(raw, "PRAGMA journal_mode = WAL");
  if (!mode || *mode != "wal") {
    *error = file.string() + ": not a usable database: " + sqlite3_errmsg(raw);
    return nullptr;
  }
  // SQLite has read the log as far as it checks; what it dropped beyond that must not pass for
  // items that were never stored. The check holds the write lock, so no writer moves the log.
  if (!exec(raw, "BEGIN IMMEDIATE", error)) return nullptr;
  std::optional<std::string> damage = findWriteAheadLogDamage(file.string() + "-wal");
  std::string rollbackError;
  exec(raw, "ROLLBACK", &rollbackError);
  if (damage) {
    // Closing would checkpoint what SQLite kept and delete the log: keep it whole for repair.
    sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    *error = *damage + "; the store stays closed until it is repaired";
    return nullptr;
  }
  if (!exec(raw, "PRAGMA synchronous = FULL", error)) return nullptr;
  std::optional<int64_t> version = singleInteger(raw, "PRAGMA user_version");
  if (!version) {
    *error = file.string() + ": not a usable database: " + sqlite3_errmsg(raw);
    return nullptr;
  }
  if (*version > kSchemaVersion) {
    *error = file.string() + ": written by a newer version (layout " + std::to_string(*version) + ")";
    return nullptr;
  }
  if (*version < kSchemaVersion && !exec(raw, kCreateSchema, error)) return nullptr;
  if (!db->prepareAll(error)) return nullptr;

  // SQLite gives the journal files the main file's mode; narrow any left from an earlier run.
  for (const char* suffix : {"-wal", "-shm"}) {
    if (!preparePrivateFile(file.string() + suffix, true, error)) return nullptr;
  }
  return db;
}

ItemDatabase::ItemDatabase(sqlite3* db) : db_(db) {}

ItemDatabase::~ItemDatabase() {
  for (sqlite3_stmt* s : {findExact_, findAnyGroup_, upsert_, removeExact_, removeAnyGroup_, removeService_, count_}) {
    sqlite3_finalize(s);
  }
  // With every statement finalised, the last connection's close checkpoints the log into the
  // main file and removes it.
  sqlite3_close(db_);
}

bool ItemDatabase::prepareAll(std::string* error) {
  struct {
    sqlite3_stmt** target;
    const char* sql;
  } statements[] = {
      {&findExact_,
       "SELECT access_group, protection_class, sealed FROM items"
       " WHERE service = ?1 AND account = ?2 AND access_group = ?3"},
      {&findAnyGroup_,
       "SELECT access_group, protection_class, sealed FROM items"
       " WHERE service = ?1 AND account = ?2 ORDER BY access_group <> '', rowid LIMIT 1"},
      {&upsert_,
       "INSERT INTO items(service, account, access_group, protection_class, sealed) VALUES(?1, ?2, ?3, ?4, ?5)"
       " ON CONFLICT(service, account, access_group)"
       " DO UPDATE SET protection_class = excluded.protection_class, sealed = excluded.sealed"},
      {&removeExact_, "DELETE FROM items WHERE service = ?1 AND account = ?2 AND access_group = ?3"},
      {&removeAnyGroup_, "DELETE FROM items WHERE service = ?1 AND account = ?2"},
      {&removeService_, "DELETE FROM items WHERE service = ?1"},
      {&count_, "SELECT count(*) FROM items"},
  };
  for (auto& s : statements) {
    if (sqlite3_prepare_v3(db_, s.sql, -1, SQLITE_PREPARE_PERSISTENT, s.target, nullptr) != SQLITE_OK) {
      *error = std::string("cannot prepare a statement: ") + sqlite3_errmsg(db_);
      return false;
    }
  }
  return true;
}

ItemDatabase::Result ItemDatabase::find(const std::string& service, const std::string& account,
                                        const std::optional<std::string>& accessGroup, Row* row) {
  sqlite3_stmt* s = accessGroup ? findExact_ : findAnyGroup_;
  StatementUse use(s);
  if (!bindText(s, 1, service) || !bindText(s, 2, account) || (accessGroup && !bindText(s, 3, *accessGroup))) {
    return Result::failed;
  }
  int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return Result::notFound;
  if (rc != SQLITE_ROW) return Result::failed;
  if (sqlite3_column_type(s, 0) != SQLITE_TEXT || sqlite3_column_type(s, 1) != SQLITE_INTEGER ||
      sqlite3_column_type(s, 2) != SQLITE_BLOB) {
    return Result::failed;
  }
  const unsigned char* group = sqlite3_column_text(s, 0);
  int groupSize = sqlite3_column_bytes(s, 0);
  row->accessGroup.assign(reinterpret_cast<const char*>(group), static_cast<size_t>(groupSize));
  row->protectionClass = sqlite3_column_int64(s, 1);
  const uint8_t* sealed = static_cast<const uint8_t*>(sqlite3_column_blob(s, 2));
  int sealedSize = sqlite3_column_bytes(s, 2);
  if (sealedSize > 0 && !sealed) return Result::failed;
  row->sealed.assign(sealed, sealed + sealedSize);
  return Result::ok;
}

bool ItemDatabase::upsert(const std::string& service, const std::string& account, const std::string& accessGroup,
                          int64_t protectionClass, const std::vector<uint8_t>& sealed) {
  StatementUse use(upsert_);
  if (!bindText(upsert_, 1, service) || !bindText(upsert_, 2, account) || !bindText(upsert_, 3, accessGroup) ||
      sqlite3_bind_int64(upsert_, 4, protectionClass) != SQLITE_OK ||
      sqlite3_bind_blob64(upsert_, 5, sealed.data(), sealed.size(), SQLITE_TRANSIENT) != SQLITE_OK) {
    return false;
  }
  return runToDone(upsert_);
}

bool ItemDatabase::remove(const std::string& service, const std::string& account,
                          const std::optional<std::string>& accessGroup) {
  sqlite3_stmt* s = accessGroup ? removeExact_ : removeAnyGroup_;
  StatementUse use(s);
  if (!bindText(s, 1, service) || !bindText(s, 2, account) || (accessGroup && !bindText(s, 3, *accessGroup))) {
    return false;
  }
  return runToDone(s);
}

bool ItemDatabase::removeService(const std::string& service) {
  StatementUse use(removeService_);
  if (!bindText(removeService_, 1, service)) return false;
  return runToDone(removeService_);
}

std::optional<int64_t> ItemDatabase::countRows() {
  StatementUse use(count_);
  if (sqlite3_step(count_) != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(count_, 0);
}

bool ItemDatabase::checkpoint() {
  return sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK;
}

std::string ItemDatabase::lastError() const { return sqlite3_errmsg(db_); }

bool ItemDatabase::runToDone(sqlite3_stmt* statement) { return sqlite3_step(statement) == SQLITE_DONE; }

}  // namespace platform
