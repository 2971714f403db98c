#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/store/database/HVXDatabase.h"
#include "HVXAgent/store/database/HVXDatabaseStoreTable.h"
#include "HVXAgent/store/records/HVXOutgoingMessageRecord.h"
#include "platform/foundation/HVXDataProtectionClass.h"
#include "platform/instances/Instances.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/log/Logger.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/runtime/TestEngine.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/support/TemporaryDirectory.h"

namespace hvx::test {

// A temporary root with the message databases' store table on a system monitor of the test's
// own (unlocked, first unlock done, unless a test drives it), and a recording log.
class StoreDatabaseFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    ASSERT_TRUE(root_.ready());
    monitor_ = QLSystemMonitor::create(initialState(), std::make_shared<platform::SettableProtectionState>());
    std::weak_ptr<QLSystemMonitor> weak = monitor_;
    hvx::Instances::installFactoryForTesting<hvx::store::HVXDatabaseStoreTable>([weak] {
      return std::make_shared<hvx::store::HVXDatabaseStoreTable>([weak] { return weak.lock(); });
    });
  }
  void TearDown() override {
    hvx::Instances::resetForTesting();
    engine_.runReady();
    hvx::Logger::shared().resetSettingsForTesting();
  }

  virtual QLSystemMonitorState initialState() const { return {}; }

  // Runs the blocks posted so far to every class's store queue (on the test engine, through a
  // synchronous perform) and nothing of the other queues: the row counts read the store without
  // letting the main queue hear back.
  static void runStoreQueuesOnly() {
    auto table = hvx::Instances::existingInstance<hvx::store::HVXDatabaseStoreTable>();
    if (!table) return;
    for (uint32_t c : {kHVXDataProtectionClassC, kHVXDataProtectionClassA, kHVXDataProtectionClassD}) {
      if (TBLORecordStoreRef recordStore = table->existingRecordStore(c)) recordStore->performBlock([] {}, true);
    }
  }

  std::filesystem::path databasePath(uint32_t dataProtectionClass) const {
    return *HVXDatabasePath(dataProtectionClass);
  }

  bool logged(const std::string& text) const {
    for (const hvx::LogRecord& record : log_->records()) {
      if (record.text == text) return true;
    }
    return false;
  }

  // A minimal outgoing row of the account.
  static HVXOutgoingMessageRecordValues outgoing(const std::string& guid, const std::string& account = "account-1") {
    HVXOutgoingMessageRecordValues values;
    values.guid = guid;
    values.accountGUID = account;
    values.priority = 200;
    values.date = 100;
    values.enqueuedDate = 100;
    values.messageType = 1;
    return values;
  }

  platform::TestEngine engine_;
  TemporaryRoot root_{"hvx-store"};
  std::shared_ptr<QLSystemMonitor> monitor_;
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scopedLog_{log_};
};

// Runs the sqlite3 command-line tool on a file and gives its output, one line per row.
inline std::string sqliteShell(const std::filesystem::path& file, const std::string& sql) {
  const std::string command = "sqlite3 -batch '" + file.string() + "' \"" + sql + "\" 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
  }
  return output;
}

// Runs SQL on a file through its own connection (building old files, reading rows back).
inline bool execOnFile(const std::filesystem::path& file, const std::string& sql, std::string* error = nullptr) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK;
  char* message = nullptr;
  if (ok) ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
  if (!ok && error) *error = message ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  sqlite3_close(db);
  return ok;
}

inline int64_t countOnFile(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  int64_t count = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
      count = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return count;
}

}  // namespace hvx::test
