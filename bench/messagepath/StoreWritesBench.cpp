// One outgoing message of 1 KiB through the class D message store as the send path uses it:
// stored (waited for until its completion, after the commit), marked sent, deleted, and the
// database worker drained. Against raw SQLite on the same file with the store's pragmas: three
// prepared statements, each its own transaction, inserting a copy of the row the store wrote
// (every column but the GUID), then updating and deleting it by GUID.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/support/MessageStoreRoot.h"
#include "platform/foundation/HVXDataProtectionClass.h"
#include "platform/messaging/HVXSendParameters.h"
#include "platform/runtime/Queue.h"

namespace {

constexpr uint32_t kD = kHVXDataProtectionClassD;

HVXSendParameters kibMessage(const std::string& guid) {
  HVXSendParameters parameters;
  parameters.setData(hvx::Data(1024, 7));
  parameters.setDestinations(std::vector<std::string>{"mailto:peer@example.com"});
  parameters.setAccountUUID(std::string("account"));
  parameters.setIdentifier(guid);
  parameters.setPriority(300);
  return parameters;
}

// Stores one message from a serial queue of its own, as the router does from the urgent
// priority queue, and waits for its completion.
bool storeAndWait(HVXDMessageStore& store, const HVXSendParameters& parameters) {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool stored = false;
  static const platform::Queue queue = platform::Queue::serial("com.vexlo.halvix.bench.store");
  queue.async([&] {
    store.storeOutgoingMessageWithSendParametersGuidCanSendCanBypassSimilarMessagesFromQueueCompletionBlock(
        parameters, *parameters.identifier(), true, true, queue, [&](const std::string&, bool wasStored, bool) {
          std::lock_guard<std::mutex> lock(mutex);
          stored = wasStored;
          finished = true;
          done.notify_all();
        });
  });
  std::unique_lock<std::mutex> lock(mutex);
  done.wait(lock, [&] { return finished; });
  return stored;
}

void StoreWrites(benchmark::State& state) {
  hvx::bench::MessageStoreRoot root("hvx-messagepath-store", kD);
  int64_t n = 0;
  for (auto _ : state) {
    const std::string guid = "bench-" + std::to_string(++n);
    if (!storeAndWait(root.store(), kibMessage(guid))) {
      state.SkipWithError("the store did not keep the message");
      return;
    }
    root.store().markOutgoingMessageWithGUIDAsSent(guid, true);
    root.store().deleteOutgoingMessageWithGUIDAlternateGUID(guid, std::nullopt);
    root.waitForWorker();
  }
}

// One column of the row the store wrote, kept for the raw inserts.
struct Column {
  std::string name;
  sqlite3_value* value = nullptr;
};

// The columns of the outgoing row with `guid` (but the integer primary key, which SQLite
// assigns); empty when there is none.
std::vector<Column> rowColumns(sqlite3* db, const std::string& guid) {
  std::vector<std::string> keys;
  sqlite3_stmt* info = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA table_info(outgoing_message)", -1, &info, nullptr);
  while (sqlite3_step(info) == SQLITE_ROW) {
    if (sqlite3_column_int(info, 5) != 0) keys.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(info, 1)));
  }
  sqlite3_finalize(info);
  std::vector<Column> columns;
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT * FROM outgoing_message WHERE guid = ?", -1, &select, nullptr);
  sqlite3_bind_text(select, 1, guid.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(select) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(select); ++c) {
      const std::string name = sqlite3_column_name(select, c);
      if (std::find(keys.begin(), keys.end(), name) != keys.end()) continue;
      columns.push_back({name, sqlite3_value_dup(sqlite3_column_value(select, c))});
    }
  }
  sqlite3_finalize(select);
  return columns;
}

void StoreWrites_Baseline(benchmark::State& state) {
  hvx::bench::MessageStoreRoot root("hvx-messagepath-store-raw", kD);
  // One row written by the store: the shape of every raw insert.
  if (!storeAndWait(root.store(), kibMessage("template"))) {
    state.SkipWithError("the store did not keep the template message");
    return;
  }
  sqlite3* db = root.openRaw();
  std::vector<Column> columns = db ? rowColumns(db, "template") : std::vector<Column>();
  size_t guidColumn = columns.size();
  std::string names, marks;
  for (size_t c = 0; c < columns.size(); ++c) {
    if (columns[c].name == "guid") guidColumn = c;
    names += (c ? ", " : "") + columns[c].name;
    marks += c ? ", ?" : "?";
  }
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* markSent = nullptr;
  sqlite3_stmt* remove = nullptr;
  const bool prepared =
      guidColumn < columns.size() &&
      sqlite3_prepare_v2(db, ("INSERT INTO outgoing_message (" + names + ") VALUES (" + marks + ")").c_str(), -1, &insert,
                         nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "UPDATE outgoing_message SET is_sent = ? WHERE guid = ?", -1, &markSent, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "DELETE FROM outgoing_message WHERE guid = ?", -1, &remove, nullptr) == SQLITE_OK;
  int64_t n = 0;
  for (auto _ : state) {
    if (!prepared) {
      state.SkipWithError("the raw statements do not prepare");
      break;
    }
    const std::string guid = "raw-" + std::to_string(++n);
    for (size_t c = 0; c < columns.size(); ++c) {
      if (c == guidColumn) {
        sqlite3_bind_text(insert, static_cast<int>(c + 1), guid.c_str(), -1, SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_value(insert, static_cast<int>(c + 1), columns[c].value);
      }
    }
    sqlite3_bind_int(markSent, 1, 1);
    sqlite3_bind_text(markSent, 2, guid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(remove, 1, guid.c_str(), -1, SQLITE_TRANSIENT);
    const bool done = sqlite3_step(insert) == SQLITE_DONE && sqlite3_step(markSent) == SQLITE_DONE &&
                      sqlite3_step(remove) == SQLITE_DONE;
    sqlite3_reset(insert);
    sqlite3_reset(markSent);
    sqlite3_reset(remove);
    if (!done) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
  }
  for (Column& column : columns) sqlite3_value_free(column.value);
  sqlite3_finalize(insert);
  sqlite3_finalize(markSent);
  sqlite3_finalize(remove);
  sqlite3_close(db);
}

}  // namespace

BENCHMARK(StoreWrites_Baseline)->Name("StoreWrites_Baseline/1KiB")->UseRealTime();
BENCHMARK(StoreWrites)->Name("StoreWrites/1KiB")->UseRealTime();
