// One outgoing message of 1 KiB through the class D message store as the send path uses it:
// stored (waited for until the store has it on disk), marked sent, deleted, and the database
// worker drained. Against raw SQLite on a file of its own with the store's pragmas: a durable
// insert of a copy of the row the store wrote (every column but the GUID), then the update and
// the delete by GUID in one transaction that does not wait for the disk, and the checkpoint that
// takes the deleted row out of the log. Both on each disk of bench/support/BenchDisks.h, beside the
// cost of one fdatasync there.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "bench/support/BenchDisks.h"
#include "bench/support/MessageStoreRoot.h"
#include "bench/support/RawOutgoingInsert.h"
#include "platform/foundation/HVXDataProtectionClass.h"

namespace {

void StoreWrites(benchmark::State& state, const hvx::bench::BenchDisk& disk) {
  hvx::bench::MessageStoreRoot root("hvx-messagepath-store", kHVXDataProtectionClassD, disk.parent.c_str());
  int64_t n = 0;
  for (auto _ : state) {
    const std::string guid = "bench-" + std::to_string(++n);
    if (!hvx::bench::storeDurablyAndWait(root.store(), hvx::bench::kibOutgoingMessage(guid))) {
      state.SkipWithError("the store did not keep the message");
      return;
    }
    root.store().markOutgoingMessageWithGUIDAsSent(guid, true);
    root.store().deleteOutgoingMessageWithGUIDAlternateGUID(guid, std::nullopt);
    root.waitForWorker();
  }
}

void StoreWrites_Baseline(benchmark::State& state, const hvx::bench::BenchDisk& disk) {
  hvx::bench::RawOutgoingInsert raw("hvx-messagepath-store-raw", disk.parent.c_str());
  sqlite3* db = raw.db();
  sqlite3_stmt* markSent = nullptr;
  sqlite3_stmt* remove = nullptr;
  const bool prepared =
      raw.ready() &&
      sqlite3_prepare_v2(db, "UPDATE outgoing_message SET is_sent = ? WHERE guid = ?", -1, &markSent, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "DELETE FROM outgoing_message WHERE guid = ?", -1, &remove, nullptr) == SQLITE_OK;
  int64_t n = 0;
  for (auto _ : state) {
    if (!prepared) {
      state.SkipWithError("the raw statements do not prepare");
      break;
    }
    const std::string guid = "raw-" + std::to_string(++n);
    sqlite3_bind_int(markSent, 1, 1);
    sqlite3_bind_text(markSent, 2, guid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(remove, 1, guid.c_str(), -1, SQLITE_TRANSIENT);
    bool done = raw.insert(guid);
    done = done && sqlite3_exec(db, "PRAGMA synchronous = NORMAL; BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
           sqlite3_step(markSent) == SQLITE_DONE && sqlite3_step(remove) == SQLITE_DONE &&
           sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE); PRAGMA synchronous = FULL", nullptr, nullptr,
                        nullptr) == SQLITE_OK;
    sqlite3_reset(markSent);
    sqlite3_reset(remove);
    if (!done) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
  }
  sqlite3_finalize(markSent);
  sqlite3_finalize(remove);
}

// One durable 4 KiB write on the disk: what the steps above wait for at each sync.
void FdatasyncProbe(benchmark::State& state, const hvx::bench::BenchDisk& disk) {
  hvx::bench::FdatasyncProbe probe(disk.parent);
  for (auto _ : state) {
    if (!probe.once()) {
      state.SkipWithError("the probe's write or fdatasync failed");
      return;
    }
  }
}

const bool kStoreWritesBenchmarksRegistered = [] {
  for (const hvx::bench::BenchDisk& disk : hvx::bench::benchDisks()) {
    const std::string on = std::string("/") + disk.name;
    benchmark::RegisterBenchmark(("FdatasyncProbe/4KiB" + on).c_str(), FdatasyncProbe, disk)
        ->UseRealTime()
        ->Repetitions(6);
    benchmark::RegisterBenchmark(("StoreWrites_Baseline/1KiB" + on).c_str(), StoreWrites_Baseline, disk)
        ->UseRealTime()
        ->Repetitions(6);
    benchmark::RegisterBenchmark(("StoreWrites/1KiB" + on).c_str(), StoreWrites, disk)->UseRealTime()->Repetitions(6);
  }
  return true;
}();

}  // namespace
