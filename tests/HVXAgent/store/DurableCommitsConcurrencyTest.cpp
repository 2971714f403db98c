// Code 11 and the durability notices on real threads: updates that several threads report while
// the gate opens all follow code 11, once each and in each thread's order; rows stored from
// several queues at once, while other rows are marked, deleted and the database is closed again
// and again, each get their one durability notice, and the connection is back at
// `synchronous = FULL` afterwards; incoming messages are answered only once on disk.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HVXAgent/store/database/HVXDatabase.h"
#include "HVXAgent/store/database/HVXDatabaseStoreTable.h"
#include "HVXAgent/store/handoff/PersistedUpdateGate.h"
#include "HVXAgent/store/map/HVXDMessageStoreMap.h"
#include "platform/instances/Instances.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/log/Logger.h"
#include "platform/runtime/ProductionEngine.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/HVXAgent/store/MessageStoreFactories.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

// The updates in the gate test start at 100, so they can't be mistaken for this code, and 11 / 100
// is 0, which matches no thread's group.
constexpr int64_t kDurableCommitsPersistedCode = 11;
// The store, the worker blocks and the locked section must all name the same class, or the final
// counts would be read from another database.
constexpr uint32_t kDurableCommitsClass = 2;

// The first column of the first row of `sql`, or -1.
int durableCommitsInteger(TBLOSqliteDatabase& database, const char* sql) {
  // Stays null if the prepare fails, and finalizing a null statement does nothing, so one exit
  // serves both success and failure.
  sqlite3_stmt* statement = nullptr;
  int value = -1;
  if (sqlite3_prepare_v2(database.handle(), sql, -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    value = sqlite3_column_int(statement, 0);
  }
  // Needed on every path: sqlite3_close refuses to close a connection that still has an
  // unfinalized statement.
  sqlite3_finalize(statement);
  return value;
}

// Each round races four reporting threads against one that opens the gate. The right moment is a
// matter of luck, so the race is repeated 200 times with a new gate.
TEST(DurableCommitsConcurrency, UpdatesFromManyThreadsDuringTheOpeningFollowCodeElevenOnceEachInOrder) {
  constexpr int kRounds = 200;
  constexpr int kThreads = 4;
  constexpr int kUpdatesPerThread = 5;
  for (int round = 0; round < kRounds; ++round) {
    std::mutex mutex;
    std::vector<int64_t> heard;
    // The gate may call this from any of the racing threads, so the list is guarded by the mutex.
    auto gate = hvx::store::PersistedUpdateGate::create([&](int64_t code, const std::optional<HVXError>&, bool) {
      std::lock_guard<std::mutex> lock(mutex);
      heard.push_back(code);
    });
    hvx::store::SendCompletion gated = gate->completion();
    // Holds every thread until all have been started. Without it the first ones could report all
    // their updates before the opening thread existed, and nothing would overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is copied because the loop changes it while the thread runs; the other captures outlive
      // the join.
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        // The code carries both thread and order: thread 0 sends 100 to 104, thread 3 sends 400 to
        // 404.
        for (int i = 0; i < kUpdatesPerThread; ++i) gated(100 * (t + 1) + i, std::nullopt, false);
      });
    }
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      // The opener reports code 11 through the completion it is handed. Updates that came in
      // earlier must be held back until that is done, and those arriving meanwhile must not
      // overtake it.
      gate->open([](const hvx::store::SendCompletion& completion) {
        completion(kDurableCommitsPersistedCode, std::nullopt, false);
      });
    });
    go = true;
    // Once all are joined nothing else writes to the list, so it is read below without the lock.
    for (std::thread& thread : threads) thread.join();

    // 4 * 5 + 1 = 21: a lost update gives fewer, a repeated one more. Asserting this first also
    // keeps front() off an empty list.
    ASSERT_EQ(heard.size(), static_cast<size_t>(kThreads * kUpdatesPerThread + 1)) << "round " << round;
    ASSERT_EQ(heard.front(), kDurableCommitsPersistedCode) << "round " << round;
    for (int t = 0; t < kThreads; ++t) {
      std::vector<int64_t> ofThread;
      // Integer division picks out one thread's codes: 203 / 100 is 2, so it belongs to t = 1.
      // Only the order within a thread is checked, as threads may interleave freely.
      std::copy_if(heard.begin(), heard.end(), std::back_inserter(ofThread),
                   [&](int64_t code) { return code / 100 == t + 1; });
      std::vector<int64_t> expected;
      for (int i = 0; i < kUpdatesPerThread; ++i) expected.push_back(100 * (t + 1) + i);
      ASSERT_EQ(ofThread, expected) << "round " << round << ", thread " << t;
    }
  }
}

// A class-2 message store on a temporary root, on the production engine's real threads.
class DurableCommitsStoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    ASSERT_TRUE(root_.ready());
    std::shared_ptr<QLSystemMonitor> monitor =
        QLSystemMonitor::create({}, std::make_shared<platform::SettableProtectionState>());
    // The shared instance is asked for by class alone, so whatever it is built from has to be
    // installed beforehand.
    hvx::store_test::installMessageStoreFactories(monitor, hvx::store_test::MessageStoreFactoriesFor::test);
    store_ = HVXDMessageStore::sharedInstanceForDataProtectionClass(kDurableCommitsClass);
    ASSERT_TRUE(store_);
  }
  void TearDown() override {
    // The empty block is waited for, so work queued earlier on this class's worker is through
    // before the store goes. GoogleTest runs TearDown even when SetUp failed, hence the check for
    // a store.
    if (store_) HVXDatabasePerformBlock([] {}, true, kDurableCommitsClass);
    store_.reset();
    hvx::Instances::resetForTesting();
  }

  static HVXSendParameters parametersFor(int i) {
    HVXSendParameters parameters;
    // The 100 rows use fill bytes 0 to 99, which fit in eight bits, so no two payloads are alike.
    parameters.setData(hvx::Data(64, static_cast<uint8_t>(i)));
    parameters.setDestinations(std::vector<std::string>{"tel:+15550002"});
    parameters.setAccountUUID(std::string("account"));
    return parameters;
  }

  // Members are destroyed in reverse order, so the engine declared first outlasts both the
  // directory and the store.
  platform::ProductionEngine engine_;
  hvx::test::TemporaryRoot root_{"hvx-durable-commits"};
  std::shared_ptr<HVXDMessageStore> store_;
};

TEST_F(DurableCommitsStoreFixture, RowsStoredFromManyQueuesEachGetOneDurabilityNoticeWhileOthersChangeAndCloses) {
  constexpr int kQueues = 4;
  constexpr int kRowsPerQueue = 25;
  constexpr int kRows = kQueues * kRowsPerQueue;
  std::mutex mutex;
  std::map<std::string, int> notices;  // GUID -> durability notices heard
  std::atomic<int> stored{0};
  std::atomic<int> noticed{0};
  std::vector<platform::Queue> queues;
  for (int q = 0; q < kQueues; ++q) queues.push_back(platform::Queue::serial("com.vexlo.halvix.test.durable." + std::to_string(q)));

  std::vector<std::thread> threads;
  for (int q = 0; q < kQueues; ++q) {
    threads.emplace_back([&, q] {
      // The vector was filled before any thread started, so it no longer grows and this reference
      // stays valid.
      const platform::Queue& queue = queues[q];
      for (int r = 0; r < kRowsPerQueue; ++r) {
        // Gives each row its own number: queue 2, row 3 is 2 * 25 + 3 = 53. The GUIDs thus run
        // from durable-0 to durable-99 without a repeat.
        const int i = q * kRowsPerQueue + r;
        const std::string guid = "durable-" + std::to_string(i);
        queue.async([&, guid, i] {
          store_->storeOutgoingMessageWithSendParametersGuidCanSendCanBypassSimilarMessagesFromQueueCompletionBlock(
              parametersFor(i), guid, true, true, queue, [&, guid](const std::string&, bool wasStored, bool) {
                if (!wasStored) return;
                stored.fetch_add(1);
                // Asked for only after the row is stored, so the notice covers this row.
                store_->performWhenStoredMessagesDurable(queue, [&, guid] {
                  {
                    // Notices arrive on four queues at once and share the map. The lock is let go
                    // before the store is called again.
                    std::lock_guard<std::mutex> lock(mutex);
                    ++notices[guid];
                  }
                  // Every other row is sent and deleted at once, as a send that ends does.
                  if (std::stoi(guid.substr(guid.find('-') + 1)) % 2 == 0) {
                    store_->markOutgoingMessageWithGUIDAsSent(guid, true);
                    store_->deleteOutgoingMessageWithGUIDAlternateGUID(guid, std::nullopt);
                  }
                  noticed.fetch_add(1);  // after the changes are queued: the count below waits for them
                });
              });
        });
      }
    });
  }
  threads.emplace_back([&] {
    for (int c = 0; c < 20; ++c) {
      // Closing from a separate thread falls anywhere between storing and the notice, so neither a
      // row nor its notice may depend on one connection staying open.
      store_->closeDatabase();
      std::this_thread::yield();
    }
  });
  for (std::thread& thread : threads) thread.join();
  // At least, not exactly: a repeated notice takes the count past 100 without hanging the wait,
  // and the checks below then find it.
  ASSERT_TRUE(engine_.runUntil([&] { return noticed.load() >= kRows; }, 20.0))
      << stored.load() << " stored, " << noticed.load() << " noticed durable";

  EXPECT_EQ(stored.load(), kRows);
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Both checks are needed. One GUID heard twice and another never would still add up to 100,
    // but the map would then hold 99 entries.
    EXPECT_EQ(notices.size(), static_cast<size_t>(kRows));
    for (const auto& [guid, count] : notices) EXPECT_EQ(count, 1) << guid;
  }
  int rows = -1;
  int synchronous = -1;
  HVXDatabasePerformBlock(
      [&] {
        // The last close may have left the database shut, so it is opened before the rows are
        // counted.
        HVXDatabaseEnsureSetup(kDurableCommitsClass);
        HVXDatabasePerformLockedSectionForDatabase(
            [&](TBLORecordStore&, TBLOSqliteDatabase& database) {
              rows = durableCommitsInteger(database, "SELECT COUNT(*) FROM outgoing_message");
              // This setting belongs to a connection, so it is read on the store's own; a second
              // connection would only show its own value.
              synchronous = durableCommitsInteger(database, "PRAGMA synchronous");
            },
            kDurableCommitsClass);
      },
      true, kDurableCommitsClass);
  EXPECT_EQ(rows, kRows / 2) << "the odd rows stay, the even ones are deleted";
  EXPECT_EQ(synchronous, 2) << "the connection stayed relaxed (2 is FULL)";
}

// The sender's copy may go (the caller acknowledges the message) only once the row survives a
// power cut: incoming messages stored together each hear of it on disk, in the order stored.
TEST_F(DurableCommitsStoreFixture, IncomingMessagesStoredTogetherAreEachOnDiskWhenTheirCallerHearsInOrder) {
  constexpr int kTogether = 20;
  std::vector<int> heard;  // on the main queue only
  std::vector<int> durableWhenHeard;
  std::vector<int> expected;
  for (int n = 0; n < kTogether; ++n) {
    expected.push_back(n);
    hvx::ValueDictionary message;
    message.set("n", hvx::Value(int64_t{n}));
    store_->storeIncomingMessageForTopicFromIDIsLocalCompletionBlock(
        message, "topic", std::string("from"), false, [&, n](const std::string&, bool stored, bool) {
          // A row that failed to store is not entered, so the wait below runs out and the test
          // fails.
          if (!stored) return;
          heard.push_back(n);
          // Shared, because the notice may come after this completion has returned, when a plain
          // local would be gone.
          auto atOnce = std::make_shared<bool>(false);
          // Used as a probe: if the rows are already on disk the block runs within the call and
          // the flag is true on the next line. If it has to wait, the flag is still false there
          // and n is left out.
          store_->performWhenStoredMessagesDurable(platform::Queue::main(), [atOnce] { *atOnce = true; });
          if (*atOnce) durableWhenHeard.push_back(n);
        });
  }
  ASSERT_TRUE(engine_.runUntil([&] { return heard.size() == static_cast<size_t>(kTogether); }, 20.0))
      << heard.size() << " of " << kTogether << " heard";
  EXPECT_EQ(heard, expected);
  // The line before ties what was heard to 0 through 19 in order, so equality here means the probe
  // succeeded for every one of them.
  EXPECT_EQ(durableWhenHeard, heard) << "a caller heard of a row that was not yet on disk";
}

}  // namespace
