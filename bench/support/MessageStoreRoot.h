#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>

#include "HVXAgent/store/database/HVXDatabase.h"
#include "HVXAgent/store/database/HVXDatabaseStoreTable.h"
#include "HVXAgent/store/map/HVXDMessageStoreMap.h"
#include "platform/instances/Instances.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/log/Logger.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/support/TemporaryDirectory.h"

namespace hvx::bench {

// A temporary root with the message databases as halvixd installs them (the store table and the
// store map over an unlocked system monitor, no hand-off) and the message store of one class.
// The log stays off standard error so that it does not time the terminal.
class MessageStoreRoot {
 public:
  explicit MessageStoreRoot(const char* prefix, uint32_t dataProtectionClass, const char* parent = "/tmp")
      : class_(dataProtectionClass), root_(hvx::test::TemporaryRoot::Options{prefix, {}, true, parent}) {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    monitor_ = QLSystemMonitor::create({}, std::make_shared<platform::SettableProtectionState>());
    auto monitor = monitor_;
    hvx::Instances::installFactoryForTesting<hvx::store::HVXDatabaseStoreTable>(
        [monitor] { return std::make_shared<hvx::store::HVXDatabaseStoreTable>([monitor] { return monitor; }); });
    hvx::Instances::installFactoryForTesting<::HVXDMessageStoreMap>([monitor]() -> std::shared_ptr<::HVXDMessageStoreMap> {
      return hvx::store::HVXDMessageStoreMap::create(
          {.monitor = [monitor] { return monitor; }, .supportsHandoff = [] { return false; }});
    });
    store_ = HVXDMessageStore::sharedInstanceForDataProtectionClass(dataProtectionClass);
  }
  ~MessageStoreRoot() {
    store_.reset();
    hvx::Instances::resetForTesting();
  }
  MessageStoreRoot(const MessageStoreRoot&) = delete;
  MessageStoreRoot& operator=(const MessageStoreRoot&) = delete;

  HVXDMessageStore& store() { return *store_; }
  const std::shared_ptr<HVXDMessageStore>& storeRef() const { return store_; }

  // Returns once every block queued on the class's database worker so far has run.
  void waitForWorker() const {
    const uint32_t dataProtectionClass = class_;
    HVXDatabasePerformBlock([] {}, true, dataProtectionClass);
  }

  // The class's database file opened directly, after the store's own connection is closed, with
  // the pragmas the store sets on its connections (secure deletion, auto_vacuum incremental, WAL,
  // full synchronisation, foreign keys). Null when it does not open.
  sqlite3* openRaw() const {
    const uint32_t dataProtectionClass = class_;
    HVXDatabasePerformBlock([dataProtectionClass] { HVXDatabaseClose(dataProtectionClass); }, true, dataProtectionClass);
    sqlite3* db = nullptr;
    if (sqlite3_open(HVXDatabasePath(dataProtectionClass)->c_str(), &db) != SQLITE_OK) {
      sqlite3_close(db);
      return nullptr;
    }
    sqlite3_exec(db,
                 "PRAGMA secure_delete = ON; PRAGMA auto_vacuum = 2; PRAGMA journal_mode = WAL; "
                 "PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;",
                 nullptr, nullptr, nullptr);
    return db;
  }

 private:
  uint32_t class_;
  hvx::test::TemporaryRoot root_;
  std::shared_ptr<QLSystemMonitor> monitor_;
  std::shared_ptr<HVXDMessageStore> store_;
};

}  // namespace hvx::bench
