/*
 * Checks where the controller runs the blocks it is given, in what order, and what its assertions
 * accept, on the engine named by the test parameter. Tests post blocks through the shared
 * controller, then drive the engine with runUntil until a flag or counter set by those blocks
 * shows they have run. The synchronous perform needs no such wait, because it returns after its
 * block has finished. Blocks may run on another thread than the test, so results they share with a
 * polling test are atomic or guarded by a mutex.
 */
#pragma once

// The priority queue controller on both engines. Included by exactly one file per test program,
// which instantiates it for its engine.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "HVXAgent/core/HVXDaemonPriorityQueueController.h"
#include "tests/platform/runtime/EngineUnderTest.h"

namespace hvxtest {

class PriorityQueueBehaviour : public ::testing::TestWithParam<EngineKind> {
 protected:
  PriorityQueueBehaviour() : engine_(GetParam()), controller_(hvx::core::HVXDaemonPriorityQueueController::shared()) {}

  // Runs `post` with a block that records the queue it ran on; returns that queue's name.
  std::string queueNameFor(const std::function<void(HVXDaemonPriorityQueueController::Block)>& post) {
    std::mutex m;
    std::string name;
    bool done = false;
    post([&] {
      std::lock_guard<std::mutex> lock(m);
      name = platform::Queue::current().name();
      done = true;
    });
    // The condition takes the lock anew at each check and releases it in between, so the block can
    // get in to write. Name and flag are set under one lock, so a true flag means the name is
    // complete.
    bool finished = engine_.runUntil([&] {
      std::lock_guard<std::mutex> lock(m);
      return done;
    });
    std::lock_guard<std::mutex> lock(m);
    // The fallback text equals no queue name, so a block that never ran shows up as a readable
    // mismatch in the caller's comparison.
    return finished ? name : "(did not run)";
  }

  // Declared before the controller, so the engine exists when shared() is called and is destroyed
  // after this reference to the controller is dropped.
  EngineUnderTest engine_;
  std::shared_ptr<HVXDaemonPriorityQueueController> controller_;
};

TEST_P(PriorityQueueBehaviour, EachPerformRunsOnItsQueue) {
  auto& c = *controller_;
  struct Row {
    const char* what;
    std::function<void(HVXDaemonPriorityQueueController::Block)> post;
    const char* queue;
  };
  // The two calls that take a number agree on 100, 200 and 300 but differ elsewhere: the implicit
  // one sends any other value tried here, such as 0, 150 or 301, to the main queue, while the
  // explicit one stops the process on 0, which a death test covers.
  const std::vector<Row> rows = {
      {"sync", [&](auto b) { c.performBlockSyncPriority(std::move(b)); }, "HVXDaemonPriorityQueueSync"},
      {"default", [&](auto b) { c.performBlockDefaultPriority(std::move(b)); }, "HVXDaemonPriorityQueueDefault"},
      {"urgent", [&](auto b) { c.performBlockUrgentPriority(std::move(b)); }, "HVXDaemonPriorityQueueUrgent"},
      {"main", [&](auto b) { c.performBlockMainQueue(std::move(b)); }, "main"},
      {"with 100", [&](auto b) { c.performBlockWithPriorityPriority(std::move(b), 100); }, "HVXDaemonPriorityQueueSync"},
      {"with 200", [&](auto b) { c.performBlockWithPriorityPriority(std::move(b), 200); }, "HVXDaemonPriorityQueueDefault"},
      {"with 300", [&](auto b) { c.performBlockWithPriorityPriority(std::move(b), 300); }, "HVXDaemonPriorityQueueUrgent"},
      {"implicit 300", [&](auto b) { c.performBlockWithImplicitPriority(std::move(b), 300); }, "HVXDaemonPriorityQueueUrgent"},
      {"implicit 100", [&](auto b) { c.performBlockWithImplicitPriority(std::move(b), 100); }, "HVXDaemonPriorityQueueSync"},
      {"implicit 0", [&](auto b) { c.performBlockWithImplicitPriority(std::move(b), 0); }, "main"},
      {"implicit 150", [&](auto b) { c.performBlockWithImplicitPriority(std::move(b), 150); }, "main"},
      {"implicit -1", [&](auto b) { c.performBlockWithImplicitPriority(std::move(b), -1); }, "main"},
      {"implicit 301", [&](auto b) { c.performBlockWithImplicitPriority(std::move(b), 301); }, "main"},
  };
  for (const Row& row : rows) EXPECT_EQ(queueNameFor(row.post), row.queue) << row.what;
}

TEST_P(PriorityQueueBehaviour, TasksOnAPriorityQueuePassItsAssertion) {
  std::atomic<int> passed{0};
  for (int priority : {100, 200, 300}) {
    // The priority is captured by value because the block may run after this loop iteration has
    // ended; the counter outlives the loop and is captured by reference.
    controller_->performBlockWithPriorityPriority(
        [this, priority, &passed] {
          controller_->assertRunningWithPriority(priority);  // aborts the test program if wrong
          passed.fetch_add(1);
        },
        priority);
  }
  controller_->performBlockMainQueue([this, &passed] {
    controller_->assertRunningOnMain();
    passed.fetch_add(1);
  });
  // Three priority tasks and one main queue task make 4.
  ASSERT_TRUE(engine_.runUntil([&] { return passed.load() == 4; }));
}

TEST_P(PriorityQueueBehaviour, OneQueueRunsOneTaskAtATimeInPostingOrder) {
  std::mutex m;
  std::vector<std::string> events;
  auto record = [&](std::string e) {
    std::lock_guard<std::mutex> lock(m);
    events.push_back(std::move(e));
  };
  std::atomic<int> done{0};
  controller_->performBlockUrgentPriority([&] {
    record("first starts");
    // Volatile keeps the compiler from dropping the loop. The first task therefore takes long
    // enough that a second one running beside it could record its start before "first ends".
    volatile uint64_t work = 0;
    for (int i = 0; i < 2'000'000; ++i) work = work + static_cast<uint64_t>(i);  // a long first task
    record("first ends");
    done.fetch_add(1);
  });
  controller_->performBlockUrgentPriority([&] {
    record("second starts");
    done.fetch_add(1);
  });
  // Both tasks record before they add to the counter, so at 2 all three events are in the list.
  ASSERT_TRUE(engine_.runUntil([&] { return done.load() == 2; }));
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(events, (std::vector<std::string>{"first starts", "first ends", "second starts"}));
}

TEST_P(PriorityQueueBehaviour, TheSynchronousPerformCompletesAfterTheQueuesEarlierWork) {
  for (int priority : {100, 200, 300}) {
    std::vector<std::string> order;  // touched by the queue's tasks, read after the perform returns
    // The list needs no lock: this block and the synchronous one run one after the other on the
    // same queue, and the perform below returns after both. That also ends the use of the list
    // before it goes out of scope.
    controller_->performBlockWithPriorityPriority([&] { order.push_back("earlier"); }, priority);
    controller_->performBlockSYNCHRONOUSLYWithPriorityPriority(
        [&] {
          controller_->assertRunningWithPriority(priority);
          order.push_back("synchronous");
        },
        priority);
    EXPECT_EQ(order, (std::vector<std::string>{"earlier", "synchronous"})) << priority;
  }
}

TEST_P(PriorityQueueBehaviour, TheMainThreadPassesAssertRunningOnMainOutsideAnyTask) {
  // Nothing is posted here; the thread running the test body itself has to count as main.
  controller_->assertRunningOnMain();
  EXPECT_TRUE(platform::Queue::isMainThread());
}

}  // namespace hvxtest
