// The message store over raw SQLite: a lean and a full read of 10 000 unsent rows into
// HVXDOutgoingMessage objects against one raw statement stepping every column, and the incoming
// store, read-back and delete of 1 KiB dictionaries against raw prepared statements on the same
// file. Report each store figure over its raw baseline.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "HVXAgent/store/database/HVXDatabase.h"
#include "HVXAgent/store/records/HVXOutgoingMessageRecord.h"
#include "bench/support/MessageStoreRoot.h"
#include "platform/foundation/HVXDataProtectionClass.h"
#include "platform/messaging/QJCoding.h"

namespace {

// Times reading, storing and deleting messages through the message store and through plain SQLite
// statements on the same tables. Each benchmark makes its own BenchStore, whose constructor fills
// the outgoing table before timing starts, then works through the store or through a connection
// from openRaw. The unsent reads run over 10000 rows laid down beforehand, while the incoming pair
// starts with no outgoing rows and deletes in each pass what it read back. The raw benchmarks
// close their connection before the BenchStore and its temporary root go.
constexpr uint32_t kD = kHVXDataProtectionClassD;
constexpr int64_t kUnsentRows = 10000;

// The 1000 payload bytes, the two keys and the encoding's own overhead make up the size; `n` keeps
// successive messages distinct.
hvx::ValueDictionary kibDictionary(int64_t n) {
  hvx::ValueDictionary dictionary;
  dictionary.set("n", hvx::Value(n));
  dictionary.set("body", hvx::Value(hvx::Data(1000, 7)));
  return dictionary;
}

// A root with the class D store and, with `rows`, that many unsent rows of one account.
class BenchStore {
 public:
  explicit BenchStore(int64_t rows) {
    const hvx::Data message = *QJEncodeDictionary(kibDictionary(1));
    // The block captures `message` and `rows` by reference, so the wait asked for by the `true`
    // below is needed: the constructor must not return while the worker still uses them. It also
    // puts the inserts before any timing.
    HVXDatabasePerformBlock(
        [&] {
          HVXDatabaseEnsureSetup(kD);
          HVXDatabasePerformLockedSectionForConnectionForWriting(
              [&](TBLOSqliteDatabase& database) {
                // One transaction holds all the inserts; otherwise each of the 10000 rows would be
                // a commit of its own. With `rows` 0 it is simply empty.
                database.begin();
                // The account and priority 200 are what the reads ask for. is_sent and
                // pending_delete are left to the table's defaults, which the raw query expects to
                // be 0.
                TBLOSqliteStatementRef insert = database.statement(
                    "INSERT INTO outgoing_message (guid, account_guid, priority, message_data, destinations, "
                    "stored_size, date, enqueued_date) VALUES (?, 'account', 200, ?, NULL, ?, 1, 1);");
                for (int64_t i = 0; i < rows; ++i) {
                  // The binds carry no index, so they follow the order of the question marks:
                  // guid, message_data, stored_size. The reset readies the statement for the next
                  // row.
                  insert->bindText("fill-" + std::to_string(i));
                  insert->bindData(message);
                  insert->bindInt64(static_cast<int64_t>(message.size()));
                  insert->perform();
                  insert->reset();
                }
                database.commit();
              },
              kD);
        },
        true, kD);
  }
  HVXDMessageStore& store() { return root_.store(); }
  sqlite3* openRaw() { return root_.openRaw(); }

 private:
  hvx::bench::MessageStoreRoot root_{"hvx-store-bench", kD};
};

void BM_UnsentRead_Lean(benchmark::State& state) {
  BenchStore bench(kUnsentRows);
  for (auto _ : state) {
    // The result is destroyed inside the loop, so each pass pays for freeing the row objects as
    // well as making them.
    auto messages = bench.store().allOutgoingMessagesOnAccountGUIDLocalDestinationDeviceID(std::string("account"), std::nullopt);
    benchmark::DoNotOptimize(messages);
  }
}

void BM_UnsentRead_Full(benchmark::State& state) {
  BenchStore bench(kUnsentRows);
  for (auto _ : state) {
    // The limit equals the number of rows inserted, so it cuts none off.
    auto messages = bench.store().unsentOutgoingMessagesUpToLimitPriorityLocalDestinationDeviceID(kUnsentRows, 200, std::nullopt);
    benchmark::DoNotOptimize(messages);
  }
}

void BM_UnsentRead_RawStatement(benchmark::State& state) {
  BenchStore bench(kUnsentRows);
  sqlite3* db = bench.openRaw();
  sqlite3_stmt* select = nullptr;
  // substr(7) drops the first seven characters of the shared column list, since the query brings
  // its own opening. FROM is joined on directly, so the list has to end in white space.
  sqlite3_prepare_v2(db, ("SELECT ROWID, " + HVXOutgoingMessageRecordFullColumnList().substr(7) +
                          "FROM outgoing_message WHERE is_sent = 0 AND pending_delete = 0 AND priority = 200 ORDER BY ROWID")
                             .c_str(),
                     -1, &select, nullptr);
  for (auto _ : state) {
    int64_t sum = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      // Asking for the byte count makes SQLite turn numbers into text to measure them; NULL counts
      // as 0. The sum gives the loop a result to keep.
      for (int c = 0; c < sqlite3_column_count(select); ++c) sum += sqlite3_column_bytes(select, c);
    }
    // Rewinds the statement so that the next pass starts again at the first row.
    sqlite3_reset(select);
    benchmark::DoNotOptimize(sum);
  }
  // The statement goes first, because sqlite3_close refuses with SQLITE_BUSY while one is still
  // open.
  sqlite3_finalize(select);
  sqlite3_close(db);
}

constexpr int kIncomingBatch = 100;

void BM_Incoming_StoreReadDelete(benchmark::State& state) {
  BenchStore bench(0);
  int64_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kIncomingBatch; ++i) {
      bench.store().storeIncomingMessageForTopicFromIDIsLocalCompletionBlock(kibDictionary(n++), "topic", std::string("from"),
                                                                            false, nullptr);
    }
    HVXDMessageStore::IncomingMessages messages = bench.store().incomingMessagesUpToLimitMessageTransportType(kIncomingBatch, 2);
    for (const auto& message : messages) bench.store().deleteIncomingMessageWithGUID(message->guid());
    // An empty block that is waited for: whatever the calls above left queued on the worker
    // finishes inside this pass and does not spill into the next.
    HVXDatabasePerformBlock([] {}, true, kD);
  }
  state.SetItemsProcessed(state.iterations() * kIncomingBatch);
}

void BM_Incoming_RawSQLite(benchmark::State& state) {
  BenchStore bench(0);
  // No transaction is opened on this connection, so each insert and each delete commits on its
  // own.
  sqlite3* db = bench.openRaw();
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* remove = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO incoming_message (guid, topic, from_id, message_data, date, is_local) VALUES (?, 'topic', 'from', ?, 1, 0)", -1, &insert, nullptr);
  sqlite3_prepare_v2(db, "SELECT ROWID, guid, topic, from_id, message_data, date, is_local FROM incoming_message WHERE is_local = 0 ORDER BY ROWID DESC LIMIT ?", -1, &select, nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM incoming_message WHERE guid = ?", -1, &remove, nullptr);
  int64_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kIncomingBatch; ++i) {
      // `n` advances only on the next line, so guid and dictionary share a number: the first pass
      // makes g-0 to g-99, the second g-100 to g-199.
      const std::string guid = "g-" + std::to_string(n);
      const hvx::Data bytes = *QJEncodeDictionary(kibDictionary(n++));
      sqlite3_bind_text(insert, 1, guid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(insert, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    std::vector<std::string> guids;
    sqlite3_bind_int(select, 1, kIncomingBatch);
    while (sqlite3_step(select) == SQLITE_ROW) {
      // Result columns count from 0, so 1 is the guid and 4 the message data, while bind positions
      // count from 1. The text is copied because SQLite's pointer lasts only until the next step.
      guids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select, 1)));
      auto decoded = QJDecodeDictionary(std::span<const uint8_t>(
          static_cast<const uint8_t*>(sqlite3_column_blob(select, 4)), static_cast<size_t>(sqlite3_column_bytes(select, 4))));
      benchmark::DoNotOptimize(decoded);
    }
    // Ends the read before the deletes change the table, and lets the limit be bound again in the
    // next pass; binding to a statement still in progress fails.
    sqlite3_reset(select);
    for (const std::string& guid : guids) {
      sqlite3_bind_text(remove, 1, guid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(remove);
      sqlite3_reset(remove);
    }
  }
  state.SetItemsProcessed(state.iterations() * kIncomingBatch);
  sqlite3_finalize(insert);
  sqlite3_finalize(select);
  sqlite3_finalize(remove);
  sqlite3_close(db);
}

BENCHMARK(BM_UnsentRead_Lean)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnsentRead_Full)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnsentRead_RawStatement)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Incoming_StoreReadDelete)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Incoming_RawSQLite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
