#include "platform/keychain/ItemDatabase.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/base/UniqueFd.h"
#include "platform/files/DurableFile.h"
#include "platform/keychain/WriteAheadLogCheck.h"

namespace platform {
namespace {

// Must match the user_version set at the end of kCreateSchema; open() compares the file's number
// with this one.
constexpr int kSchemaVersion = 1;
constexpr int kBusyTimeoutMilliseconds = 5000;

// The version is set last, so a creation that stops halfway leaves the old number and the next
// opening runs it again, which IF NOT EXISTS allows. The three-column key is what the upsert's
// conflict clause relies on.
constexpr const char* kCreateSchema =
    "CREATE TABLE IF NOT EXISTS items("
    " service TEXT NOT NULL,"
    " account TEXT NOT NULL,"
    " access_group TEXT NOT NULL,"
    " protection_class INTEGER NOT NULL,"
    " sealed BLOB NOT NULL,"
    " PRIMARY KEY(service, account, access_group));"
    "PRAGMA user_version = 1;";

bool bindText(SqliteStatement& s, int index, const std::string& text) { return s.bindText(index, text) == SQLITE_OK; }

// SQLite creates the main file with a wide default mode; create it ourselves first, and narrow
// any file already there. `created` (when given) tells whether this call made the file.
bool preparePrivateFile(const std::filesystem::path& file, bool mustExist, std::string* error,
                        bool* created = nullptr) {
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  hvx::UniqueFd fd(::open(file.c_str(), kFlags));
  if (!fd && errno == ENOENT && !mustExist) {
    fd.reset(::open(file.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
    if (fd && created) *created = true;
    if (!fd && errno == EEXIST) fd.reset(::open(file.c_str(), kFlags));  // made by another meanwhile
  }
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

void removeWithJournals(const std::string& file) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((file + suffix).c_str());
}

// Removes the temporaries ("<file>.new-<pid>-<n>") that processes no longer running left.
void removeAbandonedBuilds(const std::filesystem::path& file) {
  const std::string prefix = file.filename().string() + ".new-";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) continue;
    const size_t journal = name.find_first_of("-", prefix.size() + std::to_string(pid).size() + 1);
    removeWithJournals((file.parent_path() / name.substr(0, journal)).string());
  }
}

// A store that is not there yet is built whole under a name of this process's own and then
// linked into place: its layout costs one sync of the file and one of the directory, where
// building it in place paid a synced transaction for each step, and a crash part way leaves no
// half-made store behind, only the temporary, which a later build removes. Another process that
// placed its store first wins: this one's is dropped and theirs opened.
bool buildMissingDatabase(const std::filesystem::path& file, std::string* error, bool* directorySyncOwed) {
  if (::access(file.c_str(), F_OK) == 0 || errno != ENOENT) return true;
  removeAbandonedBuilds(file);
  static std::atomic<uint64_t> builds{0};
  const std::string temporary =
      file.string() + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(builds.fetch_add(1));
  bool created = false;
  if (!preparePrivateFile(temporary, false, error, &created)) return false;
  {
    std::string reason;
    SqliteConnection connection = SqliteConnection::open(
        temporary, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, &reason);
    std::optional<std::string> mode;
    if (connection && connection.exec("PRAGMA synchronous = OFF", &reason) == SQLITE_OK) {
      mode = connection.singleText("PRAGMA journal_mode = WAL");
    }
    if (!mode || *mode != "wal" || connection.exec(kCreateSchema, &reason) != SQLITE_OK) {
      *error = file.string() + ": cannot lay out a new store: " + (reason.empty() ? connection.errorMessage() : reason);
      connection.close();
      removeWithJournals(temporary);
      return false;
    }
  }  // closed: the log is copied into the file and removed
  hvx::UniqueFd fd(::open(temporary.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) {
    *error = temporary + ": " + std::strerror(errno);
    removeWithJournals(temporary);
    return false;
  }
  fd.reset();
  // A directory that takes no links (EPERM and the like) gets its store built in place instead.
  if (::link(temporary.c_str(), file.c_str()) == 0) *directorySyncOwed = true;
  removeWithJournals(temporary);
  return true;
}

}  // namespace

std::unique_ptr<ItemDatabase> ItemDatabase::open(const std::filesystem::path& file, std::string* error,
                                                 bool* directorySyncOwed) {
  std::string ignored;
  if (!error) error = &ignored;
  bool syncOwed = false;
  if (!buildMissingDatabase(file, error, &syncOwed)) return nullptr;
  bool created = false;
  if (!preparePrivateFile(file, false, error, &created)) return nullptr;
  // A file made here after all (its directory refuses links) has its name made durable too.
  syncOwed = syncOwed || created;
  if (directorySyncOwed) {
    *directorySyncOwed = *directorySyncOwed || syncOwed;
  } else if (syncOwed) {
    syncDirectory(file.parent_path());
  }
  // Before SQLite's recovery rewrites the index from whatever log it finds.
  if (std::optional<std::string> lost = findLostWriteAheadLogFrames(file.string() + "-wal", file.string() + "-shm")) {
    *error = *lost + "; the store stays closed until the log is restored (or its index " + file.filename().string() +
             "-shm is removed, giving those items up)";
    return nullptr;
  }

  // SQLite gives the journal files the main file's mode; narrow any left from an earlier run.
  // Before the connection: record locks belong to the process, so closing a descriptor of ours to
  // the index would drop SQLite's hold on it, and the next process to open the store would take
  // itself for the first and reset the index under this one.
  for (const char* suffix : {"-wal", "-shm"}) {
    if (!preparePrivateFile(file.string() + suffix, true, error)) return nullptr;
  }

  std::string reason;
  SqliteConnection connection =
      SqliteConnection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, &reason);
  if (!connection) {
    *error = file.string() + ": " + reason;
    return nullptr;
  }
  sqlite3* raw = connection.handle();
  std::unique_ptr<ItemDatabase> db(new ItemDatabase(std::move(connection)));
  const SqliteConnection& c = db->db_;
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMilliseconds);

  std::optional<std::string> mode = c.singleText("PRAGMA journal_mode = WAL");
  if (!mode || *mode != "wal") {
    *error = file.string() + ": not a usable database: " + c.errorMessage();
    return nullptr;
  }
  // SQLite has read the log as far as it checks; what it dropped beyond that must not pass for
  // items that were never stored. The check holds the write lock, so no writer moves the log.
  if (c.exec("BEGIN IMMEDIATE", error) != SQLITE_OK) return nullptr;
  std::optional<std::string> damage = findWriteAheadLogDamage(file.string() + "-wal");
  c.exec("ROLLBACK");
  if (damage) {
    // Closing would checkpoint what SQLite kept and delete the log: keep it whole for repair.
    sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    *error = *damage + "; the store stays closed until it is repaired";
    return nullptr;
  }
  if (c.exec("PRAGMA synchronous = FULL", error) != SQLITE_OK) return nullptr;
  std::optional<int64_t> version = c.singleInteger("PRAGMA user_version");
  if (!version) {
    *error = file.string() + ": not a usable database: " + c.errorMessage();
    return nullptr;
  }
  if (*version > kSchemaVersion) {
    *error = file.string() + ": written by a newer version (layout " + std::to_string(*version) + ")";
    return nullptr;
  }
  if (*version < kSchemaVersion && c.exec(kCreateSchema, error) != SQLITE_OK) return nullptr;
  if (!db->prepareAll(error)) return nullptr;

  return db;
}

ItemDatabase::ItemDatabase(SqliteConnection db) : db_(std::move(db)) {}

// The statements go first (declared after the connection), so that the last connection's close
// checkpoints the log into the main file and removes it.
ItemDatabase::~ItemDatabase() = default;

bool ItemDatabase::prepareAll(std::string* error) {
  struct {
    SqliteStatement* target;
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
      {&countByService_, "SELECT service, count(*) FROM items GROUP BY service"},
  };
  for (auto& s : statements) {
    *s.target = db_.prepare(s.sql, true);
    if (!*s.target) {
      *error = std::string("cannot prepare a statement: ") + db_.errorMessage();
      return false;
    }
  }
  return true;
}

ItemDatabase::Result ItemDatabase::find(const std::string& service, const std::string& account,
                                        const std::optional<std::string>& accessGroup, Row* row) {
  // Both statements take service and account as parameters 1 and 2; only the exact one has a
  // third, so the group is bound only when given.
  SqliteStatement& s = accessGroup ? findExact_ : findAnyGroup_;
  SqliteStatementUse use(s);
  if (!bindText(s, 1, service) || !bindText(s, 2, account) || (accessGroup && !bindText(s, 3, *accessGroup))) {
    return Result::failed;
  }
  int rc = s.step();
  if (rc == SQLITE_DONE) return Result::notFound;
  if (rc != SQLITE_ROW) return Result::failed;
  // SQLite does not enforce declared column types, so a row may hold another kind of value. Such a
  // row is a failure, not a converted value, and the caller's Row stays untouched.
  if (s.columnType(0) != SQLITE_TEXT || s.columnType(1) != SQLITE_INTEGER || s.columnType(2) != SQLITE_BLOB) {
    return Result::failed;
  }
  row->accessGroup = s.textColumn(0);
  row->protectionClass = s.int64Column(1);
  row->sealed = s.blobColumn(2);
  return Result::ok;
}

bool ItemDatabase::upsert(const std::string& service, const std::string& account, const std::string& accessGroup,
                          int64_t protectionClass, const std::vector<uint8_t>& sealed) {
  // One statement inserts or replaces, so the class and the sealed value change together and a
  // reader never sees the new one beside the old other.
  SqliteStatementUse use(upsert_);
  if (!bindText(upsert_, 1, service) || !bindText(upsert_, 2, account) || !bindText(upsert_, 3, accessGroup) ||
      upsert_.bindInt64(4, protectionClass) != SQLITE_OK || upsert_.bindBlob(5, sealed) != SQLITE_OK) {
    return false;
  }
  return upsert_.step() == SQLITE_DONE;
}

bool ItemDatabase::remove(const std::string& service, const std::string& account,
                          const std::optional<std::string>& accessGroup) {
  SqliteStatement& s = accessGroup ? removeExact_ : removeAnyGroup_;
  SqliteStatementUse use(s);
  if (!bindText(s, 1, service) || !bindText(s, 2, account) || (accessGroup && !bindText(s, 3, *accessGroup))) {
    return false;
  }
  // A DELETE that matches no row also ends in SQLITE_DONE, so removing an absent item returns
  // true.
  return s.step() == SQLITE_DONE;
}

bool ItemDatabase::removeService(const std::string& service) {
  SqliteStatementUse use(removeService_);
  if (!bindText(removeService_, 1, service)) return false;
  return removeService_.step() == SQLITE_DONE;
}

std::optional<int64_t> ItemDatabase::countRows() {
  SqliteStatementUse use(count_);
  // count(*) gives one row even for an empty table, so anything else is an error; the caller gets
  // nullopt and cannot mistake it for 0.
  if (count_.step() != SQLITE_ROW) return std::nullopt;
  return count_.int64Column(0);
}

std::optional<std::map<std::string, int64_t>> ItemDatabase::countRowsByService() {
  SqliteStatementUse use(countByService_);
  std::map<std::string, int64_t> counts;
  int rc = SQLITE_ROW;
  while ((rc = countByService_.step()) == SQLITE_ROW) counts[countByService_.textColumn(0)] = countByService_.int64Column(1);
  if (rc != SQLITE_DONE) return std::nullopt;
  return counts;
}

bool ItemDatabase::checkpoint() {
  // TRUNCATE copies the whole log into the main file and cuts the log to zero length. If another
  // connection still blocks this after the busy timeout, the result is false and the committed
  // rows remain in the log.
  return sqlite3_wal_checkpoint_v2(db_.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK;
}

bool ItemDatabase::setSyncedCommits(bool synced) {
  // Unsynced, SQLite syncs nothing at all: not even the header of a log it starts, nor (on a
  // store just made) the directory that gained the log. So it must copy nothing into the main
  // file meanwhile either, which an automatic checkpoint would do without syncing the log first.
  constexpr const char* kSynced = "PRAGMA synchronous = FULL; PRAGMA wal_autocheckpoint = 1000";
  constexpr const char* kUnsynced = "PRAGMA synchronous = OFF; PRAGMA wal_autocheckpoint = 0";
  return sqlite3_exec(db_.handle(), synced ? kSynced : kUnsynced, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string ItemDatabase::lastError() const { return db_.errorMessage(); }

}  // namespace platform
