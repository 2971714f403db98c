// The cost of the database wrapper and the record functions over raw SQLite: creating and deleting
// an outgoing row by GUID in a table of 10k and 100k rows, and the byte-budget selection over 1k,
// 10k and 100k rows, each against raw prepared statements on the same schema and pragmas (a file
// set up by the database layer, then opened directly). Report the wrapper's time over the raw one.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "HVXAgent/store/database/HVXDatabase.h"
#include "HVXAgent/store/database/HVXDatabaseStoreTable.h"
#include "HVXAgent/store/records/HVXOutgoingMessageQueries.h"
#include "HVXAgent/store/records/HVXOutgoingMessageRecord.h"
#include "platform/foundation/HVXDataProtectionClass.h"
#include "platform/instances/Instances.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/log/Logger.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

constexpr uint32_t kD = kHVXDataProtectionClassD;
constexpr int64_t kRowSize = 200;

// The filled database files, one per row count, made once per program run: the library calls
// each benchmark function several times while it settles its iteration count, and filling
// 100,000 rows for each call was most of the program's time. Each call works on a fresh copy.
class TabuloBenchFilledFiles {
 public:
  static TabuloBenchFilledFiles& shared() {
    static TabuloBenchFilledFiles files;
    return files;
  }
  // Puts the filled file of `rows` rows at `database` (whose connection is closed); false when
  // there is none yet.
  bool copyTo(int64_t rows, const std::filesystem::path& database) const {
    const auto found = files_.find(rows);
    if (found == files_.end()) return false;
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(suffixed(database, suffix));
    std::filesystem::copy_file(found->second, database, std::filesystem::copy_options::overwrite_existing);
    const std::filesystem::path log = suffixed(found->second, "-wal");
    if (std::filesystem::exists(log)) std::filesystem::copy_file(log, suffixed(database, "-wal"));
    return true;
  }
  // Keeps a copy of `database` (closed, filled with `rows` rows).
  void keep(int64_t rows, const std::filesystem::path& database) {
    const std::filesystem::path copy = directory_.path() / ("rows-" + std::to_string(rows) + ".db");
    std::filesystem::copy_file(database, copy, std::filesystem::copy_options::overwrite_existing);
    const std::filesystem::path log = suffixed(database, "-wal");
    if (std::filesystem::exists(log)) {
      std::filesystem::copy_file(log, suffixed(copy, "-wal"), std::filesystem::copy_options::overwrite_existing);
    }
    files_[rows] = copy;
  }

 private:
  static std::filesystem::path suffixed(const std::filesystem::path& path, const char* suffix) {
    return std::filesystem::path(path.string() + suffix);
  }
  hvx::test::TemporaryDirectory directory_{"hvx-tabulo-bench-files"};
  std::map<int64_t, std::filesystem::path> files_;
};

// A root with the store table, and a file of `rows` waiting rows of one account.
class BenchDatabase {
 public:
  explicit BenchDatabase(int64_t rows) {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    monitor_ = QLSystemMonitor::create({}, std::make_shared<platform::SettableProtectionState>());
    auto monitor = monitor_;
    hvx::Instances::installFactoryForTesting<hvx::store::HVXDatabaseStoreTable>(
        [monitor] { return std::make_shared<hvx::store::HVXDatabaseStoreTable>([monitor] { return monitor; }); });
    HVXDatabaseEnsureSetup(kD);
    TabuloBenchFilledFiles& filled = TabuloBenchFilledFiles::shared();
    HVXDatabaseClose(kD);
    if (!filled.copyTo(rows, path())) {
      fill(rows);
      HVXDatabaseClose(kD);
      filled.keep(rows, path());
    }
    HVXDatabaseEnsureSetup(kD);
  }
  ~BenchDatabase() { hvx::Instances::resetForTesting(); }

  std::filesystem::path path() const { return *HVXDatabasePath(kD); }
  // Closes the layer's connection and opens the file directly with the same settings.
  sqlite3* openRaw() {
    HVXDatabaseClose(kD);
    sqlite3* db = nullptr;
    sqlite3_open(path().c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;", nullptr, nullptr,
                 nullptr);
    return db;
  }

 private:
  void fill(int64_t rows) {
    HVXDatabaseEnsureSetup(kD);
    HVXDatabasePerformLockedSectionForConnectionForWriting(
        [&](TBLOSqliteDatabase& database) {
          database.begin();
          TBLOSqliteStatementRef insert = database.statement(
              "INSERT INTO outgoing_message (guid, account_guid, priority, stored_size, data) VALUES (?, 'account', 200, "
              "?, zeroblob(?));");
          for (int64_t i = 0; i < rows; ++i) {
            insert->bindText("fill-" + std::to_string(i));
            insert->bindInt64(kRowSize);
            insert->bindInt64(kRowSize);
            insert->perform();
            insert->reset();
          }
          database.commit();
        },
        kD);
  }

  hvx::test::TemporaryRoot root_{"hvx-tabulo-bench"};
  std::shared_ptr<QLSystemMonitor> monitor_;
};

void BM_CreateDeleteByGUID_Record(benchmark::State& state) {
  BenchDatabase database(state.range(0));
  HVXOutgoingMessageRecordValues values;
  values.accountGUID = "account";
  values.priority = 200;
  values.data = HVXBytes(kRowSize, 0);
  values.storedSize = kRowSize;
  int64_t n = 0;
  for (auto _ : state) {
    values.guid = "bench-" + std::to_string(n++);
    HVXOutgoingMessageRecordRef handle = hvx::_HVXOutgoingMessageRecordCreate(values, kD);
    benchmark::DoNotOptimize(handle);
    HVXOutgoingMessageRecordDeleteMessage(values.guid, std::nullopt, kD);
  }
}

void BM_CreateDeleteByGUID_RawSQLite(benchmark::State& state) {
  BenchDatabase database(state.range(0));
  sqlite3* db = database.openRaw();
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* remove = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO outgoing_message (guid, account_guid, priority, data, stored_size) VALUES (?, ?, ?, ?, ?);",
                     -1, &insert, nullptr);
  sqlite3_prepare_v2(db, "SELECT ROWID FROM outgoing_message WHERE guid = ?;", -1, &select, nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM outgoing_message WHERE ROWID = ?;", -1, &remove, nullptr);
  const HVXBytes data(kRowSize, 0);
  int64_t n = 0;
  for (auto _ : state) {
    const std::string guid = "bench-" + std::to_string(n++);
    sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
    sqlite3_bind_text(insert, 1, guid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, "account", -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, 200);
    sqlite3_bind_blob(insert, 4, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 5, kRowSize);
    sqlite3_step(insert);
    sqlite3_reset(insert);
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
    sqlite3_bind_text(select, 1, guid.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(select) == SQLITE_ROW) {
      sqlite3_bind_int64(remove, 1, sqlite3_column_int64(select, 0));
      sqlite3_step(remove);
      sqlite3_reset(remove);
    }
    sqlite3_reset(select);
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(insert);
  sqlite3_finalize(select);
  sqlite3_finalize(remove);
  sqlite3_close(db);
}

// Budget for about 50 rows.
constexpr int64_t kByteLimit = 50 * kRowSize;

void BM_SizeLimitedSelection_Record(benchmark::State& state) {
  BenchDatabase database(state.range(0));
  for (auto _ : state) {
    HVXOutgoingMessageRecordList rows = HVXOutgoingMessageRecordCopyUnsentMessagesUpToSizeLimit(
        1000, kByteLimit, 200, std::string("account"), false, std::nullopt, true, kD);
    benchmark::DoNotOptimize(rows);
  }
}

void BM_SizeLimitedSelection_RawSQLite(benchmark::State& state) {
  BenchDatabase database(state.range(0));
  sqlite3* db = database.openRaw();
  // The same statement the record function runs, stepped over its rows.
  const std::string& columns = HVXOutgoingMessageRecordColumnList(true);
  const std::string candidates =
      "FROM outgoing_message WHERE priority = ? AND pending_delete = 0 AND is_sent = 0 AND account_guid = ? AND "
      "(bypass_cadenz = ? OR bypass_cadenz = ?) AND local_destination_device_uuid is null ";
  const std::string text = "SELECT " + columns + "FROM (   SELECT " + columns +
                           ", SUM(stored_size) OVER (ORDER BY ROWID ASC) AS running_size " + candidates +
                           "  ORDER BY ROWID ASC   LIMIT ? ) AS ofilt WHERE ofilt.running_size <= ? UNION SELECT " +
                           columns + "FROM (   SELECT " + columns + candidates + "  ORDER BY ROWID ASC LIMIT 1 ) ORDER BY ROWID ASC";
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, text.c_str(), -1, &select, nullptr);
  for (auto _ : state) {
    int p = 1;
    for (int half = 0; half < 2; ++half) {
      sqlite3_bind_int64(select, p++, 200);
      sqlite3_bind_text(select, p++, "account", -1, SQLITE_STATIC);
      sqlite3_bind_int(select, p++, 1);
      sqlite3_bind_int(select, p++, 0);
      if (half == 0) {
        sqlite3_bind_int64(select, p++, 1000);
        sqlite3_bind_int64(select, p++, kByteLimit);
      }
    }
    int64_t sum = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      sum += sqlite3_column_int64(select, 0);
      benchmark::DoNotOptimize(sqlite3_column_blob(select, 6));
    }
    benchmark::DoNotOptimize(sum);
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
}

BENCHMARK(BM_CreateDeleteByGUID_Record)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CreateDeleteByGUID_RawSQLite)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SizeLimitedSelection_Record)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SizeLimitedSelection_RawSQLite)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
