/*
 * Runs the controller's three priority queues on real threads and checks that each block executes
 * on the queue chosen by its priority. One test reads the key storage from all three queues while
 * the main queue writes to it; the other submits blocks from several foreign threads and waits for
 * each. Blocks capture the test's locals by reference, so every test waits for its blocks before
 * those locals go away.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "HVXAgent/encryption/controller/HVXEncryptionController.h"
#include "HVXAgent/encryption/keys/HVXPublicKeyStorage.h"
#include "HVXAgent/encryption/api/HVXEncryptionController.h"
#include "HVXAgent/encryption/api/HVXPublicKeyStorage.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/runtime/ProductionEngine.h"
#include "platform/runtime/Queue.h"

namespace {

using Controller = hvx::encryption::HVXEncryptionController;
using Storage = hvx::encryption::HVXPublicKeyStorage;

// Both low bytes of the number are kept, so values up to 65535 stay distinct: 199 gives {0xC7,
// 0x00, 7} and 1000 gives {0xE8, 0x03, 7}.
hvx::Data bytes(int n) { return hvx::Data{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 7}; }

class EncryptionQueuesConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    // The factory has to be in place before the shared instance is first requested.
    hvx::Instances::setFactory<::HVXEncryptionController>(
        []() -> std::shared_ptr<::HVXEncryptionController> { return Controller::create(); });
    // The tests need members of the concrete class; a different type would give null and stop at
    // the assertion.
    controller = std::dynamic_pointer_cast<Controller>(::HVXEncryptionController::sharedInstance());
    ASSERT_TRUE(controller);
  }
  void TearDown() override {
    controller.reset();
    hvx::Instances::resetForTesting();
  }

  platform::ProductionEngine engine;
  std::shared_ptr<Controller> controller;
};

TEST_F(EncryptionQueuesConcurrency, TheThreeQueuesRunAtOnceWhileMainStoresKeys) {
  std::shared_ptr<Storage> storage = Storage::create();
  constexpr int kPerQueue = 200;
  std::atomic<int> found{0};
  std::atomic<int> done{0};
  std::atomic<bool> wrongQueue{false};
  for (int64_t priority : {100, 200, 300}) {
    for (int i = 0; i < kPerQueue; ++i) {
      controller->performBlockPriority([&, priority, i] {
        // The context value for this priority is set only on its own queue, so a missing value
        // means the block ran elsewhere.
        if (!controller->currentContextValueForKey(controller->_specificForPriority(priority))) wrongQueue = true;
        // Readers on every queue while the main queue writes.
        if (storage->hasPublicKeyForTokenForURIFromURIForService(bytes(i), std::string("peer"), std::string("me"),
                                                                 "com.vexlo.torvik")) {
          // How many reads find a key depends on timing, so no expectation rests on this count.
          ++found;
        }
        ++done;
      }, priority);
    }
  }
  // The writes go through the main queue while the blocks submitted above may still be reading.
  platform::Queue::main().sync([&] {
    for (int i = 0; i < kPerQueue; ++i) {
      storage->storePublicKeyForTokenForURIFromURIForService(bytes(1000 + i), bytes(i), std::string("peer"),
                                                             std::string("me"), "com.vexlo.torvik");
    }
  });
  // Wait for every queue's work from a thread that belongs to none of them.
  for (int64_t priority : {100, 200, 300}) controller->performBlockWaitUntilDonePriority([] {}, true, priority);
  // The empty blocks waited for above were queued behind the earlier work, so all 3 × 200 = 600
  // readers are done.
  EXPECT_EQ(done.load(), 3 * kPerQueue);
  EXPECT_FALSE(wrongQueue.load());
  EXPECT_TRUE(storage->hasPublicKeyForTokenForURIFromURIForService(bytes(kPerQueue - 1), std::string("peer"),
                                                                   std::string("me"), "com.vexlo.torvik"));
}

TEST_F(EncryptionQueuesConcurrency, SynchronousSubmissionsFromForeignThreadsRunOnTheirQueue) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 100;
  std::atomic<int> onQueue{0};
  std::vector<int> perQueueCounter(3, 0);  // each written only by its own serial queue
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const int64_t priorities[] = {100, 200, 300};
      for (int round = 0; round < kRounds; ++round) {
        // Shifts by thread and round: in round 0 threads 0 to 5 pick queues 0, 1, 2, 0, 1, 2, so
        // two threads compete for each queue.
        const int which = (t + round) % 3;
        const int64_t priority = priorities[which];
        controller->performBlockWaitUntilDonePriority([&, which, priority] {
          if (controller->currentContextValueForKey(controller->_specificForPriority(priority))) ++onQueue;
          ++perQueueCounter[which];
          // A nested wait on its own queue runs inline instead of waiting for itself.
          controller->performBlockWaitUntilDonePriority([&, which] { ++perQueueCounter[which]; }, true, priority);
        }, true, priority);
      }
    });
  }
  // The plain counters may be read only after the joins, when no block is left to write them.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(onQueue.load(), kThreads * kRounds);
  // Each submission counts twice, once outside and once in the nested block: 2 × 6 × 100 = 1200. A
  // lost update or a skipped nested block would lower the sum.
  EXPECT_EQ(perQueueCounter[0] + perQueueCounter[1] + perQueueCounter[2], 2 * kThreads * kRounds);
}

}  // namespace
