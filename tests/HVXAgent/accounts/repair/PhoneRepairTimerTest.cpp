#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "HVXAgent/accounts/PhoneRepairInterval.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/runtime/Clock.h"
#include "tests/HVXAgent/accounts/repair/RepairFixture.h"

namespace hvx::repair_test {
namespace {

constexpr double kPhoneRepairTimerDay = 86400.0;
constexpr double kSlack = 0.001;  // past a due time, whatever the rounding to nanoseconds
constexpr int64_t kMaxCount = std::numeric_limits<int64_t>::max();

// The first three fields are arguments and the last two are expected results. The interval is base
// * 2^count cut to max, while the multiplier is 2^count without that cut, so at count 4 they part:
// 8 days but 16.
struct IntervalCase {
  double base;
  double max;
  int64_t count;
  double interval;
  int64_t multiplier;
};

// The 1e300 row leaves the range of a double: 1e300 * 2^30 is about 1.07e309, and the maximum has
// to come out rather than infinity.
TEST(PhoneRepairIntervalTest, DoublesFromTheBaseAndSaturatesAtTheMaximum) {
  const IntervalCase cases[] = {
      {kPhoneRepairTimerDay, 8 * kPhoneRepairTimerDay, 0, kPhoneRepairTimerDay, 1},
      {kPhoneRepairTimerDay, 8 * kPhoneRepairTimerDay, 1, 2 * kPhoneRepairTimerDay, 2},
      {kPhoneRepairTimerDay, 8 * kPhoneRepairTimerDay, 2, 4 * kPhoneRepairTimerDay, 4},
      {kPhoneRepairTimerDay, 8 * kPhoneRepairTimerDay, 3, 8 * kPhoneRepairTimerDay, 8},
      {kPhoneRepairTimerDay, 8 * kPhoneRepairTimerDay, 4, 8 * kPhoneRepairTimerDay, 16},
      {kPhoneRepairTimerDay, 8 * kPhoneRepairTimerDay, 62, 8 * kPhoneRepairTimerDay, int64_t{1} << 62},
      // 2^63 and beyond leave the signed range: the multiplier saturates, the interval is the maximum.
      {kPhoneRepairTimerDay, 8 * kPhoneRepairTimerDay, 63, 8 * kPhoneRepairTimerDay, kMaxCount},
      {kPhoneRepairTimerDay, 8 * kPhoneRepairTimerDay, 64, 8 * kPhoneRepairTimerDay, kMaxCount},
      {kPhoneRepairTimerDay, 8 * kPhoneRepairTimerDay, 5000, 8 * kPhoneRepairTimerDay, kMaxCount},
      {kPhoneRepairTimerDay, 8 * kPhoneRepairTimerDay, kMaxCount, 8 * kPhoneRepairTimerDay, kMaxCount},
      // A corrupt negative count never gives less than the base.
      {kPhoneRepairTimerDay, 8 * kPhoneRepairTimerDay, -1, kPhoneRepairTimerDay, 1},
      {kPhoneRepairTimerDay, 8 * kPhoneRepairTimerDay, std::numeric_limits<int64_t>::min(), kPhoneRepairTimerDay, 1},
      {43200, 8 * kPhoneRepairTimerDay, 3, 4 * kPhoneRepairTimerDay, 8},
      // A maximum below the base wins from the start.
      {kPhoneRepairTimerDay, 3600, 0, 3600, 1},
      {1e300, 1e308, 30, 1e308, int64_t{1} << 30},
  };
  for (const IntervalCase& c : cases) {
    const accounts::PhoneRepairInterval step = accounts::phoneRepairIntervalForCount(c.base, c.max, c.count);
    // Exact comparison of doubles works here because the expected intervals are whole seconds that
    // a double holds exactly, or the maximum that was passed in.
    EXPECT_EQ(step.interval, c.interval) << "count " << c.count << " base " << c.base;
    EXPECT_EQ(step.multiplier, c.multiplier) << "count " << c.count;
  }
}

class PhoneRepairTimerTest : public RepairFixture {
 protected:
  // Arms the timer the way the registry does 15 s after its creation.
  void startRegistry() {
    // The missed-date test finds the arming done after 10 s, so 15 s leaves a margin. Dates seeded
    // relative to the time before this call must allow for those 15 s.
    makeRegistry();
    engine_.advance(15.0);
  }

  // An enabled, unregistered phone-number account: every pass finds it needing repair.
  void addBrokenPhoneAccount() {
    // Called before the registry exists, this only supplies the service. The tests that do so add
    // the account themselves after startRegistry().
    services_ = {makeService("phone", kWantsPhoneNumberAccount)};
    if (registry_) addAccount("broken", services_.front(), 0, true);
  }

  // An unarmed timer is recorded as a failure and gives 0, so the test runs on instead of reading
  // an empty optional.
  double fireDate() const {
    std::optional<double> date = registry_->phoneRepairFireDate();
    EXPECT_TRUE(date) << "the repair timer is not armed";
    return date.value_or(0);
  }

  // Moves the clocks just past the armed date, so the timer fires.
  void fireNow() { engine_.advance(fireDate() - platform::Clock::now() + kSlack); }

  // Whole seconds from now until the armed date.
  double secondsToFiring() const { return std::round(fireDate() - platform::Clock::now()); }
};

TEST_F(PhoneRepairTimerTest, StaticIntervalsFollowTheBagAndFallBackOnBadValues) {
  struct BagCase {
    ValueDictionary bag;
    double base;
    double max;
  };
  const BagCase cases[] = {
      {{}, kPhoneRepairTimerDay, 8 * kPhoneRepairTimerDay},
      {{{"phone-registration-retry-interval-seconds", Value(int64_t{3600})},
        {"phone-registration-retry-max-interval-seconds", Value(7200.5)}},
       3600,
       7200.5},
      // Zero or negative would repair on every turn: the defaults apply.
      {{{"phone-registration-retry-interval-seconds", Value(int64_t{0})},
        {"phone-registration-retry-max-interval-seconds", Value(-5.0)}},
       kPhoneRepairTimerDay,
       8 * kPhoneRepairTimerDay},
      {{{"phone-registration-retry-interval-seconds", Value(std::string("soon"))}}, kPhoneRepairTimerDay, 8 * kPhoneRepairTimerDay},
      // Under a minute would repair nearly at every turn, over 30 days never: the defaults apply.
      {{{"phone-registration-retry-interval-seconds", Value(0.001)},
        {"phone-registration-retry-max-interval-seconds", Value(int64_t{31536000})}},
       kPhoneRepairTimerDay,
       8 * kPhoneRepairTimerDay},
      {{{"phone-registration-retry-interval-seconds", Value(int64_t{60})},
        {"phone-registration-retry-max-interval-seconds", Value(int64_t{2592000})}},
       60,
       2592000},
  };
  for (const BagCase& c : cases) {
    setBag(c.bag);
    EXPECT_EQ(accounts::HVXDAccountController::_phoneNumberRepairInterval(), c.base);
    EXPECT_EQ(accounts::HVXDAccountController::_phoneNumberRepairMaxInterval(), c.max);
  }
  setBag({{"phone-registration-retry-interval-seconds", Value(int64_t{100})},
          {"phone-registration-retry-max-interval-seconds", Value(int64_t{250})}});
  EXPECT_EQ(accounts::HVXDAccountController::_phoneNumberRepairIntervalForCount(1), 200);
  EXPECT_EQ(accounts::HVXDAccountController::_phoneNumberRepairIntervalForCount(63), 250);
  EXPECT_TRUE(log_->containsText("Current repair interval: 250.000000 multiplier: 9223372036854775807 index: 63"));
}

TEST_F(PhoneRepairTimerTest, FirstArmingDrawsADateWithinThirtyDaysAndLaterArmingsReuseIt) {
  const double created = platform::Clock::now();
  startRegistry();
  std::optional<double> initial = storedDouble("InitialRepairInterval");
  ASSERT_TRUE(initial);
  EXPECT_GE(*initial, created + 10.0) << "drawn at the first arming, 10 s after the migration wait";
  EXPECT_LT(*initial, created + 10.0 + 2592000.0);
  EXPECT_EQ(fireDate(), *initial);
  EXPECT_EQ(linesStartingWith("Generated inital repair date"), 1u);
  EXPECT_GE(linesStartingWith("Loaded initial repair date"), 1u);

  // Another arming (a restart) waits for the same date.
  restart();
  engine_.advance(15.0);
  EXPECT_EQ(fireDate(), *initial);
  // log_ outlives the restart, so the count covers both registries: still one line means that the
  // second registry drew no date.
  EXPECT_EQ(linesStartingWith("Generated inital repair date"), 1u);
}

// After firing n the stored count is n and the next wait uses index n - 1. Count 3 gives 2^2 = 4
// days; count 5 gives 2^4 = 16 days, cut to 8.
TEST_F(PhoneRepairTimerTest, RepeatedRepairsBackOffOneTwoFourEightDaysThenStay) {
  addBrokenPhoneAccount();
  startRegistry();
  addAccount("broken", services_.front(), 0, true);
  fireNow();

  std::vector<double> intervals;
  std::vector<int64_t> counts;
  for (int firing = 0; firing < 6; ++firing) {
    counts.push_back(storedInt("TotalRepairCount").value_or(-1));
    // The value under this key is the date of the last firing, not a length of time.
    EXPECT_NEAR(storedDouble("LastRepairInterval").value_or(0), platform::Clock::now(), 2 * kSlack);
    intervals.push_back(secondsToFiring());
    fireNow();
  }
  EXPECT_EQ(intervals, (std::vector<double>{kPhoneRepairTimerDay, 2 * kPhoneRepairTimerDay, 4 * kPhoneRepairTimerDay, 8 * kPhoneRepairTimerDay, 8 * kPhoneRepairTimerDay, 8 * kPhoneRepairTimerDay}));
  EXPECT_EQ(counts, (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(QLGetAppValueForKey("InitialRepairInterval")) << "removed at the first firing";
}

// Without the reset the seeded count of 3 would become 4 and the wait 8 days. The reset comes
// before this firing is counted, which leaves 1 and a wait of one day.
TEST_F(PhoneRepairTimerTest, AFiringWithNothingToRepairRestartsTheCount) {
  // No account: every pass answers NO.
  QLSetAppIntForKey("TotalRepairCount", 3);
  QLSetAppValueForKey("InitialRepairInterval", Value(platform::Clock::now() + 100.0));
  startRegistry();
  fireNow();
  EXPECT_TRUE(log_->containsText("Resetting phone number repair counter"));
  EXPECT_EQ(storedInt("TotalRepairCount"), 1);
  EXPECT_EQ(secondsToFiring(), kPhoneRepairTimerDay);
}

// Three firings leave a wait of 4 days. One of them passes before the restart, so the date has to
// be worked out from the stored firing and not from the new start.
TEST_F(PhoneRepairTimerTest, ARestartArrivesAtTheSameDate) {
  addBrokenPhoneAccount();
  startRegistry();
  addAccount("broken", services_.front(), 0, true);
  for (int firing = 0; firing < 3; ++firing) fireNow();
  const double armed = fireDate();
  EXPECT_EQ(storedInt("TotalRepairCount"), 3);

  engine_.advance(kPhoneRepairTimerDay);
  restart();
  engine_.advance(15.0);
  EXPECT_NEAR(fireDate(), armed, kSlack) << "the stored date and count give the same firing";
  EXPECT_GE(linesStartingWith("Loaded last repair date"), 1u);
}

TEST_F(PhoneRepairTimerTest, StoredCountsAtAndBeyondSixtyThreeSaturateAcrossARestart) {
  struct StoredCase {
    int64_t count;
    double expectedInterval;
    int64_t countAfterFiring;
  };
  const StoredCase cases[] = {
      {64, 8 * kPhoneRepairTimerDay, 1},  // index 63: the maximum; the firing finds nothing and restarts the count
      {kMaxCount, 8 * kPhoneRepairTimerDay, 1},
  };
  for (const StoredCase& c : cases) {
    // One day back keeps the due date, 8 days after this one, in the future; otherwise the timer
    // would fire as missed instead of being armed.
    const double last = platform::Clock::now() - kPhoneRepairTimerDay;
    QLSetAppValueForKey("LastRepairInterval", Value(last));
    QLSetAppIntForKey("TotalRepairCount", c.count);
    restart();
    engine_.advance(15.0);
    EXPECT_EQ(fireDate(), last + c.expectedInterval) << c.count;
    fireNow();
    EXPECT_EQ(storedInt("TotalRepairCount"), c.countAfterFiring) << c.count;
  }
}

// The broken account prevents the reset, so the firing would add one to the largest int64_t. The
// count has to stay there, and its index still gives the maximum wait.
TEST_F(PhoneRepairTimerTest, TheTopCountStaysAtTheTopWhenRepairsGoOn) {
  addBrokenPhoneAccount();
  QLSetAppValueForKey("LastRepairInterval", Value(platform::Clock::now() - kPhoneRepairTimerDay));
  QLSetAppIntForKey("TotalRepairCount", kMaxCount);
  startRegistry();
  addAccount("broken", services_.front(), 0, true);
  fireNow();
  EXPECT_EQ(storedInt("TotalRepairCount"), kMaxCount) << "no wrap to a negative count";
  EXPECT_EQ(secondsToFiring(), 8 * kPhoneRepairTimerDay);
}

// Count 3 means index 2, so the repair was due 4 days after the last one, which is 6 days ago.
// With no account to repair the count restarts, and the next wait is one day, not eight.
TEST_F(PhoneRepairTimerTest, AMissedDateRepairsAtOnceAndArmsForTheRegularInterval) {
  const double last = platform::Clock::now() - 10 * kPhoneRepairTimerDay;
  QLSetAppValueForKey("LastRepairInterval", Value(last));
  QLSetAppIntForKey("TotalRepairCount", 3);
  makeRegistry();
  // Stopping right at the arming lets the stored date be compared with the current time exactly.
  engine_.advance(10.0);
  EXPECT_EQ(linesStartingWith("We've missed the next repair date"), 1u);
  EXPECT_EQ(linesStartingWith("Phone repair timer hit"), 1u);
  EXPECT_EQ(storedDouble("LastRepairInterval"), platform::Clock::now());
  EXPECT_EQ(secondsToFiring(), kPhoneRepairTimerDay) << "nothing needed repair";
}

// The timer starts with 24 h to go and the calendar jumps 20 h, so 4 h remain. A timer left on the
// monotonic clock would wait the full 24 h; the two steps at the end pin the firing to the second.
TEST_F(PhoneRepairTimerTest, AWakeAimsTheTimerAtItsWallClockDateAgain) {
  QLSetAppValueForKey("InitialRepairInterval", Value(platform::Clock::now() + 15.0 + kPhoneRepairTimerDay));
  startRegistry();
  const double target = fireDate();

  // Twenty hours of suspend: the calendar moves, the monotonic clock does not.
  ASSERT_TRUE(monitor_->sleep());
  engine_.setWallClock(platform::Clock::now() + 20 * 3600.0);
  monitor_->wake();
  engine_.runReady();
  EXPECT_EQ(fireDate(), target);

  engine_.advance(4 * 3600.0 - 1.0);
  EXPECT_EQ(linesStartingWith("Phone repair timer hit"), 0u);
  engine_.advance(1.0);
  EXPECT_EQ(linesStartingWith("Phone repair timer hit"), 1u);
}

// The date is one hour away when the calendar jumps two days. No engine time passes after that, so
// the firing can come only from the wake.
TEST_F(PhoneRepairTimerTest, AWakeAfterTheDateFiresAtOnce) {
  QLSetAppValueForKey("InitialRepairInterval", Value(platform::Clock::now() + 15.0 + 3600.0));
  startRegistry();
  engine_.setWallClock(platform::Clock::now() + 2 * kPhoneRepairTimerDay);
  monitor_->wake();
  engine_.runReady();
  EXPECT_EQ(linesStartingWith("Phone repair timer hit"), 1u);
}

TEST_F(PhoneRepairTimerTest, ABagReloadReArmsOnlyWhenTheBaseChangedAfterALastDateWasLoaded) {
  // Only an initial date: no reload re-arms.
  startRegistry();
  setBag({{"phone-registration-retry-interval-seconds", Value(int64_t{43200})}});
  EXPECT_GE(linesStartingWith("Bag reloaded, setting up new phone number repair timer"), 1u);
  EXPECT_EQ(linesStartingWith("Repair intervals differ"), 0u);

  // A last date loaded under a base of 86400.
  setBag({});
  // One hour back keeps both dates expected below, two days and one day after it, in the future,
  // so no reload or restart meets a missed date.
  const double last = platform::Clock::now() - 3600.0;
  QLSetAppValueForKey("LastRepairInterval", Value(last));
  QLSetAppIntForKey("TotalRepairCount", 2);
  restart();
  engine_.advance(15.0);
  EXPECT_EQ(fireDate(), last + 2 * kPhoneRepairTimerDay);

  // The same base in whole seconds: nothing.
  setBag({{"phone-registration-retry-interval-seconds", Value(86400.4)}});
  EXPECT_EQ(linesStartingWith("Repair intervals differ"), 0u);
  EXPECT_EQ(fireDate(), last + 2 * kPhoneRepairTimerDay);

  // Count 2 means index 1, so the new wait is 2 * 43200 s, one day. It is still measured from the
  // stored date, not from the reload.
  setBag({{"phone-registration-retry-interval-seconds", Value(int64_t{43200})}});
  EXPECT_EQ(linesStartingWith("Repair intervals differ"), 1u);
  EXPECT_EQ(fireDate(), last + kPhoneRepairTimerDay);
}

// The device is set before the registry is created, and no initial date is drawn or stored for it
// either.
TEST_F(PhoneRepairTimerTest, ADeviceWithoutSMSIdentificationNeverArms) {
  setDevice(true, false);
  startRegistry();
  EXPECT_FALSE(registry_->phoneRepairFireDate());
  EXPECT_TRUE(log_->containsText("Not setting up repair (registrationSupported: YES) (supportsSMSIdentification: NO)"));
  EXPECT_FALSE(QLGetAppValueForKey("InitialRepairInterval"));
}

TEST_F(PhoneRepairTimerTest, AnArmedTimerStaysWhenTheDeviceStopsSupportingIt) {
  startRegistry();
  const double armed = fireDate();
  setDevice(false, true);
  // The notification makes the registry look at the device again. The refusal it logs does not
  // cancel the date armed earlier.
  platform::NotificationCenter::defaultCenter()._mainThreadPostNotificationNameObject(
      "QLManagedPreferencesChangedNotification");
  engine_.runReady();
  EXPECT_TRUE(log_->containsText("Not setting up repair (registrationSupported: NO)"));
  EXPECT_EQ(fireDate(), armed);
}

}  // namespace
}  // namespace hvx::repair_test
