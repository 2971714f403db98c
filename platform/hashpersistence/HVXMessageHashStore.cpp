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

// Version 1 had no owner column and no delivered table; its hashes keep no owner.
constexpr int kSchemaVersion = 2;
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS hashes(hash BLOB PRIMARY KEY NOT NULL, created REAL NOT NULL, owner TEXT) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS hashes_by_date ON hashes(created);"
    "CREATE TABLE IF NOT EXISTS delivered(service TEXT NOT NULL, guid TEXT NOT NULL, owner TEXT NOT NULL,"
    " created REAL NOT NULL, PRIMARY KEY(service, guid)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS delivered_by_date ON delivered(service, created);";

// One use of a prepared statement: reset and unbound when it goes away.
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

bool bindHash(sqlite3_stmt* s, const std::vector<uint8_t>& hash) {
  return sqlite3_bind_blob64(s, 1, hash.data(), hash.size(), SQLITE_TRANSIENT) == SQLITE_OK;
}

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
  sqlite3* raw = nullptr;
  if (!preparePrivateFile(file)) {
    QLWarn(kLog, "Cannot create the message hash store %s: %s; duplicates are not detected", file.string(),
           std::string(std::strerror(errno)));
  } else if (sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                             nullptr) != SQLITE_OK) {
    QLWarn(kLog, "Cannot open the message hash store %s: %s; duplicates are not detected", file.string(),
           std::string(raw ? sqlite3_errmsg(raw) : "out of memory"));
    sqlite3_close(raw);
    raw = nullptr;
  }
  std::shared_ptr<HVXMessageHashStore> store(new HVXMessageHashStore(raw, file.string()));
  if (store->db_ && !store->prepare()) {
    QLWarn(kLog, "The message hash store %s is not usable: %s; duplicates are not detected", file.string(),
           std::string(sqlite3_errmsg(store->db_)));
    store.reset(new HVXMessageHashStore(nullptr, file.string()));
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

HVXMessageHashStore::HVXMessageHashStore(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

HVXMessageHashStore::~HVXMessageHashStore() {
  for (sqlite3_stmt* s : {contains_, upsert_, touch_, prune_, count_, owned_, delivered_, noteDelivered_,
                          trimDelivered_, pruneDelivered_}) {
    sqlite3_finalize(s);
  }
  if (db_) sqlite3_close(db_);
}

bool HVXMessageHashStore::prepare() {
  sqlite3_busy_timeout(db_, kBusyTimeoutMilliseconds);
  if (sqlite3_exec(db_, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr) !=
          SQLITE_OK ||
      !migrate()) {
    return false;
  }
  struct Statement {
    const char* sql;
    sqlite3_stmt** out;
  };
  const Statement statements[] = {
      {"SELECT 1 FROM hashes WHERE hash = ?1 AND created >= ?2", &contains_},
      {"INSERT INTO hashes(hash, created, owner) VALUES(?1, ?2, ?3)"
       " ON CONFLICT(hash) DO UPDATE SET created = excluded.created, owner = excluded.owner",
       &upsert_},
      {"UPDATE hashes SET created = ?2 WHERE hash = ?1", &touch_},
      {"DELETE FROM hashes WHERE created < ?1", &prune_},
      {"SELECT count(*) FROM hashes", &count_},
      {"SELECT owner FROM hashes WHERE hash = ?1 AND created >= ?2", &owned_},
      {"SELECT owner FROM delivered WHERE service = ?1 AND guid = ?2 AND created >= ?3", &delivered_},
      {"INSERT INTO delivered(service, guid, owner, created) VALUES(?1, ?2, ?3, ?4)"
       " ON CONFLICT(service, guid) DO UPDATE SET owner = excluded.owner, created = excluded.created",
       &noteDelivered_},
      {"DELETE FROM delivered WHERE service = ?1 AND created < (SELECT created FROM delivered WHERE service = ?1"
       " ORDER BY created DESC LIMIT 1 OFFSET ?2)",
       &trimDelivered_},
      {"DELETE FROM delivered WHERE created < ?1", &pruneDelivered_},
  };
  for (const Statement& s : statements) {
    if (sqlite3_prepare_v3(db_, s.sql, -1, SQLITE_PREPARE_PERSISTENT, s.out, nullptr) != SQLITE_OK) return false;
  }
  return true;
}

bool HVXMessageHashStore::migrate() {
  int version = 0;
  {
    sqlite3_stmt* read = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &read, nullptr) != SQLITE_OK) return false;
    if (sqlite3_step(read) == SQLITE_ROW) version = sqlite3_column_int(read, 0);
    sqlite3_finalize(read);
  }
  if (version >= kSchemaVersion) return sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr) == SQLITE_OK;
  std::string steps = "BEGIN;";
  if (version == 1) steps += "ALTER TABLE hashes ADD COLUMN owner TEXT;";
  steps += kSchema;
  steps += "PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";COMMIT;";
  if (sqlite3_exec(db_, steps.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return false;
}

bool HVXMessageHashStore::containsMessageHash(const std::vector<uint8_t>& hash) {
  std::lock_guard guard(mutex_);
  if (!db_ || hash.empty()) return false;
  StatementUse use(contains_);
  if (!bindHash(contains_, hash) ||
      sqlite3_bind_double(contains_, 2, platform::Clock::now() - kMaximumAgeSeconds) != SQLITE_OK) {
    return false;
  }
  return sqlite3_step(contains_) == SQLITE_ROW;
}

bool HVXMessageHashStore::addMessageHash(const std::vector<uint8_t>& hash) {
  std::lock_guard guard(mutex_);
  if (!db_ || hash.empty()) return false;
  const double now = platform::Clock::now();
  bool ok;
  {
    StatementUse use(upsert_);
    ok = bindHash(upsert_, hash) && sqlite3_bind_double(upsert_, 2, now) == SQLITE_OK &&
         sqlite3_step(upsert_) == SQLITE_DONE;
  }
  if (!ok) QLWarn(kLog, "Cannot add a message hash: %s", std::string(sqlite3_errmsg(db_)));
  pruneIfDue(now);
  return ok;
}

HVXMessageHashStore::HashCheck HVXMessageHashStore::checkAndAddMessageHashForOwner(
    const std::vector<uint8_t>& hash, const std::optional<std::string>& owner) {
  std::lock_guard guard(mutex_);
  if (!db_ || hash.empty()) return HashCheck::fresh;
  const double now = platform::Clock::now();
  const std::string ownerText = owner.value_or("");
  std::optional<HashCheck> found;
  {
    StatementUse use(owned_);
    if (bindHash(owned_, hash) && sqlite3_bind_double(owned_, 2, now - kMaximumAgeSeconds) == SQLITE_OK &&
        sqlite3_step(owned_) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(owned_, 0);
      const bool sameCopy = text && !ownerText.empty() && ownerText == reinterpret_cast<const char*>(text);
      found = sameCopy ? HashCheck::reopened : HashCheck::duplicate;
    }
  }
  // A known hash keeps its owner and only takes the current date; one that aged out is new again.
  bool ok;
  if (found) {
    StatementUse use(touch_);
    ok = bindHash(touch_, hash) && sqlite3_bind_double(touch_, 2, now) == SQLITE_OK && sqlite3_step(touch_) == SQLITE_DONE;
  } else {
    StatementUse use(upsert_);
    ok = bindHash(upsert_, hash) && sqlite3_bind_double(upsert_, 2, now) == SQLITE_OK &&
         (ownerText.empty() ? sqlite3_bind_null(upsert_, 3)
                            : sqlite3_bind_text(upsert_, 3, ownerText.data(), static_cast<int>(ownerText.size()),
                                                SQLITE_TRANSIENT)) == SQLITE_OK &&
         sqlite3_step(upsert_) == SQLITE_DONE;
  }
  if (!ok) QLWarn(kLog, "Cannot record a message hash: %s", std::string(sqlite3_errmsg(db_)));
  pruneIfDue(now);
  return found.value_or(HashCheck::fresh);
}

std::shared_ptr<HVXMessageHashStore::StoredCopyClaim> HVXMessageHashStore::claimOpeningForStoredCopy(
    const std::vector<uint8_t>& protectedMessage, const std::string& storageGuid) {
  uint64_t id;
  {
    std::lock_guard guard(claimsMutex_);
    id = nextClaim_++;
    claims_[protectedMessage].emplace_back(id, storageGuid);
  }
  return std::make_shared<StoredCopyClaim>(weak_from_this(), protectedMessage, id);
}

std::optional<std::string> HVXMessageHashStore::takeStoredCopyClaim(const std::vector<uint8_t>& protectedMessage) {
  std::lock_guard guard(claimsMutex_);
  auto found = claims_.find(protectedMessage);
  if (found == claims_.end() || found->second.empty()) return std::nullopt;
  std::string owner = std::move(found->second.front().second);
  found->second.pop_front();
  if (found->second.empty()) claims_.erase(found);
  return owner;
}

std::optional<std::string> HVXMessageHashStore::storedCopyClaimedFor(const std::vector<uint8_t>& protectedMessage) {
  std::lock_guard guard(claimsMutex_);
  auto found = claims_.find(protectedMessage);
  if (found == claims_.end() || found->second.empty()) return std::nullopt;
  return found->second.front().second;
}

void HVXMessageHashStore::forgetClaim(const std::vector<uint8_t>& protectedMessage, uint64_t id) {
  std::lock_guard guard(claimsMutex_);
  auto found = claims_.find(protectedMessage);
  if (found == claims_.end()) return;
  std::deque<std::pair<uint64_t, std::string>>& list = found->second;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->first == id) {
      list.erase(it);
      break;
    }
  }
  if (list.empty()) claims_.erase(found);
}

bool HVXMessageHashStore::noteDeliveryIsRepeat(const std::string& service, const std::string& guid,
                                               const std::string& storageGuid) {
  std::lock_guard guard(mutex_);
  if (!db_ || guid.empty()) return false;
  const double now = platform::Clock::now();
  const auto bindText = [](sqlite3_stmt* s, int index, const std::string& text) {
    return sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
  };
  {
    StatementUse use(delivered_);
    if (bindText(delivered_, 1, service) && bindText(delivered_, 2, guid) &&
        sqlite3_bind_double(delivered_, 3, now - kMaximumAgeSeconds) == SQLITE_OK &&
        sqlite3_step(delivered_) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(delivered_, 0);
      const std::string first = text ? reinterpret_cast<const char*>(text) : "";
      if (first.empty() || first != storageGuid) return true;
    }
  }
  bool ok;
  {
    StatementUse use(noteDelivered_);
    ok = bindText(noteDelivered_, 1, service) && bindText(noteDelivered_, 2, guid) &&
         bindText(noteDelivered_, 3, storageGuid) && sqlite3_bind_double(noteDelivered_, 4, now) == SQLITE_OK &&
         sqlite3_step(noteDelivered_) == SQLITE_DONE;
  }
  if (ok) {
    StatementUse use(trimDelivered_);
    ok = bindText(trimDelivered_, 1, service) && sqlite3_bind_int64(trimDelivered_, 2, kDeliveredPerService - 1) == SQLITE_OK &&
         sqlite3_step(trimDelivered_) == SQLITE_DONE;
  }
  if (!ok) QLWarn(kLog, "Cannot note a delivered message identifier: %s", std::string(sqlite3_errmsg(db_)));
  pruneIfDue(now);
  return false;
}

void HVXMessageHashStore::updateCreationDateForHash(const std::vector<uint8_t>& hash) {
  std::lock_guard guard(mutex_);
  if (!db_ || hash.empty()) return;
  StatementUse use(touch_);
  if (!bindHash(touch_, hash) || sqlite3_bind_double(touch_, 2, platform::Clock::now()) != SQLITE_OK ||
      sqlite3_step(touch_) != SQLITE_DONE) {
    QLWarn(kLog, "Cannot refresh a message hash: %s", std::string(sqlite3_errmsg(db_)));
  }
}

int64_t HVXMessageHashStore::removeHashesOlderThan(double date) {
  std::lock_guard guard(mutex_);
  if (!db_) return 0;
  StatementUse use(prune_);
  if (sqlite3_bind_double(prune_, 1, date) != SQLITE_OK || sqlite3_step(prune_) != SQLITE_DONE) return 0;
  return sqlite3_changes64(db_);
}

std::optional<int64_t> HVXMessageHashStore::count() {
  std::lock_guard guard(mutex_);
  if (!db_) return std::nullopt;
  StatementUse use(count_);
  if (sqlite3_step(count_) != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(count_, 0);
}

void HVXMessageHashStore::pruneIfDue(double now) {
  if (lastPrune_ != 0 && now - lastPrune_ < kPruneIntervalSeconds && now >= lastPrune_) return;
  lastPrune_ = now;
  for (sqlite3_stmt* statement : {prune_, pruneDelivered_}) {
    StatementUse use(statement);
    if (sqlite3_bind_double(statement, 1, now - kMaximumAgeSeconds) != SQLITE_OK ||
        sqlite3_step(statement) != SQLITE_DONE) {
      QLWarn(kLog, "Cannot age the message hashes: %s", std::string(sqlite3_errmsg(db_)));
    }
  }
}
