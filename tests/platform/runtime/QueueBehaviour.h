/*
 * Defines a parameterized suite for posting order, posts from foreign threads, cancellable delayed
 * calls and sync. Each test builds its engine from the suite's parameter and then works through
 * the global platform::Queue and DelayedPerform interfaces, so the same body serves either engine.
 * Tests wait with runUntil, except where virtual time has to be advanced by hand.
 */
#pragma once

// Queue behaviour that holds on both engines. Included by exactly one file per test program,
// which instantiates it for its engine.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/runtime/DelayedPerform.h"
#include "platform/runtime/Queue.h"
#include "tests/platform/runtime/EngineUnderTest.h"

namespace hvxtest {

class QueueBehaviour : public ::testing::TestWithParam<EngineKind> {
 protected:
  // The engine exists before the test body starts, so the queues the body uses already have one to
  // run on.
  QueueBehaviour() : engine_(GetParam()) {}
  EngineUnderTest engine_;
};

TEST_P(QueueBehaviour, EachQueueRunsItsTasksInPostingOrder) {
  constexpr int kPerQueue = 500;
  std::vector<platform::Queue> queues = {platform::Queue::main(), platform::Queue::serial("com.example.fifo.a"),
                                         platform::Queue::serial("com.example.fifo.b")};
  std::mutex mutex;
  std::vector<std::vector<int>> seen(queues.size());
  // vector<bool> packs its elements into shared words, so even writes to different indices need
  // the mutex below. Values start true and can only be cleared, which keeps one wrong task visible
  // to the end.
  std::vector<bool> onRightQueue(queues.size(), true);
  std::atomic<int> done{0};
  // Interleaved posts: order must hold per queue whatever the others do.
  for (int i = 0; i < kPerQueue; ++i) {
    for (size_t q = 0; q < queues.size(); ++q) {
      platform::Queue queue = queues[q];
      queue.async([&, q, i, queue] {
        bool right = queue.isCurrent() && platform::Queue::current() == queue;
        {
          std::lock_guard<std::mutex> lock(mutex);
          seen[q].push_back(i);
          if (!right) onRightQueue[q] = false;
        }
        // Counted last, after the entry is written: when the total reaches 500 * 3 = 1500, every
        // task has recorded its result.
        done.fetch_add(1);
      });
    }
  }
  ASSERT_TRUE(engine_.runUntil([&] { return done.load() == kPerQueue * 3; }));
  std::lock_guard<std::mutex> lock(mutex);
  for (size_t q = 0; q < queues.size(); ++q) {
    ASSERT_EQ(seen[q].size(), static_cast<size_t>(kPerQueue));
    for (int i = 0; i < kPerQueue; ++i) EXPECT_EQ(seen[q][i], i) << queues[q].name();
    EXPECT_TRUE(onRightQueue[q]) << queues[q].name();
  }
}

TEST_P(QueueBehaviour, TasksPostedFromOtherThreadsReachTheMainQueue) {
  std::atomic<int> ran{0};
  std::atomic<bool> onMain{true};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        platform::Queue::main().async([&] {
          if (!platform::Queue::main().isCurrent()) onMain = false;
          ran.fetch_add(1);
        });
      }
    });
  }
  // After the joins all 4 * 50 = 200 tasks are posted, so the wait below is only for the main
  // queue to work through them.
  for (auto& t : posters) t.join();
  ASSERT_TRUE(engine_.runUntil([&] { return ran.load() == 200; }));
  EXPECT_TRUE(onMain.load());
}

TEST_P(QueueBehaviour, ABurstOfCancellablePerformsYieldsOneCall) {
  int saves = 0;
  bool fenceRan = false;
  int target = 0;  // only its address is used, as a key
  for (int i = 0; i < 100; ++i) {
    // Each call replaces the pending one with the same target and name, so of 100 calls only the
    // last is left to run. A plain schedule would give 100 saves.
    platform::DelayedPerform::reschedule(&target, "_storeAccounts", 0.3, [&] { ++saves; });
  }
  // A later call on another key: once it has run, every earlier-due call has had its turn.
  platform::DelayedPerform::schedule(&target, "fence", 0.6, [&] { fenceRan = true; });
  // Virtual time stands still unless advanced, so waiting would never reach the delays. One second
  // covers both 0.3 and 0.6; on the other engine real time passes inside runUntil.
  if (auto* test = dynamic_cast<platform::TestEngine*>(&engine_.engine())) {
    test->advance(1.0);
  } else {
    ASSERT_TRUE(engine_.runUntil([&] { return fenceRan; }));
  }
  EXPECT_TRUE(fenceRan);
  EXPECT_EQ(saves, 1);
  // The call that ran must also have left the pending list.
  EXPECT_EQ(platform::DelayedPerform::pendingCount(&target, "_storeAccounts"), 0u);
}

TEST_P(QueueBehaviour, SyncRunsAfterTheQueuesEarlierTasksAndWaits) {
  platform::Queue queue = platform::Queue::serial("com.example.sync");
  std::vector<int> order;  // written only on `queue`, read after sync returned
  // Posted before the sync, so the three must come first and 99 last.
  for (int i = 0; i < 3; ++i) queue.async([&order, i] { order.push_back(i); });
  bool ranOnQueue = false;
  queue.sync([&] {
    order.push_back(99);
    ranOnQueue = queue.isCurrent();
  });
  EXPECT_TRUE(ranOnQueue);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 99}));
}

TEST_P(QueueBehaviour, SyncOnTheCurrentQueueRunsInline) {
  bool ran = false;
  // The test body already counts as the main queue. Queueing the block and waiting for it would
  // block the only thread able to run it, so it has to run in place.
  platform::Queue::main().sync([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace hvxtest
