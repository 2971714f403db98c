/*
 * Exercises delayed calls on a test engine whose clock the tests advance by hand, so due times can
 * be checked exactly. A call is filed under a target and an operation name: schedule adds one,
 * reschedule replaces what is pending for that pair, and the cancel functions remove calls before
 * they run.
 */
#include "platform/runtime/DelayedPerform.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/runtime/Clock.h"
#include "platform/runtime/TestEngine.h"

namespace {

using platform::Clock;
using platform::DelayedPerform;

class DelayedPerformTest : public ::testing::Test {
 protected:
  platform::TestEngine engine_;
  int registry_ = 0;  // a target: only its address matters
  int other_ = 0;
};

TEST_F(DelayedPerformTest, TwoSavesThreeSecondsApartGiveOneSaveFiveSecondsAfterTheSecond) {
  std::vector<double> saves;
  auto delayedSave = [&] {
    DelayedPerform::reschedule(&registry_, "_storeAccounts", 5.0, [&] { saves.push_back(Clock::monotonicNow()); });
  };
  delayedSave();
  engine_.advance(3);
  delayedSave();
  engine_.advance(20);
  // The first call was due at 5, but at time 3 it is replaced by one due at 3 + 5 = 8. Reading 8.0
  // rather than 23 shows that the clock stands at the due time while a call runs.
  EXPECT_EQ(saves, (std::vector<double>{8.0}));
}

TEST_F(DelayedPerformTest, CancelIsKeyedByTargetAndOperation) {
  std::vector<std::string> ran;
  DelayedPerform::schedule(&registry_, "save", 1, [&] { ran.push_back("registry save"); });
  DelayedPerform::schedule(&registry_, "flush", 1, [&] { ran.push_back("registry flush"); });
  DelayedPerform::schedule(&other_, "save", 1, [&] { ran.push_back("other save"); });
  DelayedPerform::cancel(&registry_, "save");
  engine_.advance(1);
  // The two calls left are due at the same moment and run in the order they were scheduled.
  EXPECT_EQ(ran, (std::vector<std::string>{"registry flush", "other save"}));
}

TEST_F(DelayedPerformTest, CancelAllCancelsEveryOperationOfOneTarget) {
  int ran = 0;
  DelayedPerform::schedule(&registry_, "a", 1, [&] { ++ran; });
  DelayedPerform::schedule(&registry_, "b", 2, [&] { ++ran; });
  // Adds 10 instead of 1, so the total tells the targets apart: 11 or 12 would mean that a
  // cancelled call ran.
  DelayedPerform::schedule(&other_, "a", 1, [&] { ran += 10; });
  DelayedPerform::cancelAll(&registry_);
  engine_.advance(5);
  EXPECT_EQ(ran, 10);
}

TEST_F(DelayedPerformTest, ScheduleWithoutCancelKeepsEarlierCalls) {
  int ran = 0;
  DelayedPerform::schedule(&registry_, "op", 1, [&] { ++ran; });
  DelayedPerform::schedule(&registry_, "op", 2, [&] { ++ran; });
  EXPECT_EQ(DelayedPerform::pendingCount(&registry_, "op"), 2u);
  engine_.advance(1);
  EXPECT_EQ(DelayedPerform::pendingCount(&registry_, "op"), 1u);
  engine_.advance(1);
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(DelayedPerform::pendingCount(&registry_, "op"), 0u);
}

struct Registry {
  int saves = 0;
};

TEST_F(DelayedPerformTest, AGoneTargetIsNotCalled) {
  auto registry = std::make_shared<Registry>();
  std::weak_ptr<Registry> weak = registry;
  DelayedPerform::reschedule(registry, "_storeAccounts", 5, [](Registry& r) { ++r.saves; });
  registry.reset();
  // Expiry straight after the reset shows that a pending call does not keep its target alive.
  EXPECT_TRUE(weak.expired());
  engine_.advance(10);  // nothing to call, nothing crashes
  // The same call on a living target does run, so the silence above is due to the target being
  // gone.
  auto live = std::make_shared<Registry>();
  DelayedPerform::reschedule(live, "_storeAccounts", 5, [](Registry& r) { ++r.saves; });
  engine_.advance(5);
  EXPECT_EQ(live->saves, 1);
}

TEST_F(DelayedPerformTest, CancellingFromInsideAnotherCallOnTheSameQueueWins) {
  int ran = 0;
  // Both calls are due at 1 and this one runs first, so the cancel has to reach a call that is
  // already due within the same advance.
  DelayedPerform::schedule(&registry_, "first", 1, [&] { DelayedPerform::cancel(&registry_, "second"); });
  DelayedPerform::schedule(&registry_, "second", 1, [&] { ++ran; });
  engine_.advance(1);
  EXPECT_EQ(ran, 0);
}

}  // namespace
