/*
 * Stores sealed items in a database inside one directory, with the sealing key in a file beside
 * it. open() prepares the directory, the database and the key in that order; afterwards one mutex
 * serializes the operations. An item operation checks its parameters, the upgrade flag and any
 * injected failure before it touches the database, which databaseLocked() opens again if close()
 * has dropped it. Writes finish in checkpointLocked(), which copies the log into the main file at
 * once, or leaves that for later while checkpoints are deferred or held.
 */
#include "platform/keychain/CredentialStore.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/files/DurableFile.h"
#include "platform/keychain/ItemDatabase.h"
#include "platform/keychain/ItemSealer.h"
#include "platform/keychain/KeyFile.h"
#include "platform/keychain/KeychainDiagnostics.h"
#include "platform/keychain/SettableProtectionState.h"

namespace platform {
namespace {

// mkdir also reports EEXIST when the name belongs to a plain file, so stat decides whether it is a
// directory. Only the last path component is created: the parent has to exist already.
bool ensurePrivateDirectory(const std::filesystem::path& directory, std::string* error) {
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = directory.string() + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = directory.string() + ": not a directory";
    return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<CredentialStore> CredentialStore::open(const std::filesystem::path& directory,
                                                       std::shared_ptr<ProtectionState> state, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  if (!ensurePrivateDirectory(directory, error)) return nullptr;
  // A new store's database and key file are each synced, and their names both made durable by one
  // sync of the directory once both are there (on the way out of here, whatever the outcome).
  bool directorySyncOwed = false;
  // Refers to the flag instead of copying it, because the flag is set later, by the database and
  // key file calls below. It is declared before the database, so on a failed open the database is
  // closed first and the directory synced after.
  struct DirectorySync {
    const std::filesystem::path& directory;
    const bool& owed;
    ~DirectorySync() {
      if (owed) syncDirectory(directory);
    }
  } directorySync{directory, directorySyncOwed};
  std::unique_ptr<ItemDatabase> database =
      ItemDatabase::open(directory / kDatabaseFileName, error, &directorySyncOwed);
  if (!database) return nullptr;

  KeyFile::Key key{};
  // Wipes this function's copy of the key on every return, failures included. OPENSSL_cleanse is
  // used because a plain memset of memory about to go out of scope may be optimized away.
  struct KeyWipe {
    KeyFile::Key& key;
    ~KeyWipe() { OPENSSL_cleanse(key.data(), key.size()); }
  } wipe{key};
  const std::filesystem::path keyPath = directory / kKeyFileName;
  // The first load may not create a key. A new one is made only when the database holds no rows,
  // since items sealed under a lost key would not open under a fresh one. With 3 rows and no key
  // file, open() fails and names the 3 items; with 0 rows, the second load creates the key.
  KeyFile::Outcome outcome = KeyFile::load(keyPath, false, &key, error);
  if (outcome == KeyFile::Outcome::missing) {
    std::optional<int64_t> rows = database->countRows();
    if (!rows) {
      *error = "cannot count the stored items: " + database->lastError();
      return nullptr;
    }
    if (*rows > 0) {
      *error = keyPath.string() + ": missing while " + std::to_string(*rows) + " items are stored";
      return nullptr;
    }
    outcome = KeyFile::load(keyPath, true, &key, error, &directorySyncOwed);
  }
  if (outcome != KeyFile::Outcome::loaded && outcome != KeyFile::Outcome::created) return nullptr;

  auto sealer = std::make_unique<ItemSealer>(key);
  if (!state) state = SettableProtectionState::processDefault();
  return std::shared_ptr<CredentialStore>(
      new CredentialStore(directory, std::move(database), std::move(sealer), std::move(state)));
}

CredentialStore::CredentialStore(std::filesystem::path directory, std::unique_ptr<ItemDatabase> database,
                                 std::unique_ptr<ItemSealer> sealer, std::shared_ptr<ProtectionState> state)
    : directory_(std::move(directory)),
      state_(std::move(state)),
      database_(std::move(database)),
      sealer_(std::move(sealer)) {}

// Takes no lock: by the time the destructor runs, no other thread may be using the object.
CredentialStore::~CredentialStore() { closeLocked(); }

void CredentialStore::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closeLocked();
}

void CredentialStore::closeLocked() {
  // The close copies the log into the main file: synced, even within a deferral.
  if (database_ && checkpointsDeferred_) database_->setSyncedCommits(true);
  database_.reset();
}

// The caller holds mutex_. A failed reopen leaves database_ null, so the next operation tries
// again. A database reopened during a deferral gets unsynced commits too, as the setting belongs
// to the connection that close() dropped. The sealer is kept across a close, so the key file is
// not read again.
ItemDatabase* CredentialStore::databaseLocked() {
  if (!database_) {
    std::string error;
    database_ = ItemDatabase::open(directory_ / kDatabaseFileName, &error);
    if (!database_) reportKeychainDiagnostic("cannot open the store again: " + error);
    if (database_ && checkpointsDeferred_) database_->setSyncedCommits(false);
  }
  return database_.get();
}

// Runs after a write has been committed, so a failed copy is only reported and the caller still
// returns success. Deferral is tested before the hold: a write made while both are on is still
// noted as owed.
void CredentialStore::checkpointLocked(ItemDatabase& database, const std::string& service) {
  if (checkpointsDeferred_) {
    checkpointOwed_ = true;
    return;
  }
  if (checkpointsHeld_ || database.checkpoint()) return;
  // The write itself is committed and synced in the log; only its copy into the main file waits.
  reportKeychainDiagnostic("cannot copy an item of service " + service + " into the main file: " +
                           database.lastError());
}

// Takes the injected status and clears it, so it affects one call. Callers come here after the
// parameter and upgrade checks, so a call refused by those leaves the injected status for the next
// one.
std::optional<KeychainStatus> CredentialStore::takeHook(std::optional<KeychainStatus>* hook) {
  std::optional<KeychainStatus> status = *hook;
  hook->reset();
  return status;
}

KeychainStatus CredentialStore::get(const std::string& service, const std::string& account,
                                    const std::optional<std::string>& accessGroup, std::vector<uint8_t>* data) {
  if (service.empty()) return KeychainStatus::badParameter;
  std::lock_guard<std::mutex> lock(mutex_);
  if (upgrading_) return KeychainStatus::storeUpgrading;
  if (auto injected = takeHook(&nextReadFailure_)) return *injected;
  ItemDatabase* database = databaseLocked();
  if (!database) return KeychainStatus::storeFailure;

  ItemDatabase::Row row;
  switch (database->find(service, account, accessGroup, &row)) {
    case ItemDatabase::Result::notFound:
      return KeychainStatus::itemNotFound;
    case ItemDatabase::Result::failed:
      reportKeychainDiagnostic("cannot read an item of service " + service + ": " + database->lastError());
      return KeychainStatus::storeFailure;
    case ItemDatabase::Result::ok:
      break;
  }
  std::optional<ProtectionClass> protectionClass = protectionClassFromNumber(row.protectionClass);
  if (!protectionClass) {
    reportKeychainDiagnostic("an item of service " + service + " has no valid protection class");
    return KeychainStatus::storeFailure;
  }
  // Checked after the lookup, because the class is known only from the row. A missing item
  // therefore gives itemNotFound even while its class is unavailable.
  if (!state_->allows(*protectionClass)) return KeychainStatus::classUnavailable;
  // The identity must equal the one set() sealed with, so the group and class come from the row;
  // the caller's group may be absent.
  std::optional<std::vector<uint8_t>> plain =
      sealer_->open(ItemSealer::ItemIdentity{service, account, row.accessGroup, *protectionClass}, row.sealed);
  if (!plain) {
    reportKeychainDiagnostic("an item of service " + service + " does not open under the store's key");
    return KeychainStatus::storeFailure;
  }
  if (data) *data = std::move(*plain);
  return KeychainStatus::success;
}

KeychainStatus CredentialStore::set(const std::string& service, const std::string& account,
                                    const std::optional<std::string>& accessGroup, const std::vector<uint8_t>& data,
                                    ProtectionClass protectionClass) {
  // The round trip through the number catches an enum value cast from a number that names no
  // class; get() could not read such a row back.
  if (service.empty() || !protectionClassFromNumber(protectionClassNumber(protectionClass))) {
    return KeychainStatus::badParameter;
  }
  // One group value goes into both the seal and the row, because get() opens the item with the
  // group it finds in the row.
  const std::string group = accessGroup.value_or(std::string());
  std::lock_guard<std::mutex> lock(mutex_);
  if (upgrading_) return KeychainStatus::storeUpgrading;
  if (auto injected = takeHook(&nextWriteFailure_)) return *injected;
  if (!state_->allows(protectionClass)) return KeychainStatus::classUnavailable;

  std::optional<std::vector<uint8_t>> sealed =
      sealer_->seal(ItemSealer::ItemIdentity{service, account, group, protectionClass}, data);
  if (!sealed) {
    reportKeychainDiagnostic("cannot seal an item of service " + service);
    return KeychainStatus::storeFailure;
  }
  ItemDatabase* database = databaseLocked();
  if (!database) return KeychainStatus::storeFailure;
  if (!database->upsert(service, account, group, protectionClassNumber(protectionClass), *sealed)) {
    reportKeychainDiagnostic("cannot write an item of service " + service + ": " + database->lastError());
    return KeychainStatus::storeFailure;
  }
  checkpointLocked(*database, service);
  return KeychainStatus::success;
}

// The protection state is not asked, so an item can be removed while its class is unavailable. The
// injected write failure is shared with set() and removeAllForService(): whichever runs first uses
// it up.
KeychainStatus CredentialStore::remove(const std::string& service, const std::string& account,
                                       const std::optional<std::string>& accessGroup) {
  if (service.empty()) return KeychainStatus::badParameter;
  std::lock_guard<std::mutex> lock(mutex_);
  if (upgrading_) return KeychainStatus::storeUpgrading;
  if (auto injected = takeHook(&nextWriteFailure_)) return *injected;
  ItemDatabase* database = databaseLocked();
  if (!database) return KeychainStatus::storeFailure;
  if (!database->remove(service, account, accessGroup)) {
    reportKeychainDiagnostic("cannot remove an item of service " + service + ": " + database->lastError());
    return KeychainStatus::storeFailure;
  }
  checkpointLocked(*database, service);
  return KeychainStatus::success;
}

KeychainStatus CredentialStore::removeAllForService(const std::string& service) {
  if (service.empty()) return KeychainStatus::badParameter;
  std::lock_guard<std::mutex> lock(mutex_);
  if (upgrading_) return KeychainStatus::storeUpgrading;
  if (auto injected = takeHook(&nextWriteFailure_)) return *injected;
  ItemDatabase* database = databaseLocked();
  if (!database) return KeychainStatus::storeFailure;
  if (!database->removeService(service)) {
    reportKeychainDiagnostic("cannot remove the items of service " + service + ": " + database->lastError());
    return KeychainStatus::storeFailure;
  }
  checkpointLocked(*database, service);
  return KeychainStatus::success;
}

// Counting opens no sealed data, so neither the protection state nor an injected read failure
// plays a part. On failure the caller's map is left as it was.
KeychainStatus CredentialStore::countItemsByService(std::map<std::string, int64_t>* counts) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (upgrading_) return KeychainStatus::storeUpgrading;
  ItemDatabase* database = databaseLocked();
  if (!database) return KeychainStatus::storeFailure;
  std::optional<std::map<std::string, int64_t>> rows = database->countRowsByService();
  if (!rows) {
    reportKeychainDiagnostic("cannot count the stored items: " + database->lastError());
    return KeychainStatus::storeFailure;
  }
  if (counts) *counts = std::move(*rows);
  return KeychainStatus::success;
}

KeychainStatus CredentialStore::countItems(int64_t* count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (upgrading_) return KeychainStatus::storeUpgrading;
  ItemDatabase* database = databaseLocked();
  if (!database) return KeychainStatus::storeFailure;
  std::optional<int64_t> rows = database->countRows();
  if (!rows) {
    reportKeychainDiagnostic("cannot count the stored items: " + database->lastError());
    return KeychainStatus::storeFailure;
  }
  if (count) *count = *rows;
  return KeychainStatus::success;
}

void CredentialStore::failNextRead(KeychainStatus status) {
  std::lock_guard<std::mutex> lock(mutex_);
  nextReadFailure_ = status;
}

void CredentialStore::failNextWrite(KeychainStatus status) {
  std::lock_guard<std::mutex> lock(mutex_);
  nextWriteFailure_ = status;
}

// While this is on, reads, writes and counts return storeUpgrading before they reach the database.
// close() and the checkpoint settings still work.
void CredentialStore::setUpgrading(bool upgrading) {
  std::lock_guard<std::mutex> lock(mutex_);
  upgrading_ = upgrading;
}

// Deferrals do not nest: a repeated value changes nothing, so after two calls with true a single
// call with false ends the deferral. Until then commits are not synced, and a burst of writes is
// followed by one checkpoint instead of one for each write.
void CredentialStore::deferCheckpoints(bool defer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (defer == checkpointsDeferred_) return;
  checkpointsDeferred_ = defer;
  if (defer) {
    if (database_) database_->setSyncedCommits(false);
    return;
  }
  // Cleared before the early return below, so a debt from this deferral cannot carry over into the
  // next one.
  const bool owed = std::exchange(checkpointOwed_, false);
  // After close() the log was copied (and synced) when the database closed; nothing is owed.
  if (!database_) return;
  // Synced first, so that the checkpoint syncs the log with the burst before copying it and the
  // main file after; a failed one leaves that to the first synced commit after it.
  database_->setSyncedCommits(true);
  // A held checkpoint is skipped here and not noted again, as the debt was cleared above.
  if (owed && !checkpointsHeld_ && !database_->checkpoint()) {
    reportKeychainDiagnostic("cannot copy the deferred writes into the main file: " + database_->lastError());
  }
}

// Ending a hold copies nothing by itself; the next checkpoint comes with a later write or at the
// end of a deferral that owes one.
void CredentialStore::holdCheckpoints(bool hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  checkpointsHeld_ = hold;
}

}  // namespace platform
