#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/ProductionEngine.h"
#include "platform/runtime/QLMultiQueue.h"

namespace {

// Done callbacks from other threads, time-outs racing them, and several keys at once: each key
// still runs one block at a time and in order, and every block runs once.
TEST(MultiQueueConcurrencyTest, DoneFromOtherThreadsKeepsEachKeySerialAndInOrder) {
  platform::ProductionEngine engine;
  auto multi = QLMultiQueue::create(platform::Queue::serial("com.example.halvix.multiqueue"));
  constexpr int kKeys = 4;
  constexpr int kPerKey = 50;
  std::mutex mutex;
  std::condition_variable allDone;
  std::map<std::string, std::vector<int>> order;
  std::map<std::string, int> running;
  int finished = 0;
  bool overlapped = false;
  std::vector<std::thread> helpers;
  std::mutex helpersMutex;

  for (int i = 0; i < kPerKey; ++i) {
    for (int k = 0; k < kKeys; ++k) {
      const std::string key = "key-" + std::to_string(k);
      // Some blocks time out almost at once while their done is on its way from another thread.
      const double timeout = (i % 7 == 0) ? 0.001 : 30;
      multi->addBlockForKeyWithTimeoutDescription(
          [&, key, i](QLMultiQueue::Done done) {
            {
              std::lock_guard<std::mutex> guard(mutex);
              // Blocks that may time out can overlap the next one; the others never overlap.
              if (i % 7 != 0 && running[key]++ != 0) overlapped = true;
              order[key].push_back(i);
            }
            std::lock_guard<std::mutex> guard(helpersMutex);
            helpers.emplace_back([&, key, i, done] {
              {
                std::lock_guard<std::mutex> inner(mutex);
                if (i % 7 != 0) --running[key];
                ++finished;
              }
              allDone.notify_all();
              done();
              done();  // a repeated call changes nothing
            });
          },
          key, timeout, "enqueued message");
    }
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(allDone.wait_for(lock, std::chrono::seconds(20), [&] { return finished == kKeys * kPerKey; }));
  }
  {
    std::lock_guard<std::mutex> guard(helpersMutex);
    for (std::thread& helper : helpers) helper.join();
  }
  for (int k = 0; k < kKeys; ++k) {
    const std::vector<int>& seen = order["key-" + std::to_string(k)];
    ASSERT_EQ(seen.size(), static_cast<size_t>(kPerKey));
    for (int i = 0; i < kPerKey; ++i) EXPECT_EQ(seen[i], i);
  }
  EXPECT_FALSE(overlapped);
}

}  // namespace
