/*
 * Runs Instances from several threads at once and checks that a class is created once, that
 * factories of different classes can overlap, and that a late asker shares the result of a
 * creation already under way. Each test installs a factory that counts its runs or signals through
 * promises, starts threads that ask for the class, joins them and then compares pointers and
 * counts. The table is shared by the whole process, so each test ends with a reset.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "platform/instances/Instances.h"

using hvx::Instances;

namespace {

// Bounds every wait for another thread, so a regression fails instead of hanging.
constexpr auto kBound = std::chrono::seconds(20);

struct Contended {};

TEST(InstancesConcurrency, FirstUseFromManyThreadsCreatesOneInstance) {
  constexpr int kThreads = 8;
  std::atomic<int> calls{0};
  Instances::installFactoryForTesting<Contended>([&] {
    calls.fetch_add(1);
    return std::make_shared<Contended>();
  });
  // Holds the threads back until all eight have arrived, so their first requests come as close
  // together as possible.
  std::latch start(kThreads);
  std::vector<std::shared_ptr<Contended>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes only its own slot of a vector that is already full size, so the writes
      // need no lock; the joins make them visible to the checks.
      seen[i] = Instances::sharedInstance<Contended>();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_NE(seen[0], nullptr);
  // The installed factory refers to calls by reference, so it is dropped while that local still
  // exists.
  Instances::resetForTesting();
}

struct SlowLeft {};
struct SlowRight {};

// Each factory waits until the other has started: it only works if no lock is held while a
// factory runs.
TEST(InstancesConcurrency, FactoriesOfDifferentClassesRunSideBySide) {
  std::promise<void> leftStarted, rightStarted;
  std::shared_future<void> left = leftStarted.get_future().share();
  std::shared_future<void> right = rightStarted.get_future().share();
  std::atomic<bool> leftSawRight{false}, rightSawLeft{false};
  Instances::installFactoryForTesting<SlowLeft>([&] {
    leftStarted.set_value();
    // Were a lock held during creation, the other factory could not start, this wait would run out
    // and the flag would stay false.
    leftSawRight = right.wait_for(kBound) == std::future_status::ready;
    return std::make_shared<SlowLeft>();
  });
  Instances::installFactoryForTesting<SlowRight>([&] {
    rightStarted.set_value();
    rightSawLeft = left.wait_for(kBound) == std::future_status::ready;
    return std::make_shared<SlowRight>();
  });
  std::thread other([] { Instances::sharedInstance<SlowRight>(); });
  EXPECT_NE(Instances::sharedInstance<SlowLeft>(), nullptr);
  other.join();
  EXPECT_TRUE(leftSawRight.load());
  EXPECT_TRUE(rightSawLeft.load());
  Instances::resetForTesting();
}

struct Awaited {};

// A thread that asks while another is creating waits and gets that thread's instance.
TEST(InstancesConcurrency, WaiterGetsTheInstanceBeingCreated) {
  std::promise<void> creating;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  Instances::installFactoryForTesting<Awaited>([&] {
    calls.fetch_add(1);
    // A promise can be set only once, so a second run of this factory would throw here as well as
    // raise the count.
    creating.set_value();
    released.wait_for(kBound);
    return std::make_shared<Awaited>();
  });
  std::shared_ptr<Awaited> fromCreator;
  std::thread creator([&] { fromCreator = Instances::sharedInstance<Awaited>(); });
  ASSERT_EQ(creating.get_future().wait_for(kBound), std::future_status::ready);
  auto waiter = std::async(std::launch::async, [] { return Instances::sharedInstance<Awaited>(); });
  // Whether the waiter asks before or after the creation ends, it must end up with the same
  // object.
  release.set_value();
  ASSERT_EQ(waiter.wait_for(kBound), std::future_status::ready);
  auto fromWaiter = waiter.get();
  // The creator thread writes fromCreator without a lock, so it may be read only after this join.
  creator.join();
  EXPECT_EQ(fromWaiter, fromCreator);
  EXPECT_EQ(calls.load(), 1);
  Instances::resetForTesting();
}

}  // namespace
