// Reads from several threads while the database is closed again and again (as memory pressure
// does): every read waits for its own block and gets every row; the closes run on the store's
// queue and wait on the worker without ever blocking it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "HVXAgent/store/database/HVXDatabaseStoreTable.h"
#include "HVXAgent/store/map/HVXDMessageStoreMap.h"
#include "platform/instances/Instances.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/log/Logger.h"
#include "platform/runtime/ProductionEngine.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/HVXAgent/store/MessageStoreFactories.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

// Twenty rows go in through a serial queue, and the test waits until their completions have
// reported them stored. Four threads then read the same store 25 times over while a fifth closes
// the database 20 times. Nothing writes in that phase, so a read that gives no list, or a list of
// another length than twenty, counts as incomplete. Both counters are atomic because completions
// and reader threads touch them away from the test's own thread.
TEST(MessageStoreConcurrency, ReadsFromManyThreadsDuringClosesEachGetEveryRow) {
  platform::ProductionEngine engine;
  hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
  hvx::test::TemporaryRoot root{"hvx-store-concurrency"};
  ASSERT_TRUE(root.ready());
  std::shared_ptr<QLSystemMonitor> monitor =
      QLSystemMonitor::create({}, std::make_shared<platform::SettableProtectionState>());
  hvx::store_test::installMessageStoreFactories(monitor, hvx::store_test::MessageStoreFactoriesFor::test);
  std::shared_ptr<HVXDMessageStore> store = HVXDMessageStore::sharedInstanceForDataProtectionClass(2);
  ASSERT_TRUE(store);

  constexpr int kRows = 20;
  const platform::Queue writer = platform::Queue::serial("writer");
  std::atomic<int> stored{0};
  for (int i = 0; i < kRows; ++i) {
    writer.sync([&, i] {
      HVXSendParameters parameters;
      parameters.setData(hvx::Data(64, static_cast<uint8_t>(i)));
      parameters.setDestinations(std::vector<std::string>{"tel:+15550001"});
      parameters.setAccountUUID(std::string("account"));
      store->storeOutgoingMessageWithSendParametersGuidCanSendCanBypassSimilarMessagesFromQueueCompletionBlock(
          parameters, "g" + std::to_string(i), false, true, writer,
          [&](const std::string&, bool ok, bool) { stored.fetch_add(ok ? 1 : 0); });
    });
  }
  // A completion with ok false adds 0, so a single failed insert leaves the count at 19 and the
  // wait fails here, before a reader could be blamed for the missing row.
  ASSERT_TRUE(engine.runUntil([&] { return stored.load() == kRows; }, 10.0));

  std::atomic<int> incomplete{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < 25; ++r) {
        // The limit of 100 lies well above the 20 stored rows, so a shorter list cannot come from
        // the limit.
        auto messages = store->unsentOutgoingMessagesUpToLimitPriorityLocalDestinationDeviceID(100, 200, std::nullopt);
        if (!messages || messages->size() != kRows) incomplete.fetch_add(1);
      }
    });
  }
  threads.emplace_back([&] {
    for (int c = 0; c < 20; ++c) store->closeDatabase();
  });
  // The threads hold references to the locals of this function, so they must end before those are
  // read or destroyed.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(incomplete.load(), 0);
  HVXDatabasePerformBlock([] {}, true, 2);
  store.reset();
  hvx::Instances::resetForTesting();
}

}  // namespace
