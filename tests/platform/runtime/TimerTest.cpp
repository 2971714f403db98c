/*
 * Tests platform::Timer and the named QLTimer in virtual time, so intervals of days take no real
 * waiting and due times can be compared exactly. Timer::start takes the first delay and then the
 * repeat interval, where 0 means one shot. A timer lives as long as its handle, and its action
 * runs as a task on the chosen queue when advance or runReady reaches it. The tests cover firing
 * times, rearming, invalidation and ownership between a timer and its target.
 */
#include "platform/runtime/Timer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/Clock.h"
#include "platform/runtime/QLTimer.h"
#include "platform/runtime/TestEngine.h"

namespace {

using platform::Clock;
using platform::Queue;
using platform::Timer;

constexpr double kDay = 86400;

class TimerTest : public ::testing::Test {
 protected:
  platform::TestEngine engine_;
};

TEST_F(TimerTest, AThirtyDayTimerFiresOnceExactlyAtItsTime) {
  int fired = 0;
  double firedAt = -1;
  auto timer = QLTimer::initWithTimeIntervalNameShouldWakeTargetSelectorUserInfo(
      30 * kDay, "com.example.repair", true, [&](QLTimer*) {
        ++fired;
        firedAt = Clock::monotonicNow();
      });
  engine_.advance(30 * kDay - 1);
  EXPECT_EQ(fired, 0) << "a second early";
  engine_.advance(1);
  EXPECT_EQ(fired, 1);
  // Compared without subtracting a start time, which relies on the monotonic clock of a new test
  // engine beginning at 0.
  EXPECT_EQ(firedAt, 30 * kDay);
  engine_.advance(60 * kDay);
  EXPECT_EQ(fired, 1) << "one-shot";
  EXPECT_TRUE(timer->shouldWake());
  EXPECT_EQ(timer->name(), "com.example.repair");
}

TEST_F(TimerTest, InvalidateStopsOneShotAndRepeatingTimers) {
  int oneShot = 0;
  int repeating = 0;
  auto once = Timer::start(Queue::main(), 10, 0, [&] { ++oneShot; });
  auto every = Timer::start(Queue::main(), 10, 10, [&] { ++repeating; });
  // In 25 s the repeating timer fires at 10 and 20 and the one-shot once at 10. Its next firing at
  // 30 must not come after the invalidate.
  engine_.advance(25);
  EXPECT_EQ(repeating, 2);
  once->invalidate();  // already fired: nothing changes
  every->invalidate();
  EXPECT_FALSE(every->isValid());
  engine_.advance(100);
  EXPECT_EQ(oneShot, 1);
  EXPECT_EQ(repeating, 2);

  int never = 0;
  auto cancelled = Timer::start(Queue::main(), 5, 0, [&] { ++never; });
  cancelled->invalidate();
  cancelled->setFireTimeInterval(1);  // no effect once invalidated
  engine_.advance(10);
  EXPECT_EQ(never, 0);
}

TEST_F(TimerTest, ARepeatingTimerKeepsItsRhythm) {
  std::vector<double> firings;
  auto weekly = Timer::start(Queue::main(), 7 * kDay, 7 * kDay, [&] { firings.push_back(Clock::monotonicNow() / kDay); });
  engine_.advance(30 * kDay);
  // Firings are whole multiples of the interval from the start; the fifth, on day 35, lies beyond
  // the 30 days.
  EXPECT_EQ(firings, (std::vector<double>{7, 14, 21, 28}));
}

TEST_F(TimerTest, SetFireTimeIntervalRestartsTheCountDownAndRearmsAFiredTimer) {
  int saves = 0;
  auto timer = QLTimer::initWithTimeIntervalNameShouldWakeTargetSelectorUserInfo(
      3, "com.example.save", false, [&](QLTimer*) { ++saves; });
  for (int i = 0; i < 5; ++i) {  // a burst of changes, one second apart
    engine_.advance(1);
    timer->setFireTimeInterval(3);
  }
  // The last restart came at second 5, so the timer is due at 8. This stops at 7.5, and the next
  // half second reaches it. Without the restarts it would have saved at 3.
  engine_.advance(2.5);
  EXPECT_EQ(saves, 0);
  engine_.advance(0.5);
  EXPECT_EQ(saves, 1);
  // A change after the save: the same timer is armed again and saves again.
  timer->setFireTimeInterval(3);
  EXPECT_TRUE(timer->isScheduled());
  engine_.advance(3);
  EXPECT_EQ(saves, 2);
}

TEST_F(TimerTest, DroppingTheLastHandleStopsTheTimer) {
  int fired = 0;
  auto timer = Timer::start(Queue::main(), 1, 1, [&] { ++fired; });
  engine_.advance(1);
  // Nothing else keeps the timer scheduled, so the repeats due from second 2 on never happen.
  timer.reset();
  engine_.advance(10);
  EXPECT_EQ(fired, 1);
}

struct Store : std::enable_shared_from_this<Store> {
  void save() { ++saves; }
  void hit(QLTimer* t) {
    // Kept only so that a test can compare the address; the timer may be gone once hit returns.
    firedTimer = t;
    timer.reset();  // drops the owner's reference from inside the firing
  }
  int saves = 0;
  QLTimer* firedTimer = nullptr;
  std::shared_ptr<QLTimer> timer;
};

TEST_F(TimerTest, TargetsAreHeldWeakly) {
  auto store = std::make_shared<Store>();
  // The target is passed as a shared_ptr but must not be owned by the timer: a store that owns its
  // timer would otherwise form a cycle and never be freed.
  auto timer = QLTimer::initWithTimeIntervalNameShouldWakeTargetSelectorUserInfo(5, "save", false, store, &Store::save);
  std::weak_ptr<Store> weak = store;
  store.reset();
  EXPECT_TRUE(weak.expired()) << "the timer must not keep its target alive";
  engine_.advance(10);  // fires into nothing
  // The one-shot counts as spent at 5 s even though there was no target left to call.
  EXPECT_FALSE(timer->isScheduled());
}

TEST_F(TimerTest, AnActionMayDropItsOwnTimer) {
  auto store = std::make_shared<Store>();
  store->timer = QLTimer::initWithTimeIntervalNameShouldWakeTargetSelectorUserInfo(1, "hit", false, store, &Store::hit);
  // Taken before the firing, because the action clears store->timer. It is compared but not
  // dereferenced.
  QLTimer* raw = store->timer.get();
  engine_.advance(1);
  EXPECT_EQ(store->firedTimer, raw);
  EXPECT_EQ(store->timer, nullptr);
}

TEST_F(TimerTest, TimersFireOnTheirQueue) {
  Queue queue = Queue::serial("com.example.cleanup");
  std::vector<bool> onQueue;
  auto timer = Timer::start(queue, 60, 600, [&] { onQueue.push_back(queue.isCurrent()); });
  // Fires at 60, 660 and 1260, the last exactly at the end of the advance, which leaves 1860 as
  // the next time.
  engine_.advance(60 + 600 * 2);
  EXPECT_EQ(onQueue, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(timer->nextFireTime(), 60 + 600 * 3);
}

TEST_F(TimerTest, ZeroAndNegativeIntervalsFireOnTheNextTurn) {
  int fired = 0;
  auto zero = Timer::start(Queue::main(), 0, 0, [&] { ++fired; });
  auto negative = Timer::start(Queue::main(), -5, 0, [&] { ++fired; });
  // Even an interval that is already over does not fire inside start, so a caller has its handle
  // before the action can run.
  EXPECT_EQ(fired, 0);
  engine_.runReady();
  EXPECT_EQ(fired, 2);
}

}  // namespace
