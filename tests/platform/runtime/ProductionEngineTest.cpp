#include "platform/runtime/ProductionEngine.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "platform/runtime/DispatchAfter.h"
#include "platform/runtime/QLTimer.h"
#include "platform/runtime/Timer.h"
#include "tests/platform/runtime/DescriptorBehaviour.h"
#include "tests/platform/runtime/QueueBehaviour.h"

namespace hvxtest {

INSTANTIATE_TEST_SUITE_P(Engines, QueueBehaviour, ::testing::Values(EngineKind::Production),
                         [](const auto& testInfo) { return engineKindName(testInfo.param); });
INSTANTIATE_TEST_SUITE_P(Engines, DescriptorBehaviour, ::testing::Values(EngineKind::Production),
                         [](const auto& testInfo) { return engineKindName(testInfo.param); });

class ProductionEngineTest : public ::testing::Test {
 protected:
  void expectPostsReach(platform::Queue queue);
  void expectDescriptorHeardWhileBusy(platform::Queue queue);
  platform::ProductionEngine engine_;
};

std::string currentThreadName() {
  // Linux limits a thread name to 16 bytes including the terminator, so this holds the longest
  // one.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST_F(ProductionEngineTest, SerialQueuesRunOnThreadsNamedAfterThem) {
  platform::Queue queue = platform::Queue::serial("com.example.halvix.QMTLogging");
  std::string name;
  queue.sync([&] { name = currentThreadName(); });
  // The thread carries the part of the label after the last dot: "com.example.halvix.QMTLogging"
  // gives "QMTLogging", which fits the 15 usable characters.
  EXPECT_EQ(name, "QMTLogging");
  std::string transport;
  HVXTransportThreadAddSyncBlock([&](bool) { transport = currentThreadName(); });
  EXPECT_EQ(transport, "HVXTransport");
}

TEST_F(ProductionEngineTest, AGlobalQueueRunsTasksAtTheSameTime) {
  // Two tasks that each wait for the other finish only if they run at once.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> finished{0};
  for (int i = 0; i < 2; ++i) {
    platform::Queue::global().async([&] {
      std::unique_lock<std::mutex> lock(m);
      ++arrived;
      cv.notify_all();
      // The wait is bounded so that a queue running one task at a time fails rather than hangs:
      // the first task would give up with arrived at 1 and add 0, the second would see 2 and add
      // 1, and finished would stop at 1. The outer limit of 30 s is longer than this wait.
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == 2; });
      finished.fetch_add(arrived == 2 ? 1 : 0);
    });
  }
  ASSERT_TRUE(engine_.runUntil([&] { return finished.load() == 2; }, 30));
}

TEST_F(ProductionEngineTest, TimersFireOnTheirQueueAndInvalidatedOnesNever) {
  platform::Queue queue = platform::Queue::serial("com.example.timers");
  std::atomic<int> fired{0};
  std::atomic<bool> onQueue{true};
  std::atomic<int> cancelledFired{0};
  auto timer = platform::Timer::start(queue, 0.01, 0.01, [&] {
    if (!queue.isCurrent()) onQueue = false;
    fired.fetch_add(1);
  });
  auto cancelled = platform::Timer::start(queue, 0.3, 0, [&] { cancelledFired.fetch_add(1); });
  cancelled->invalidate();
  // Due at 0.5 s on the same queue, after the cancelled timer's 0.3 s. Once the fence has run, a
  // cancelled timer that was still active would have had its turn, so a count of 0 means
  // something.
  std::atomic<bool> fence{false};
  auto fenceTimer = platform::Timer::start(queue, 0.5, 0, [&] { fence = true; });
  ASSERT_TRUE(engine_.runUntil([&] { return fence.load() && fired.load() >= 3; }, 20));
  timer->invalidate();
  EXPECT_TRUE(onQueue.load());
  EXPECT_EQ(cancelledFired.load(), 0);
}

TEST_F(ProductionEngineTest, DispatchAfterRunsOnTheMainQueueLater) {
  bool ran = false;
  bool onMain = false;
  ql_dispatch_after(
      [&] {
        ran = true;
        onMain = platform::Queue::main().isCurrent();
      },
      0.01);
  // The call must return before the block runs; only runUntil below gives it the chance.
  EXPECT_FALSE(ran);
  ASSERT_TRUE(engine_.runUntil([&] { return ran; }, 20));
  EXPECT_TRUE(onMain);
}

TEST_F(ProductionEngineTest, SyncBetweenSerialQueuesWaits) {
  platform::Queue a = platform::Queue::serial("a");
  platform::Queue b = platform::Queue::serial("b");
  std::atomic<bool> done{false};
  std::atomic<bool> correct{false};
  a.async([&] {
    int value = 0;
    // The value tells the failures apart: 0 if sync returned before its block ran, -1 if the block
    // ran somewhere other than b, 7 if both hold.
    b.sync([&] { value = b.isCurrent() ? 7 : -1; });
    // Stored before done, because the test reads it as soon as done turns true.
    correct = value == 7;
    done = true;
  });
  ASSERT_TRUE(engine_.runUntil([&] { return done.load(); }, 20));
  EXPECT_TRUE(correct.load());
}

// Posts from the main thread, another serial queue, a global queue and a timer reach `queue`
// while its thread waits on a descriptor of its own that reports nothing.
void ProductionEngineTest::expectPostsReach(platform::Queue queue) {
  SocketPair pair;
  auto source = platform::ReadSource::createWatchedByQueue(pair.ours, queue, [] {});
  ASSERT_TRUE(source);
  source->setReading(false);
  queue.sync([] {});  // its thread has switched to its own wait
  struct Poster {
    const char* name;
    std::function<void(platform::Queue&, std::function<void()>)> post;
  };
  const Poster posters[] = {
      {"the main thread", [](platform::Queue& q, std::function<void()> task) { q.async(std::move(task)); }},
      {"another serial queue",
       [](platform::Queue& q, std::function<void()> task) {
         platform::Queue::serial("com.example.poster").async([q, task = std::move(task)] { q.async(task); });
       }},
      {"a global queue",
       [](platform::Queue& q, std::function<void()> task) {
         platform::Queue::global().async([q, task = std::move(task)] { q.async(task); });
       }},
      {"a timer", [](platform::Queue& q, std::function<void()> task) { q.after(0.01, std::move(task)); }},
  };
  for (const Poster& poster : posters) {
    SCOPED_TRACE(poster.name);
    std::atomic<bool> ran{false};
    poster.post(queue, [&] { ran = queue.isCurrent(); });
    EXPECT_TRUE(engine_.runUntil([&] { return ran.load(); }, 20));
  }
  queue.sync([&] { source->cancel(); });
}

// A queue that watches a descriptor of its own waits for it in that set rather than in its
// io_context: whatever reaches the queue from outside must still wake it.
TEST_F(ProductionEngineTest, AQueueWaitingOnItsOwnDescriptorsStillRunsWhatIsPostedToIt) {
  for (platform::Queue queue : {platform::Queue::serial("com.example.own-wait"), platform::Queue::main()}) {
    SCOPED_TRACE(queue.isMain() ? "the main queue" : "a serial queue");
    expectPostsReach(queue);
  }
}

TEST_F(ProductionEngineTest, AQueueBusyWithTasksStillHearsItsDescriptors) {
  for (platform::Queue queue : {platform::Queue::serial("com.example.own-busy"), platform::Queue::main()}) {
    SCOPED_TRACE(queue.isMain() ? "the main queue" : "a serial queue");
    expectDescriptorHeardWhileBusy(queue);
  }
}

// A task on `queue` that posts itself again until the descriptor has been reported.
void ProductionEngineTest::expectDescriptorHeardWhileBusy(platform::Queue queue) {
  SocketPair pair;
  std::atomic<bool> heard{false};
  auto source = platform::ReadSource::createWatchedByQueue(pair.ours, queue, [&] {
    char buffer[16];
    while (::recv(pair.ours, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    heard = true;
  });
  ASSERT_TRUE(source);
  // A task that posts itself again until the descriptor has been reported (bounded in count).
  std::atomic<int> turns{0};
  std::function<void()> spin = [&] {
    if (!heard.load() && turns.fetch_add(1) < 1000000) queue.async(spin);
  };
  queue.async(spin);
  pair.send("x");
  ASSERT_TRUE(engine_.runUntil([&] { return heard.load(); }, 20));
  EXPECT_LT(turns.load(), 1000000) << "heard only once the queue had nothing else to do";
  queue.sync([&] { source->cancel(); });
}

TEST(ProductionEngineLifetime, EveryTransportBlockIsRunOrCancelledExactlyOnce) {
  std::atomic<int> calls{0};
  std::atomic<int> cancelled{0};
  {
    std::atomic<bool> release{false};  // outlives the engine, whose end joins the thread reading it
    platform::ProductionEngine engine;
    HVXTransportThreadAddBlock([&](bool) {
      while (!release.load()) std::this_thread::yield();  // holds the thread while more queue up
      calls.fetch_add(1);
    });
    for (int i = 0; i < 100; ++i) {
      HVXTransportThreadAddBlock([&](bool wasCancelled) {
        calls.fetch_add(1);
        cancelled.fetch_add(wasCancelled ? 1 : 0);
      });
    }
    // Must come before the engine's destructor, which joins the thread: the first block spins
    // until it sees this flag.
    release = true;
  }  // destroyed at once: what has not run is cancelled
  // The holding block plus the 100 queued ones. How many of the 100 run normally depends on
  // timing, so the cancelled count has only an upper bound.
  EXPECT_EQ(calls.load(), 101);
  EXPECT_LE(cancelled.load(), 100);
}

TEST(ProductionEngineLifetime, ReleasedSerialQueuesFinishTheirWorkFirst) {
  platform::ProductionEngine engine;
  std::atomic<int> ran{0};
  for (int q = 0; q < 8; ++q) {
    platform::Queue queue = platform::Queue::serial("short-lived");
    for (int i = 0; i < 10; ++i) queue.async([&] { ran.fetch_add(1); });
  }  // every handle is gone: the queues' threads end once idle
  // 8 queues with 10 tasks each make 80; a smaller total would mean that dropping a handle lost
  // work.
  ASSERT_TRUE(engine.runUntil([&] { return ran.load() == 80; }, 20));
}

}  // namespace hvxtest
