/*
 * Checks HVXCountdown against a simulated clock: the fixture's engine is moved by hand, so no test
 * waits for real time. The tests cover the end of the window, a start refused while one is
 * running, the smallest remainder that still counts, and a calendar change in mid-window.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "HVXAgent/pairing/HVXCountdown.h"
#include "platform/runtime/TestEngine.h"

namespace {

using hvx::pairing::HVXCountdown;

constexpr double kDeviceInfoInterval = 20.0;
constexpr double kOneTick = 1e-9;  // the test engine's finest step

class CountdownTest : public ::testing::Test {
 protected:
  platform::TestEngine engine_;
};

TEST_F(CountdownTest, CountsDownUntilTheIntervalHasPassedAndKeepsTheFirstStart) {
  engine_.advance(7.25);  // a start that is not at the clock's zero
  HVXCountdown countdown(kDeviceInfoInterval);
  EXPECT_FALSE(countdown.isCountingDown()) << "never started";
  EXPECT_TRUE(countdown.startCountingDown());
  EXPECT_TRUE(countdown.isCountingDown());

  engine_.advance(10);
  EXPECT_FALSE(countdown.startCountingDown()) << "a start inside the window is refused";

  // 10 + (10 - 1e-9) leaves one tick of the 20 s window. Had the refused start restarted it, the
  // check at 20 s would still find 10 s left.
  engine_.advance(10 - kOneTick);
  EXPECT_TRUE(countdown.isCountingDown()) << "one tick before the end of the first start's window";
  engine_.advance(kOneTick);
  EXPECT_FALSE(countdown.isCountingDown()) << "at 20 s after the first start: the refused one moved nothing";
  EXPECT_TRUE(countdown.startCountingDown()) << "and it may start again";
  EXPECT_TRUE(countdown.isCountingDown());
}

TEST_F(CountdownTest, LessThanTheDoubleEpsilonLeftIsNotCountingDown) {
  // No time passes in this test, so the time left equals the interval given.
  const double epsilon = std::ldexp(1.0, -52);
  HVXCountdown atEpsilon(epsilon);
  EXPECT_TRUE(atEpsilon.startCountingDown());
  EXPECT_FALSE(atEpsilon.isCountingDown()) << "exactly 2^-52 left is over";
  HVXCountdown aboveEpsilon(2 * epsilon);
  EXPECT_TRUE(aboveEpsilon.startCountingDown());
  EXPECT_TRUE(aboveEpsilon.isCountingDown());
}

TEST_F(CountdownTest, SettingTheCalendarBackDoesNotHoldTheCountdown) {
  HVXCountdown countdown(kDeviceInfoInterval);
  ASSERT_TRUE(countdown.startCountingDown());
  // Only the wall clock goes back, by 3600; the countdown still has to end after 20 s of engine
  // time.
  engine_.setWallClock(platform::TestEngine::kDefaultWallClock - 3600);
  engine_.advance(kDeviceInfoInterval);
  EXPECT_FALSE(countdown.isCountingDown());
  EXPECT_TRUE(countdown.startCountingDown());
}

}  // namespace
