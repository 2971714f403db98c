#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/keychain/KeychainStatus.h"
#include "platform/keychain/ProtectionClass.h"
#include "platform/keychain/ProtectionState.h"

namespace platform {

class ItemDatabase;
class ItemSealer;

// The secure credential store: items keyed by service, account and access group, each with a
// protection class, every value sealed with AES-256-GCM under the key file beside the database.
// Every write is on disk before the call returns, in the main file: the write-ahead log is
// emptied after each one, so a crash that loses the log loses no item (while checkpoints are
// deferred, the write is on disk in the log and reaches the main file with the deferral's end).
// One store object per directory and process is
// the rule; several work (SQLite serialises them). Safe to call from any thread.
//
// An absent access group means the default group "" when writing, and any group when reading
// (the default group first) or removing.
class CredentialStore {
 public:
  static constexpr const char* kDatabaseFileName = "credentials.db";
  static constexpr const char* kKeyFileName = "credentials.key";

  // Opens the store in `directory` (created 0700 when missing; its parent must exist), creating
  // the database and the key file when neither holds anything yet. `state` gives the lock state
  // (null: SettableProtectionState::processDefault()). Null with `error` set when the database
  // cannot be opened, the key file is damaged, or the key file is missing while items exist (a
  // new key would orphan them, so the store refuses until the key is restored or the database
  // removed). Any thread.
  static std::shared_ptr<CredentialStore> open(const std::filesystem::path& directory,
                                               std::shared_ptr<ProtectionState> state = nullptr,
                                               std::string* error = nullptr);
  ~CredentialStore();
  CredentialStore(const CredentialStore&) = delete;
  CredentialStore& operator=(const CredentialStore&) = delete;

  // Reads the item's value into `data` (may be null to test presence). success; itemNotFound;
  // classUnavailable when the item's class is locked; storeUpgrading; storeFailure when the row
  // cannot be read, is damaged or does not open under the key; badParameter for an empty service.
  // `data` is left alone unless the result is success. Any thread.
  KeychainStatus get(const std::string& service, const std::string& account,
                     const std::optional<std::string>& accessGroup, std::vector<uint8_t>* data);

  // Adds or replaces the item with `data` in class `protectionClass`. success; classUnavailable
  // when that class is locked (nothing changes); storeUpgrading; storeFailure when the value
  // cannot be sealed or written; badParameter for an empty service. Any thread.
  KeychainStatus set(const std::string& service, const std::string& account,
                     const std::optional<std::string>& accessGroup, const std::vector<uint8_t>& data,
                     ProtectionClass protectionClass = kDefaultProtectionClass);

  // Removes the item (every group's when `accessGroup` is absent). success, also when there was
  // nothing to remove; storeUpgrading; storeFailure; badParameter for an empty service. Works in
  // any lock state. Any thread.
  KeychainStatus remove(const std::string& service, const std::string& account,
                        const std::optional<std::string>& accessGroup);

  // Removes every item of the service, as remove does. Any thread.
  KeychainStatus removeAllForService(const std::string& service);

  // The number of items of every service and class, locked ones included, into `count`; with
  // ByService, the number of each service that has any. success; storeUpgrading; storeFailure.
  // Any thread.
  KeychainStatus countItems(int64_t* count);
  KeychainStatus countItemsByService(std::map<std::string, int64_t>* counts);

  // Closes the database, which checkpoints its write-ahead log into the main file and removes
  // the log; the next call opens it again. The process's store is closed at exit
  // (SharedCredentialStore). Any thread.
  void close();

  // While on, a write commits in the write-ahead log, unsynced, and leaves its copy into the main
  // file for later: a burst of writes, such as a device's first start makes before it serves
  // anyone, then costs one sync in all. A killed process loses none of it (the commits are in
  // the file); only a loss of power or of the system before the deferral's end may. Turning it
  // off syncs the burst and copies it into the main file at once (the warning of a failed
  // checkpoint when it cannot), and every later write is synced again. Any thread.
  void deferCheckpoints(bool defer);

  // Test hooks. The next read (get) or the next write (set, remove, removeAllForService) fails
  // with `status` without touching the files; the hook is then spent.
  void failNextRead(KeychainStatus status);
  void failNextWrite(KeychainStatus status);
  // While on, every call answers storeUpgrading.
  void setUpgrading(bool upgrading);
  // While on, writes stay in the write-ahead log, as a crash between a write and its checkpoint
  // leaves them.
  void holdCheckpoints(bool hold);

  const std::filesystem::path& directory() const { return directory_; }

 private:
  CredentialStore(std::filesystem::path directory, std::unique_ptr<ItemDatabase> database,
                  std::unique_ptr<ItemSealer> sealer, std::shared_ptr<ProtectionState> state);
  std::optional<KeychainStatus> takeHook(std::optional<KeychainStatus>* hook);
  // The database, opened again after close(); null (with a diagnostic) when it cannot be.
  ItemDatabase* databaseLocked();
  void closeLocked();
  // After a write: the log into the main file (a diagnostic when it cannot be).
  void checkpointLocked(ItemDatabase& database, const std::string& service);

  const std::filesystem::path directory_;
  const std::shared_ptr<ProtectionState> state_;
  std::mutex mutex_;  // guards everything below
  std::unique_ptr<ItemDatabase> database_;  // null after close()
  std::unique_ptr<ItemSealer> sealer_;
  std::optional<KeychainStatus> nextReadFailure_;
  std::optional<KeychainStatus> nextWriteFailure_;
  bool upgrading_ = false;
  bool checkpointsHeld_ = false;
  bool checkpointsDeferred_ = false;
  // A write's checkpoint was deferred and has not run since.
  bool checkpointOwed_ = false;
};

}  // namespace platform
