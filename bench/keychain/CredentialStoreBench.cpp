// The cost of sealing on top of SQLite: the store's set and get against the same statements on a
// raw SQLite table of the same layout and settings, with the value unsealed.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/keychain/CredentialStore.h"
#include "platform/keychain/SettableProtectionState.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

// Times writing and reading one 4096-byte credential, through the sealing store and through a bare
// SQLite table. The four benchmarks work in a temporary directory of their own and on a single
// item, so the sets are overwrites after the first round and the gets need a set beforehand.
// RawTable keeps its two statements prepared for its whole life, which leaves execution, not SQL
// parsing, in the baseline's figure.
constexpr size_t kValueSize = 4096;  // about one registration blob

using BenchDirectory = hvx::test::TemporaryDirectory;

std::vector<uint8_t> value() { return std::vector<uint8_t>(kValueSize, 0x5a); }

void BM_StoreSet(benchmark::State& state) {
  BenchDirectory dir;
  auto store = platform::CredentialStore::open(dir.path() / "state");
  std::vector<uint8_t> v = value();
  for (auto _ : state) {
    if (store->set("com.vexlo.pellux", "registrationV1", std::string("grp"), v) != platform::KeychainStatus::success) {
      state.SkipWithError("set failed");
    }
  }
}
BENCHMARK(BM_StoreSet);

void BM_StoreGet(benchmark::State& state) {
  BenchDirectory dir;
  auto store = platform::CredentialStore::open(dir.path() / "state");
  // Stored once before timing, so that the loop has an item to find.
  store->set("com.vexlo.pellux", "registrationV1", std::string("grp"), value());
  std::vector<uint8_t> out;
  for (auto _ : state) {
    if (store->get("com.vexlo.pellux", "registrationV1", std::string("grp"), &out) !=
        platform::KeychainStatus::success) {
      state.SkipWithError("get failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_StoreGet);

// The baseline: the same table, pragmas and statements, without sealing, locks or checks.
class RawTable {
 public:
  explicit RawTable(const std::filesystem::path& file) {
    sqlite3_open(file.c_str(), &db_);
    // The settings and the table come before the prepares below, because a statement is compiled
    // against the tables that exist at that moment.
    sqlite3_exec(db_,
                 "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"
                 "CREATE TABLE items(service TEXT NOT NULL, account TEXT NOT NULL, access_group TEXT NOT NULL,"
                 " protection_class INTEGER NOT NULL, sealed BLOB NOT NULL,"
                 " PRIMARY KEY(service, account, access_group));",
                 nullptr, nullptr, nullptr);
    // The key is fixed, so the first run inserts the row, and later ones hit the primary key and
    // replace the sealed column alone.
    sqlite3_prepare_v2(db_,
                       "INSERT INTO items VALUES('com.vexlo.pellux', 'registrationV1', 'grp', 0, ?1)"
                       " ON CONFLICT(service, account, access_group) DO UPDATE SET sealed = excluded.sealed",
                       -1, &upsert_, nullptr);
    sqlite3_prepare_v2(db_,
                       "SELECT sealed FROM items WHERE service = 'com.vexlo.pellux' AND account = 'registrationV1'"
                       " AND access_group = 'grp'",
                       -1, &select_, nullptr);
  }
  ~RawTable() {
    // The statements go before the connection, which sqlite3_close would not close while one of
    // them is still open.
    sqlite3_finalize(upsert_);
    sqlite3_finalize(select_);
    sqlite3_close(db_);
  }
  bool upsert(const std::vector<uint8_t>& v) {
    sqlite3_bind_blob(upsert_, 1, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    // A statement that returns no rows ends in SQLITE_DONE. The reset then readies it for the next
    // call, whether or not the step succeeded.
    bool ok = sqlite3_step(upsert_) == SQLITE_DONE;
    sqlite3_reset(upsert_);
    return ok;
  }
  bool select(std::vector<uint8_t>* out) {
    bool ok = sqlite3_step(select_) == SQLITE_ROW;
    if (ok) {
      // The blob pointer belongs to SQLite and is no longer valid after the reset below, so the
      // bytes are copied out first. Without a row, out keeps its old content.
      const uint8_t* p = static_cast<const uint8_t*>(sqlite3_column_blob(select_, 0));
      out->assign(p, p + sqlite3_column_bytes(select_, 0));
    }
    sqlite3_reset(select_);
    return ok;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* upsert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
};

void BM_BaselineRawSqliteSet(benchmark::State& state) {
  BenchDirectory dir;
  RawTable table(dir.path() / "raw.db");
  std::vector<uint8_t> v = value();
  uint8_t round = 0;
  for (auto _ : state) {
    // The counter wraps from 255 to 0, so two neighbouring rounds still differ in this byte.
    v[0] = ++round;  // SQLite skips writing a cell whose bytes are unchanged
    if (!table.upsert(v)) state.SkipWithError("upsert failed");
  }
}
BENCHMARK(BM_BaselineRawSqliteSet);

void BM_BaselineRawSqliteGet(benchmark::State& state) {
  BenchDirectory dir;
  RawTable table(dir.path() / "raw.db");
  table.upsert(value());
  std::vector<uint8_t> out;
  for (auto _ : state) {
    if (!table.select(&out)) state.SkipWithError("select failed");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_BaselineRawSqliteGet);

}  // namespace

BENCHMARK_MAIN();
