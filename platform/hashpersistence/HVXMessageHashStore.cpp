#include "platform/hashpersistence/HVXMessageHashStore.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "platform/base/UniqueFd.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/paths/RootDirectory.h"
#include "platform/runtime/Clock.h"

namespace {

constexpr hvx::LogHandle kLog = OSLogHandleForHVXCategory("HVXMessageHashStore");
constexpr int kBusyTimeoutMilliseconds = 5000;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS hashes(hash BLOB PRIMARY KEY NOT NULL, created REAL NOT NULL) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS hashes_by_date ON hashes(created);"
    "PRAGMA user_version = 1;";

using platform::SqliteStatement;
using platform::SqliteStatementUse;

bool bindHash(SqliteStatement& s, const std::vector<uint8_t>& hash) { return s.bindBlob(1, hash) == SQLITE_OK; }

// Creates the file 0600 before SQLite does (which would use a wide default) and narrows an old one.
bool preparePrivateFile(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  ::chmod(file.parent_path().c_str(), 0700);
  hvx::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return (st.st_mode & 077) == 0 || ::fchmod(fd.get(), 0600) == 0;
}

}  // namespace

std::shared_ptr<HVXMessageHashStore> HVXMessageHashStore::open(const std::filesystem::path& file) {
  platform::SqliteConnection db;
  if (!preparePrivateFile(file)) {
    QLWarn(kLog, "Cannot create the message hash store %s: %s; duplicates are not detected", file.string(),
           std::string(std::strerror(errno)));
  } else {
    std::string error;
    db = platform::SqliteConnection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                                          &error);
    if (!db) {
      QLWarn(kLog, "Cannot open the message hash store %s: %s; duplicates are not detected", file.string(),
             error);
    }
  }
  std::shared_ptr<HVXMessageHashStore> store(new HVXMessageHashStore(std::move(db), file.string()));
  if (store->db_ && !store->prepare()) {
    QLWarn(kLog, "The message hash store %s is not usable: %s; duplicates are not detected", file.string(),
           store->db_.errorMessage());
    store.reset(new HVXMessageHashStore(platform::SqliteConnection(), file.string()));
  }
  if (store->db_) {
    std::lock_guard guard(store->mutex_);
    store->pruneIfDue(platform::Clock::now());
  }
  return store;
}

std::shared_ptr<HVXMessageHashStore> HVXMessageHashStore::openForCurrentRoot() {
  return open(platform::RootDirectory::state() / "message-hashes.db");
}

HVXMessageHashStore::HVXMessageHashStore(platform::SqliteConnection db, std::string path)
    : db_(std::move(db)), path_(std::move(path)) {}

HVXMessageHashStore::~HVXMessageHashStore() = default;

bool HVXMessageHashStore::prepare() {
  sqlite3_busy_timeout(db_.handle(), kBusyTimeoutMilliseconds);
  if (db_.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;") != SQLITE_OK ||
      db_.exec(kSchema) != SQLITE_OK) {
    return false;
  }
  struct Statement {
    const char* sql;
    SqliteStatement* out;
  };
  const Statement statements[] = {
      {"SELECT 1 FROM hashes WHERE hash = ?1 AND created >= ?2", &contains_},
      {"INSERT INTO hashes(hash, created) VALUES(?1, ?2) ON CONFLICT(hash) DO UPDATE SET created = excluded.created",
       &upsert_},
      {"UPDATE hashes SET created = ?2 WHERE hash = ?1", &touch_},
      {"DELETE FROM hashes WHERE created < ?1", &prune_},
      {"SELECT count(*) FROM hashes", &count_},
  };
  for (const Statement& s : statements) {
    *s.out = db_.prepare(s.sql, true);
    if (!*s.out) return false;
  }
  return true;
}

bool HVXMessageHashStore::containsMessageHash(const std::vector<uint8_t>& hash) {
  std::lock_guard guard(mutex_);
  if (!db_ || hash.empty()) return false;
  SqliteStatementUse use(contains_);
  if (!bindHash(contains_, hash) ||
      contains_.bindDouble(2, platform::Clock::now() - kMaximumAgeSeconds) != SQLITE_OK) {
    return false;
  }
  return contains_.step() == SQLITE_ROW;
}

bool HVXMessageHashStore::addMessageHash(const std::vector<uint8_t>& hash) {
  std::lock_guard guard(mutex_);
  if (!db_ || hash.empty()) return false;
  const double now = platform::Clock::now();
  bool ok;
  {
    SqliteStatementUse use(upsert_);
    ok = bindHash(upsert_, hash) && upsert_.bindDouble(2, now) == SQLITE_OK &&
         upsert_.step() == SQLITE_DONE;
  }
  if (!ok) QLWarn(kLog, "Cannot add a message hash: %s", db_.errorMessage());
  pruneIfDue(now);
  return ok;
}

void HVXMessageHashStore::updateCreationDateForHash(const std::vector<uint8_t>& hash) {
  std::lock_guard guard(mutex_);
  if (!db_ || hash.empty()) return;
  SqliteStatementUse use(touch_);
  if (!bindHash(touch_, hash) || touch_.bindDouble(2, platform::Clock::now()) != SQLITE_OK ||
      touch_.step() != SQLITE_DONE) {
    QLWarn(kLog, "Cannot refresh a message hash: %s", db_.errorMessage());
  }
}

int64_t HVXMessageHashStore::removeHashesOlderThan(double date) {
  std::lock_guard guard(mutex_);
  if (!db_) return 0;
  SqliteStatementUse use(prune_);
  if (prune_.bindDouble(1, date) != SQLITE_OK || prune_.step() != SQLITE_DONE) return 0;
  return db_.changes();
}

std::optional<int64_t> HVXMessageHashStore::count() {
  std::lock_guard guard(mutex_);
  if (!db_) return std::nullopt;
  SqliteStatementUse use(count_);
  if (count_.step() != SQLITE_ROW) return std::nullopt;
  return count_.int64Column(0);
}

void HVXMessageHashStore::pruneIfDue(double now) {
  if (lastPrune_ != 0 && now - lastPrune_ < kPruneIntervalSeconds && now >= lastPrune_) return;
  lastPrune_ = now;
  SqliteStatementUse use(prune_);
  if (prune_.bindDouble(1, now - kMaximumAgeSeconds) != SQLITE_OK || prune_.step() != SQLITE_DONE) {
    QLWarn(kLog, "Cannot age the message hashes: %s", db_.errorMessage());
  }
}
