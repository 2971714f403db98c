/*
 * Checks the order in which Process::exit runs its registered work: flushes first, then exit
 * closes, then the final step. The fixture replaces that final step with a hook that records the
 * status, so the process lives on and exit returns. Every step appends to events_, which the tests
 * compare as a whole. Registrations are process-wide and have to be taken back after each test.
 */
#include "platform/process/Process.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/runtime/Queue.h"
#include "platform/runtime/TestEngine.h"

namespace {

using platform::Process;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Process::setExitHookForTesting([this](int status) {
      events_.push_back("exit " + std::to_string(status));
      exitOnMain_.push_back(platform::Queue::main().isCurrent());
    });
  }
  void TearDown() override {
    Process::setExitHookForTesting(nullptr);
    // This clears flushes only. A test that registers exit closes has to remove them itself.
    for (const std::string& name : Process::preExitFlushNames()) Process::unregisterPreExitFlush(name);
  }

  void registerFlush(const std::string& name) {
    // Captures the name by value, because the flush runs long after this call has returned.
    Process::registerPreExitFlush(name, [this, name] { events_.push_back("flush " + name); });
  }

  platform::TestEngine engine_;
  std::vector<std::string> events_;
  std::vector<bool> exitOnMain_;
};

TEST_F(ProcessTest, ExitRunsTheFlushesInRegistrationOrderThenTheHook) {
  registerFlush("accounts");
  registerFlush("keychain");
  registerFlush("preferences");
  // Registering a known name replaces its function but keeps its place, so keychain still runs
  // second.
  Process::registerPreExitFlush("keychain", [this] { events_.push_back("flush keychain again"); });
  Process::unregisterPreExitFlush("preferences");
  Process::exit(0);
  EXPECT_EQ(events_, (std::vector<std::string>{"flush accounts", "flush keychain again", "exit 0"}));
}

// A store registered at its opening closes after the saves registered later have flushed into
// it, and the last store opened closes first.
TEST_F(ProcessTest, ExitClosesRunAfterEveryFlushTheLastRegisteredFirst) {
  Process::registerExitClose("credential store", [this] { events_.push_back("close credential store"); });
  registerFlush("accounts");
  Process::registerExitClose("control socket", [this] { events_.push_back("close control socket"); });
  Process::registerExitClose("dropped", [this] { events_.push_back("close dropped"); });
  Process::unregisterExitClose("dropped");
  Process::exit(0);
  Process::unregisterExitClose("credential store");
  Process::unregisterExitClose("control socket");
  EXPECT_EQ(events_, (std::vector<std::string>{"flush accounts", "close control socket", "close credential store",
                                               "exit 0"}));
}

TEST_F(ProcessTest, MinusOneReachesTheParentAs255) {
  // The hook sees the status as given, while a parent process gets only its low eight bits: -1
  // becomes 255.
  Process::exit(-1);
  EXPECT_EQ(events_, std::vector<std::string>{"exit -1"});
  EXPECT_EQ(Process::exitCodeFor(-1), 255);
  EXPECT_EQ(Process::exitCodeFor(0), 0);
  EXPECT_EQ(Process::exitCodeFor(3), 3);
}

TEST_F(ProcessTest, ExitOffTheMainQueueRunsOnTheMainQueueAfterItsEarlierTasks) {
  registerFlush("accounts");
  platform::Queue urgent = platform::Queue::serial("HVXDaemonPriorityQueueUrgent");
  platform::Queue::main().async([this] { events_.push_back("main task"); });
  urgent.async([this] {
    Process::exit(7);
    events_.push_back("caller returns");
    platform::Queue::main().async([this] { events_.push_back("main later"); });
  });
  // Runs the urgent task before the main queue has had its turn.
  urgent.sync([] {});
  // The exit waits its turn behind "main task" and the caller resumes once the hook has run. "main
  // later" is queued after that, so it is still missing here and appears with runReady.
  EXPECT_EQ(events_, (std::vector<std::string>{"main task", "flush accounts", "exit 7", "caller returns"}));
  EXPECT_EQ(exitOnMain_, std::vector<bool>{true});
  engine_.runReady();
  EXPECT_EQ(events_.back(), "main later");
}

TEST_F(ProcessTest, AnExitFromInsideAFlushSkipsTheFlushes) {
  int flushes = 0;
  Process::registerPreExitFlush("save", [&] {
    ++flushes;
    // This nested exit skips the flushes and goes straight to the hook, which would otherwise
    // recurse without end. The outer exit then finishes, so "exit 5" comes before "exit 0".
    Process::exit(5);
  });
  Process::exit(0);
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(events_, (std::vector<std::string>{"exit 5", "exit 0"}));
  Process::exit(1);  // the next exit runs the flushes again
  EXPECT_EQ(flushes, 2);
}

TEST_F(ProcessTest, AFailingFlushDoesNotStopTheOthers) {
  // The exception must stay inside exit: the next flush and the hook still run.
  Process::registerPreExitFlush("broken", [] { throw std::runtime_error("disk full"); });
  registerFlush("accounts");
  Process::exit(0);
  EXPECT_EQ(events_, (std::vector<std::string>{"flush accounts", "exit 0"}));
}

}  // namespace
