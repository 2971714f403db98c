/*
 * Checks the timer that runs the phone number repair pass again and again at growing intervals. A
 * counting lambda stands in for the pass, and passRepairs_ is its answer. The repair count, the
 * last repair date and the initial date live in the app preferences, so the tests seed them before
 * setUp() or timerHit() and read them back afterwards. fireDate() shows when the next firing is
 * armed, and engine time lets days pass at once.
 */
#include "HVXAgent/accounts/PhoneRepairScheduler.h"

#include <gtest/gtest.h>

#include <memory>

#include "HVXAgent/accounts/PhoneRepairNames.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/runtime/Clock.h"
#include "tests/HVXAgent/accounts/repair/RepairFixture.h"

namespace hvx::repair_test {
namespace {

using accounts::PhoneRepairScheduler;

constexpr double kDay = 86400.0;

// The scheduler alone, with a pass of the test's own in place of the registry's.
class PhoneRepairSchedulerTest : public RepairFixture {
 protected:
  // The lambda uses members declared below it, so create() must not run the pass itself: they are
  // not initialized yet.
  std::shared_ptr<PhoneRepairScheduler> scheduler_ = PhoneRepairScheduler::create([this] {
    ++passes_;
    return passRepairs_;
  });
  int passes_ = 0;
  bool passRepairs_ = true;
};

struct FiringCase {
  const char* name;
  bool passRepairs;
  int64_t storedCount;
  int64_t countAfter;
  double nextIn;  // seconds from the firing to the next
};

// GoogleTest finds this by its name and prints the case's name instead of the raw bytes of the
// struct.
void PrintTo(const FiringCase& c, std::ostream* os) { *os << c.name; }

class PhoneRepairSchedulerFiring : public PhoneRepairSchedulerTest,
                                   public ::testing::WithParamInterface<FiringCase> {};

// A firing counts itself after the pass; a pass that repaired nothing first starts the count
// again, so the next interval is the base one.
TEST_P(PhoneRepairSchedulerFiring, CountsAndArmsForTheIntervalOfTheCount) {
  const FiringCase& c = GetParam();
  passRepairs_ = c.passRepairs;
  // A count of 0 is not written, so "FirstFiring" also covers a missing key.
  if (c.storedCount) QLSetAppIntForKey(accounts::kTotalRepairCountKey, c.storedCount);
  const double now = platform::Clock::now();

  scheduler_->timerHit();

  EXPECT_EQ(passes_, 1);
  EXPECT_EQ(PhoneRepairScheduler::totalRepairCountFromPrefs(), c.countAfter);
  EXPECT_EQ(PhoneRepairScheduler::lastRepairDateFromPrefs(), now);
  EXPECT_EQ(scheduler_->fireDate(), now + c.nextIn);
}

// Counts 1 and 3 give 1 and 4 days, as doubling from one day does. Count 6 would give 32 days, but
// the interval stops at 8. When nothing was repaired, the stored 5 drops to 0 and this firing
// makes it 1.
INSTANTIATE_TEST_SUITE_P(Cases, PhoneRepairSchedulerFiring,
                         ::testing::Values(FiringCase{"FirstFiring", true, 0, 1, kDay},
                                           FiringCase{"ThirdFiringInARow", true, 2, 3, 4 * kDay},
                                           FiringCase{"PastTheMaximum", true, 5, 6, 8 * kDay},
                                           FiringCase{"NothingRepairedStartsAgain", false, 5, 1, kDay}));

TEST_F(PhoneRepairSchedulerTest, TheStoredInitialDateFiresThePassOnceThenTheNextIsArmed) {
  const double initial = platform::Clock::now() + 100;
  // The stored value is a point in time, not a length, as the fire date below shows.
  QLSetAppValueForKey(accounts::kInitialRepairIntervalKey, Value(initial));
  scheduler_->setUp();
  EXPECT_EQ(scheduler_->fireDate(), initial);
  engine_.advance(99.9);
  EXPECT_EQ(passes_, 0);
  engine_.advance(0.2);
  EXPECT_EQ(passes_, 1);
  EXPECT_FALSE(QLGetAppValueForKey(accounts::kInitialRepairIntervalKey)) << "the initial date is used once";
  // The firing ran when the clock stood at `initial`, not at the end of the advance, so the next
  // day is counted from there.
  EXPECT_EQ(scheduler_->fireDate(), initial + kDay);
}

TEST_F(PhoneRepairSchedulerTest, ADestroyedSchedulerNeverFires) {
  QLSetAppValueForKey(accounts::kInitialRepairIntervalKey, Value(platform::Clock::now() + 10));
  scheduler_->setUp();
  // The timer is still armed for 10 s ahead when its owner goes away.
  scheduler_.reset();
  engine_.advance(31 * kDay);
  EXPECT_EQ(passes_, 0);
}

TEST_F(PhoneRepairSchedulerTest, ADeviceThatCannotRepairArmsNothing) {
  // Registration is supported but SMS identification is not; one missing ability is enough to arm
  // nothing.
  setDevice(true, false);
  scheduler_->setUp();
  EXPECT_FALSE(scheduler_->fireDate());
  EXPECT_FALSE(QLGetAppValueForKey(accounts::kInitialRepairIntervalKey)) << "no initial date is drawn either";
}

}  // namespace
}  // namespace hvx::repair_test
