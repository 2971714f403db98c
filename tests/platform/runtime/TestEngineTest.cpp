/*
 * Pins down how the test engine runs queues on the test's own thread under virtual time. Posted
 * tasks wait until the test drives them: runReady runs what is due, advance moves the clocks and
 * runs delayed tasks as they fall due, and runUntil serves tasks and descriptors until a condition
 * holds or its limit passes, leaving the virtual clocks alone. Queues find the running engine
 * without being handed it, so one has to be alive whenever tasks are to run.
 */
#include "platform/runtime/TestEngine.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/Clock.h"
#include "platform/runtime/DispatchAfter.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/ReadSource.h"

namespace {

using platform::Clock;
using platform::Queue;
using platform::TestEngine;

class TestEngineTest : public ::testing::Test {
 protected:
  TestEngine engine_;
};

TEST_F(TestEngineTest, TheTestBodyCountsAsTheMainQueue) {
  EXPECT_TRUE(Queue::isMainThread());
  EXPECT_TRUE(Queue::current().isMain());
  EXPECT_TRUE(Queue::main().isCurrent());
  Queue serial = Queue::serial("com.example.other");
  // Starts as true so that a task that never ran fails the check below.
  bool mainInsideSerialTask = true;
  serial.async([&] { mainInsideSerialTask = Queue::isMainThread() || Queue::main().isCurrent(); });
  engine_.runReady();
  EXPECT_FALSE(mainInsideSerialTask);
}

// A test of a class confined to another queue has its body count as that queue; the tasks it
// runs still count as their own.
TEST_F(TestEngineTest, TheTestBodyCanStandForAnotherQueue) {
  Queue confined = Queue::serial("com.example.confined");
  engine_.setTestBodyQueue(confined);
  EXPECT_TRUE(confined.isCurrent());
  EXPECT_FALSE(Queue::isMainThread());
  bool mainInMainTask = false;
  Queue::main().async([&] { mainInMainTask = Queue::isMainThread() && Queue::main().isCurrent(); });
  engine_.runReady();
  EXPECT_TRUE(mainInMainTask);
  EXPECT_TRUE(confined.isCurrent()) << "back to the body's queue after the task";
  engine_.setTestBodyQueue(Queue::main());
  EXPECT_TRUE(Queue::main().isCurrent());
}

TEST_F(TestEngineTest, DispatchAfterZeroRunsOnTheNextTurnBehindQueuedWork) {
  std::vector<std::string> order;
  Queue::main().async([&] {
    order.push_back("first");
    // A zero delay neither runs the block inline nor lets it jump ahead: "second" was queued
    // before this task began, so it still comes first.
    ql_dispatch_after([&] { order.push_back("dispatched"); }, 0);
    order.push_back("first ends");
  });
  Queue::main().async([&] { order.push_back("second"); });
  engine_.runReady();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "first ends", "second", "dispatched"}));
}

TEST_F(TestEngineTest, DelayedTasksRunInDueOrderAcrossQueuesWithTheClockAtTheirDueTime) {
  Queue a = Queue::serial("a");
  Queue b = Queue::serial("b");
  std::vector<std::pair<std::string, double>> ran;
  const double start = Clock::monotonicNow();
  a.after(3, [&] { ran.emplace_back("a3", Clock::monotonicNow() - start); });
  b.after(1, [&] { ran.emplace_back("b1", Clock::monotonicNow() - start); });
  Queue::main().after(2, [&] { ran.emplace_back("main2", Clock::monotonicNow() - start); });
  // Stops between due times: b1 and main2 run, a3 waits for the remaining 0.5. Each task reads the
  // clock at its own due time, 1.0 and 2.0, not the 2.5 where this call ends.
  engine_.advance(2.5);
  ASSERT_EQ(ran.size(), 2u);
  engine_.advance(0.5);
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[0], std::make_pair(std::string("b1"), 1.0));
  EXPECT_EQ(ran[1], std::make_pair(std::string("main2"), 2.0));
  EXPECT_EQ(ran[2], std::make_pair(std::string("a3"), 3.0));
}

TEST_F(TestEngineTest, AdvanceMovesBothClocksAndSetWallClockOnlyTheCalendar) {
  const double wall = Clock::now();
  const double mono = Clock::monotonicNow();
  // A new engine's calendar starts at a fixed constant, so results don't depend on the real date.
  EXPECT_EQ(wall, TestEngine::kDefaultWallClock);
  engine_.advance(86400);
  EXPECT_EQ(Clock::now() - wall, 86400);
  EXPECT_EQ(Clock::monotonicNow() - mono, 86400);
  // Puts the calendar back to 1000 while the monotonic clock stays 86400 past its start; the next
  // advance of 5 then gives 1005.
  engine_.setWallClock(1000);
  EXPECT_EQ(Clock::now(), 1000);
  EXPECT_EQ(Clock::monotonicNow() - mono, 86400);
  engine_.advance(5);
  EXPECT_EQ(Clock::now(), 1005);
}

TEST_F(TestEngineTest, RunUntilDoesNotMoveVirtualTime) {
  bool fired = false;
  Queue::main().after(1, [&] { fired = true; });
  const double before = Clock::monotonicNow();
  // The limit of 0.05 is real time. The task is a virtual second away, so the condition can't come
  // true and the call gives up.
  EXPECT_FALSE(engine_.runUntil([&] { return fired; }, 0.05));
  EXPECT_EQ(Clock::monotonicNow(), before);
  EXPECT_EQ(engine_.secondsUntilNextTask(), 1.0);
  engine_.advance(1);
  EXPECT_TRUE(fired);
}

TEST_F(TestEngineTest, RunUntilWakesForTasksPostedFromAnotherThread) {
  std::atomic<bool> ran{false};
  std::thread poster([&] { Queue::main().async([&] { ran = true; }); });
  EXPECT_TRUE(engine_.runUntil([&] { return ran.load(); }, 20));
  poster.join();
}

TEST_F(TestEngineTest, AnotherThreadsSyncWaitsForTheTestThreadToRunIt) {
  std::atomic<bool> returned{false};
  bool ranOnMain = false;
  std::thread worker([&] {
    Queue::main().sync([&] { ranOnMain = Queue::main().isCurrent(); });
    returned = true;
  });
  // The worker stays blocked in sync until this call runs its block, so joining before it would
  // never end. ranOnMain can be a plain bool because it is read only after the join.
  EXPECT_TRUE(engine_.runUntil([&] { return returned.load(); }, 20));
  worker.join();
  EXPECT_TRUE(ranOnMain);
}

TEST_F(TestEngineTest, RunUntilPollsDescriptors) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::string received;
  auto source = platform::ReadSource::create(fds[0], Queue::main(), [&] {
    char buffer[16];
    ssize_t n = ::recv(fds[0], buffer, sizeof buffer, MSG_DONTWAIT);
    // Appends because a stream socket may deliver "ping" in pieces; the condition below waits for
    // the whole text.
    if (n > 0) received.append(buffer, static_cast<size_t>(n));
  });
  ASSERT_TRUE(source);
  // The data may arrive when runUntil is already waiting, so a descriptor has to wake it just as a
  // posted task does.
  std::thread writer([&] { ::send(fds[1], "ping", 4, MSG_NOSIGNAL); });
  EXPECT_TRUE(engine_.runUntil([&] { return received == "ping"; }, 20));
  writer.join();
  // The source goes before its descriptor is closed, so no watch is left on a number the system
  // may hand out again.
  source.reset();
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(TestEngineTest, SyncFromATaskRunsOnlyTheTargetsEarlierTasksFirst) {
  Queue target = Queue::serial("target");
  Queue other = Queue::serial("other");
  std::vector<std::string> order;
  Queue::main().async([&] {
    // The target's earlier task runs first, which keeps that queue in order, then the block, then
    // the caller goes on. "other" is not pulled forward, and what the block posts lands behind it.
    target.sync([&] {
      order.push_back("sync block");
      target.async([&] { order.push_back("posted by block"); });
    });
    order.push_back("after sync");
  });
  target.async([&] { order.push_back("target earlier"); });
  other.async([&] { order.push_back("other"); });
  // Queued before the sync call runs, but not due, so sync doesn't wait for it.
  target.after(10, [&] { order.push_back("target later"); });
  engine_.runReady();
  EXPECT_EQ(order, (std::vector<std::string>{"target earlier", "sync block", "after sync", "other", "posted by block"}));
  engine_.advance(10);
  EXPECT_EQ(order.back(), "target later");
}

TEST(TestEngineLifetime, DestroyingTheEngineDropsPendingTasks) {
  int live = 0;
  struct Probe {
    explicit Probe(int* counter) : n(counter) { ++*n; }
    // A move hands the count over by clearing the source's pointer, so one captured probe counts
    // once however often its task is moved.
    Probe(Probe&& o) noexcept : n(std::exchange(o.n, nullptr)) {}
    ~Probe() {
      if (n) --*n;
    }
    int* n;
  };
  {
    TestEngine engine;
    Queue::main().async([p = Probe(&live)] {});
    // The handle is gone after this statement, yet its delayed task stays pending and is counted
    // below.
    Queue::serial("gone").after(100, [p = Probe(&live)] {});
    EXPECT_EQ(live, 2);
    EXPECT_EQ(engine.pendingTaskCount(), 2u);
  }
  EXPECT_EQ(live, 0);
}

TEST(TestEngineLifetime, QueueHandlesOutliveTheirEngine) {
  // Made while no engine of this test exists, then used with two in turn: each round's task must
  // run on the engine alive at that time.
  Queue kept = Queue::serial("long-lived");
  for (int round = 0; round < 2; ++round) {
    TestEngine engine;
    bool ran = false;
    kept.async([&] { ran = kept.isCurrent(); });
    engine.runReady();
    EXPECT_TRUE(ran) << "round " << round;
  }
}

}  // namespace
