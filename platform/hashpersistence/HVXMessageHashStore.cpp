/*
 * Keeps an SQLite record of message hashes and of delivered message identifiers, and answers
 * whether a message or delivery has been seen before. Opening prepares a private file, migrates
 * its schema, then prepares the statements the other methods reuse; if any of this fails, the
 * store stays usable without a connection and reports nothing as seen. Database calls run under
 * one mutex, and rows past the maximum age are ignored by lookups at once but deleted only by
 * occasional pruning. Separately, under a second mutex and in memory alone, it queues claims that
 * tie a protected message to the identifier of its stored copy.
 */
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
// Every statement is IF NOT EXISTS, so the same text serves a new file, an upgrade and an ordinary
// open. The date indexes serve the deletions by age, and the one on delivered also serves the
// per-service trim.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS hashes(hash BLOB PRIMARY KEY NOT NULL, created REAL NOT NULL, owner TEXT) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS hashes_by_date ON hashes(created);"
    "CREATE TABLE IF NOT EXISTS delivered(service TEXT NOT NULL, guid TEXT NOT NULL, owner TEXT NOT NULL,"
    " created REAL NOT NULL, PRIMARY KEY(service, guid)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS delivered_by_date ON delivered(service, created);";

using platform::SqliteConnection;
using platform::SqliteStatement;
using platform::SqliteStatementUse;

bool bindHash(SqliteStatement& s, const std::vector<uint8_t>& hash) { return s.bindBlob(1, hash) == SQLITE_OK; }

bool bindText(SqliteStatement& s, int index, const std::string& text) { return s.bindText(index, text) == SQLITE_OK; }

// Creates the file 0600 before SQLite does (which would use a wide default) and narrows an old one.
bool preparePrivateFile(const std::filesystem::path& file) {
  // The error code is not examined, because a directory that could not be made shows up as a
  // failed open below.
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  ::chmod(file.parent_path().c_str(), 0700);
  // O_NOFOLLOW refuses a symbolic link as the last path component. The checks that follow use the
  // descriptor, not the path, so they concern the very file that was opened.
  hvx::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The mode given to open applies only to a file it creates, so an existing one is narrowed here:
  // 0644 & 077 is 044, which leads to the fchmod, while 0600 & 077 is 0.
  return (st.st_mode & 077) == 0 || ::fchmod(fd.get(), 0600) == 0;
}

}  // namespace

std::shared_ptr<HVXMessageHashStore> HVXMessageHashStore::open(const std::filesystem::path& file) {
  SqliteConnection db;
  if (!preparePrivateFile(file)) {
    QLWarn(kLog, "Cannot create the message hash store %s: %s; duplicates are not detected", file.string(),
           std::string(std::strerror(errno)));
  } else {
    std::string reason;
    // There is no SQLITE_OPEN_CREATE, so the file must already exist; SQLite accepts the empty one
    // made above as a new database. NOMUTEX turns off SQLite's own locking of the connection,
    // which makes holding mutex_ around each use essential.
    db = SqliteConnection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, &reason);
    if (!db) {
      QLWarn(kLog, "Cannot open the message hash store %s: %s; duplicates are not detected", file.string(), reason);
    }
  }
  // The store must be owned by a shared_ptr, since claims take weak_from_this().
  std::shared_ptr<HVXMessageHashStore> store(new HVXMessageHashStore(std::move(db), file.string()));
  if (store->db_ && !store->prepare()) {
    QLWarn(kLog, "The message hash store %s is not usable: %s; duplicates are not detected", file.string(),
           store->db_.errorMessage());
    // Swaps in a store with no connection, so callers never get null: lookups answer false or
    // fresh, count() answers none, and the in-memory claims go on working.
    store.reset(new HVXMessageHashStore(SqliteConnection(), file.string()));
  }
  if (store->db_) {
    // pruneIfDue expects its caller to hold mutex_.
    std::lock_guard guard(store->mutex_);
    store->pruneIfDue(platform::Clock::now());
  }
  return store;
}

std::shared_ptr<HVXMessageHashStore> HVXMessageHashStore::openForCurrentRoot() {
  return open(platform::RootDirectory::state() / "message-hashes.db");
}

HVXMessageHashStore::HVXMessageHashStore(SqliteConnection db, std::string path)
    : db_(std::move(db)), path_(std::move(path)) {}

// The statements go first (declared after the connection), then the connection closes.
HVXMessageHashStore::~HVXMessageHashStore() = default;

// The order matters. The busy timeout comes first so that the steps after it wait for another
// connection's lock, and migration precedes the statements because those name the owner column and
// the delivered table, which an older file lacks.
bool HVXMessageHashStore::prepare() {
  sqlite3_busy_timeout(db_.handle(), kBusyTimeoutMilliseconds);
  if (db_.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;") != SQLITE_OK || !migrate()) {
    return false;
  }
  struct Statement {
    const char* sql;
    SqliteStatement* out;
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
      {"BEGIN IMMEDIATE", &begin_},
      {"COMMIT", &commit_},
  };
  for (const Statement& s : statements) {
    *s.out = db_.prepare(s.sql, true);
    if (!*s.out) return false;
  }
  return true;
}

// Brings the file to kSchemaVersion in one transaction. A new file reads as version 0 and gets the
// tables outright; version 1 first gains the owner column, because CREATE TABLE IF NOT EXISTS
// would leave its existing hashes table unchanged. A newer version number is kept as it is.
bool HVXMessageHashStore::migrate() {
  int version = 0;
  {
    SqliteStatement read = db_.prepare("PRAGMA user_version");
    if (!read) return false;
    if (read.step() == SQLITE_ROW) version = static_cast<int>(read.int64Column(0));
  }
  if (version >= kSchemaVersion) return db_.exec(kSchema) == SQLITE_OK;
  std::string steps = "BEGIN;";
  if (version == 1) steps += "ALTER TABLE hashes ADD COLUMN owner TEXT;";
  steps += kSchema;
  // The version is written inside the same transaction, so an interrupted upgrade keeps the old
  // number and is run again at the next open.
  steps += "PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";COMMIT;";
  if (db_.exec(steps.c_str()) == SQLITE_OK) return true;
  // A failing statement stops the batch before its COMMIT, which would leave the transaction open
  // on this connection.
  db_.exec("ROLLBACK");
  return false;
}

bool HVXMessageHashStore::containsMessageHash(const std::vector<uint8_t>& hash) {
  std::lock_guard guard(mutex_);
  if (!db_ || hash.empty()) return false;
  SqliteStatementUse use(contains_);
  // The age limit is part of the query, so an expired hash counts as absent even while its row
  // still awaits pruning.
  if (!bindHash(contains_, hash) || contains_.bindDouble(2, platform::Clock::now() - kMaximumAgeSeconds) != SQLITE_OK) {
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
    ok = bindHash(upsert_, hash) && upsert_.bindDouble(2, now) == SQLITE_OK && upsert_.step() == SQLITE_DONE;
  }
  // The message is read before pruning, which runs more statements on the same connection and
  // would replace it.
  if (!ok) QLWarn(kLog, "Cannot add a message hash: %s", db_.errorMessage());
  pruneIfDue(now);
  return ok;
}

// Looks up and records under one lock, so two threads using this store cannot both get fresh for
// one recorded hash. With a hash first recorded for "A", a call for "A" gives reopened, while one
// for "B" or for no owner gives duplicate.
HVXMessageHashStore::HashCheck HVXMessageHashStore::checkAndAddMessageHashForOwner(
    const std::vector<uint8_t>& hash, const std::optional<std::string>& owner) {
  std::lock_guard guard(mutex_);
  if (!db_ || hash.empty()) return HashCheck::fresh;
  const double now = platform::Clock::now();
  const std::string ownerText = owner.value_or("");
  std::optional<HashCheck> found;
  {
    SqliteStatementUse use(owned_);
    if (bindHash(owned_, hash) && owned_.bindDouble(2, now - kMaximumAgeSeconds) == SQLITE_OK &&
        owned_.step() == SQLITE_ROW) {
      // A hash recorded without an owner reads back as "", which no copy matches.
      const bool sameCopy = !ownerText.empty() && ownerText == owned_.textColumn(0);
      found = sameCopy ? HashCheck::reopened : HashCheck::duplicate;
    }
  }
  // A known hash keeps its owner and only takes the current date; one that aged out is new again.
  bool ok;
  if (found) {
    SqliteStatementUse use(touch_);
    ok = bindHash(touch_, hash) && touch_.bindDouble(2, now) == SQLITE_OK && touch_.step() == SQLITE_DONE;
  } else {
    // The row may still exist if it expired but was not pruned; the upsert then replaces its owner
    // as well as its date.
    SqliteStatementUse use(upsert_);
    ok = bindHash(upsert_, hash) && upsert_.bindDouble(2, now) == SQLITE_OK &&
         (ownerText.empty() ? upsert_.bindNull(3) : upsert_.bindText(3, ownerText)) == SQLITE_OK &&
         upsert_.step() == SQLITE_DONE;
  }
  if (!ok) QLWarn(kLog, "Cannot record a message hash: %s", db_.errorMessage());
  pruneIfDue(now);
  // The answer comes from the lookup alone, so a failed write is logged but does not change it.
  return found.value_or(HashCheck::fresh);
}

// Queues a claim for the message's bytes. The same message can be claimed several times, even with
// the same storageGuid, so each claim gets its own number by which forgetClaim finds it.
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

// Hands out the oldest claim and removes it; a later forgetClaim with its number then finds
// nothing and changes nothing. Emptied queues are erased so that the map does not grow with
// messages already dealt with.
std::optional<std::string> HVXMessageHashStore::takeStoredCopyClaim(const std::vector<uint8_t>& protectedMessage) {
  std::lock_guard guard(claimsMutex_);
  auto found = claims_.find(protectedMessage);
  if (found == claims_.end() || found->second.empty()) return std::nullopt;
  std::string owner = std::move(found->second.front().second);
  found->second.pop_front();
  if (found->second.empty()) claims_.erase(found);
  return owner;
}

// Shows the same claim takeStoredCopyClaim would return next, but leaves it queued.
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
      // Erasing from the deque invalidates the iterator, so the loop has to stop here.
      break;
    }
  }
  if (list.empty()) claims_.erase(found);
}

// Answers true when the identifier was already delivered from another stored copy. If "S1" was
// noted first, "S1" again gives false and renews the date, while "S2" gives true and leaves the
// row untouched. A failure to write the note also gives false.
bool HVXMessageHashStore::noteDeliveryIsRepeat(const std::string& service, const std::string& guid,
                                               const std::string& storageGuid) {
  std::lock_guard guard(mutex_);
  if (!db_ || guid.empty()) return false;
  const double now = platform::Clock::now();
  {
    SqliteStatementUse use(delivered_);
    if (bindText(delivered_, 1, service) && bindText(delivered_, 2, guid) &&
        delivered_.bindDouble(3, now - kMaximumAgeSeconds) == SQLITE_OK && delivered_.step() == SQLITE_ROW) {
      const std::string first = delivered_.textColumn(0);
      // A note without a storage identifier cannot be matched to a copy, so any further delivery
      // counts as a repeat.
      if (first.empty() || first != storageGuid) return true;
    }
  }
  // The note and the trim that makes room for it are one commit: once a service holds its most
  // recent identifiers, every new one drops the oldest.
  bool ok;
  {
    SqliteStatementUse use(begin_);
    ok = begin_.step() == SQLITE_DONE;
  }
  if (ok) {
    SqliteStatementUse use(noteDelivered_);
    ok = bindText(noteDelivered_, 1, service) && bindText(noteDelivered_, 2, guid) &&
         bindText(noteDelivered_, 3, storageGuid) && noteDelivered_.bindDouble(4, now) == SQLITE_OK &&
         noteDelivered_.step() == SQLITE_DONE;
  }
  if (ok) {
    SqliteStatementUse use(trimDelivered_);
    // The offset picks the date of the last row to keep. With a limit of 3 and dates 50, 40, 30,
    // 20, offset 2 finds 30 and only 20 goes. With fewer rows the subquery is NULL and nothing is
    // deleted; rows sharing the cutoff date stay.
    ok = bindText(trimDelivered_, 1, service) && trimDelivered_.bindInt64(2, kDeliveredPerService - 1) == SQLITE_OK &&
         trimDelivered_.step() == SQLITE_DONE;
  }
  if (ok) {
    SqliteStatementUse use(commit_);
    ok = commit_.step() == SQLITE_DONE;
  }
  if (!ok) {
    QLWarn(kLog, "Cannot note a delivered message identifier: %s", db_.errorMessage());
    db_.exec("ROLLBACK");
  }
  pruneIfDue(now);
  return false;
}

// A hash that is not stored matches no row, which still counts as success and adds nothing.
void HVXMessageHashStore::updateCreationDateForHash(const std::vector<uint8_t>& hash) {
  std::lock_guard guard(mutex_);
  if (!db_ || hash.empty()) return;
  SqliteStatementUse use(touch_);
  if (!bindHash(touch_, hash) || touch_.bindDouble(2, platform::Clock::now()) != SQLITE_OK ||
      touch_.step() != SQLITE_DONE) {
    QLWarn(kLog, "Cannot refresh a message hash: %s", db_.errorMessage());
  }
}

// Removes hashes strictly older than the date and leaves the delivered table alone. A result of 0
// can mean either that nothing matched or that the deletion failed.
int64_t HVXMessageHashStore::removeHashesOlderThan(double date) {
  std::lock_guard guard(mutex_);
  if (!db_) return 0;
  SqliteStatementUse use(prune_);
  if (prune_.bindDouble(1, date) != SQLITE_OK || prune_.step() != SQLITE_DONE) return 0;
  return db_.changes();
}

// Counts every row, including expired ones not yet pruned; none, unlike 0, means the count could
// not be read.
std::optional<int64_t> HVXMessageHashStore::count() {
  std::lock_guard guard(mutex_);
  if (!db_) return std::nullopt;
  SqliteStatementUse use(count_);
  if (count_.step() != SQLITE_ROW) return std::nullopt;
  return count_.int64Column(0);
}

void HVXMessageHashStore::pruneIfDue(double now) {
  // A lastPrune_ of 0 means this store has not pruned yet. A clock that moved backwards also
  // prunes at once, since otherwise the next pruning could be put off until the old time was
  // reached again.
  if (lastPrune_ != 0 && now - lastPrune_ < kPruneIntervalSeconds && now >= lastPrune_) return;
  // Set before the deletions, so a failing one is retried after the interval and not on every
  // call.
  lastPrune_ = now;
  for (SqliteStatement* statement : {&prune_, &pruneDelivered_}) {
    SqliteStatementUse use(*statement);
    if (statement->bindDouble(1, now - kMaximumAgeSeconds) != SQLITE_OK || statement->step() != SQLITE_DONE) {
      QLWarn(kLog, "Cannot age the message hashes: %s", db_.errorMessage());
    }
  }
}
