/*
 * Calls Process::exit from other queues and threads of a running engine and checks that the flush
 * runs on the main queue before the exit step. A hook stands in for ending the process, so exit
 * returns to its caller. Flush and hook both append to events_ under the mutex, and the tests
 * compare that order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/Process.h"
#include "platform/runtime/ProductionEngine.h"
#include "platform/runtime/Queue.h"

namespace {

using platform::Process;

class ProcessOnThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    Process::registerPreExitFlush("accounts", [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(platform::Queue::main().isCurrent() ? "flush on main" : "flush elsewhere");
    });
    Process::setExitHookForTesting([this](int status) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back("exit " + std::to_string(status));
    });
  }
  void TearDown() override {
    Process::setExitHookForTesting(nullptr);
    Process::unregisterPreExitFlush("accounts");
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  platform::ProductionEngine engine_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(ProcessOnThreads, AMainQueueWaitingOnTheCallersQueueServesTheExit) {
  platform::Queue urgent = platform::Queue::serial("HVXDaemonPriorityQueueUrgent");
  bool returned = false;
  // The main queue blocks in a synchronous perform; the block exits from the urgent queue.
  urgent.sync([&] {
    // The main queue is blocked in sync until this block ends, while exit needs the main queue for
    // the flush. Unless the waiting main queue serves it, both wait forever.
    Process::exit(9);
    returned = true;
  });
  EXPECT_TRUE(returned);
  EXPECT_EQ(events(), (std::vector<std::string>{"flush on main", "exit 9"}));
}

TEST_F(ProcessOnThreads, AnExitFromAForeignThreadWaitsForTheMainLoop) {
  // Atomic because the main thread polls it while the other thread writes it.
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    Process::exit(4);
    returned = true;
  });
  ASSERT_TRUE(engine_.runUntil([&] { return returned.load(); }, 20));
  caller.join();
  EXPECT_EQ(events(), (std::vector<std::string>{"flush on main", "exit 4"}));
}

}  // namespace
