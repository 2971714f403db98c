// The server registration heartbeat on the test engine: its interval, the due test, the
// coalesced waking timer, the run through the device registration center or the controller, the
// catch-up after a wake, and the back-off of a record that cannot be handed on.
#include "HVXAgent/regcontroller/heartbeat/HVXVexloHeartbeatCenter.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/foundation/HVXNotificationNames.h"
#include "platform/instances/Instances.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/runtime/Clock.h"
#include "tests/HVXAgent/regcontroller/fakes/StubHVXRegistrationCenter.h"
#include "tests/HVXAgent/regcontroller/fakes/StubRegistrationController.h"
#include "tests/HVXAgent/regcontroller/heartbeat/HeartbeatFixture.h"

namespace heartbeat_test {
namespace {

using Registration = std::shared_ptr<HVXVexloRegistration>;
using Heartbeat = hvx::regcontroller::HVXVexloHeartbeatCenter;

constexpr double kDay = 86400;
// Thirty days, as the cases below bear out: a record registered 10 days ago has 20 left.
constexpr double kDefaultHBI = Heartbeat::kDefaultRegistrationHBI;

// A center that queues the records the test lets it and reports those it is "registering".
class ScriptedCenter final : public hvx::testing::StubHVXRegistrationCenter {
 public:
  // The guid is noted before the answer is given, so `sent` counts refused attempts as well as
  // accepted ones.
  bool sendRegistration(const Registration& r) override {
    sent.push_back(r->guid());
    return accepts;
  }
  // Tests mark a record as busy by its guid, and can lift the mark without touching the record.
  bool isRegistering(const Registration& r) override { return registering.count(r->guid()) > 0; }
  bool accepts = true;
  std::set<std::string> registering;
  std::vector<std::string> sent;
};

// Receives the records the center refuses. It answers true but leaves the record's dates alone, so
// a due record stays due and comes round again.
class RecordingController final : public hvx::testing::StubRegistrationController {
 public:
  bool registerInfo(const Registration& r) override {
    registered.push_back(r->guid());
    return true;
  }
  std::vector<std::string> registered;
};

// Runs the real heartbeat between a scripted center and a recording controller. Tests add records,
// move the engine's clock or wake the monitor, then read which guids reached which of the two.
class ServerHeartbeatTest : public HeartbeatFixture {
 protected:
  void SetUp() override {
    HeartbeatFixture::SetUp();
    hvx::Instances::installForTesting<::HVXVexloHVXRegistrationCenter>(center_);
    hvx::Instances::installForTesting<::HVXVexloRegistrationController>(controller_);
    heartbeat_ = Heartbeat::create();
  }
  void TearDown() override {
    heartbeat_.reset();
    HeartbeatFixture::TearDown();
  }

  // An account record that can register, registered `age` seconds ago, with the next date
  // `next` seconds from now when given.
  static Registration record(std::optional<double> age, std::optional<double> next = std::nullopt) {
    // Dates are fixed at the moment of the call: an age of one day with `next` at -30 gives a
    // record whose next date passed 30 s ago. Without an age the record has no registration date
    // at all.
    Registration r = HVXVexloRegistration::init();
    r->setRegistrationType(1);
    r->setServiceType("Qalmo");
    // The guid in the address gives each record its own main ID.
    r->setMainID("user-" + r->guid() + "@example.com");
    r->setShouldRegisterUsingKSHandle(true);
    const double now = platform::Clock::now();
    if (age) r->setRegistrationDate(hvx::Date{now - *age});
    if (next) r->setNextRegistrationDate(hvx::Date{now + *next});
    return r;
  }
  static Registration phoneRecord(double age) {
    Registration r = record(age);
    // Type 0 with a phone number makes this the kind of record that depends on a SIM; type 1 from
    // record() is replaced.
    r->setRegistrationType(0);
    r->setMainID("+15550100");
    return r;
  }

  // Seconds from now until the armed timer is due; none without a timer.
  std::optional<double> armedIn() const {
    // The date alone cannot tell whether a timer is armed, because it is kept after the timer
    // stops. Hence the checks for a timer that exists and is scheduled.
    if (!heartbeat_->registrationHeartbeatTimer() || !heartbeat_->registrationHeartbeatTimer()->isScheduled()) {
      return std::nullopt;
    }
    return *heartbeat_->registrationHeartbeatDate() - platform::Clock::now();
  }

  std::shared_ptr<ScriptedCenter> center_ = std::make_shared<ScriptedCenter>();
  std::shared_ptr<RecordingController> controller_ = std::make_shared<RecordingController>();
  std::shared_ptr<Heartbeat> heartbeat_;
};

struct IntervalCase {
  const char* name;
  std::optional<hvx::Value> bagValue;
  double interval;
  // Whether the rejected value must be logged; the missing key counts as rejected too.
  bool warns;
};
void PrintTo(const IntervalCase& c, std::ostream* os) { *os << c.name; }

// Adds the parameter to the same fixture, so these cases share its setup and its bag and log
// helpers.
class ServerHeartbeatInterval : public ServerHeartbeatTest, public ::testing::WithParamInterface<IntervalCase> {};

TEST_P(ServerHeartbeatInterval, ComesFromTheBagAboveItsFloor) {
  const IntervalCase& c = GetParam();
  hvx::ValueDictionary bag;
  if (c.bagValue) bag.set("vc-registration-hbi", *c.bagValue);
  setBag(bag);
  EXPECT_EQ(heartbeat_->registrationHBI(), c.interval);
  // The count must match exactly, so a warning logged twice for one bag would fail here.
  EXPECT_EQ(loggedCount("Non-sensical heartbeat value"), c.warns ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Bag, ServerHeartbeatInterval,
    ::testing::Values(IntervalCase{"UnderTheFloor", hvx::Value(int64_t{579}), kDefaultHBI, true},
                      IntervalCase{"AtTheFloor", hvx::Value(int64_t{580}), 580, false},
                      IntervalCase{"Seconds", hvx::Value(86400.5), 86400.5, false},
                      IntervalCase{"Missing", std::nullopt, kDefaultHBI, true},
                      IntervalCase{"NotANumber", hvx::Value("3600"), kDefaultHBI, true},
                      IntervalCase{"AYear", hvx::Value(int64_t{31536000}), 31536000, false},
                      IntervalCase{"PastAYear", hvx::Value(int64_t{31536001}), kDefaultHBI, true},
                      IntervalCase{"Endless", hvx::Value(1e300), kDefaultHBI, true}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

struct RemainingCase {
  const char* name;
  std::optional<double> age;
  std::optional<double> next;
  // Seconds until the record is due; negative once that moment has passed.
  double remaining;
  bool due;
};
void PrintTo(const RemainingCase& c, std::ostream* os) { *os << c.name; }

class ServerHeartbeatRemaining : public ServerHeartbeatTest, public ::testing::WithParamInterface<RemainingCase> {};

TEST_P(ServerHeartbeatRemaining, FollowsTheRegistrationAndNextDates) {
  const RemainingCase& c = GetParam();
  double remaining = 0;
  // The seconds left are written whether or not the answer is yes, so the cases that are not due
  // check them too.
  EXPECT_EQ(heartbeat_->_registrationNeedsRenewal(record(c.age, c.next), &remaining), c.due);
  EXPECT_DOUBLE_EQ(remaining, c.remaining);
}

// Without a next date the time left is the interval minus the age: 30 days less 31 gives minus one
// day, so due. A next date overrides that sum, and zero seconds left is not yet due. A record that
// was never registered ignores its next date and gets the whole interval.
INSTANTIATE_TEST_SUITE_P(
    Dates, ServerHeartbeatRemaining,
    ::testing::Values(RemainingCase{"TenDaysAgoNoNextDate", 10 * kDay, std::nullopt, 20 * kDay, false},
                      RemainingCase{"NextDateWins", 10 * kDay, 3600, 3600, false},
                      RemainingCase{"NextDatePassed", kDay, -30, -30, true},
                      RemainingCase{"ExactlyNowIsNotDue", kDay, 0, 0, false},
                      RemainingCase{"OlderThanTheInterval", 31 * kDay, std::nullopt, -kDay, true},
                      RemainingCase{"NeverRegisteredLooksAtNoNextDate", std::nullopt, -30, kDefaultHBI, false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(ServerHeartbeatTest, TenAdditionsWithinASecondArmTheTimerOnceTenSecondsAfterTheFirst) {
  // Ten steps of 0.1 s use up one second, with the first record added at the very start. Further
  // additions do not push the pending update back.
  for (int i = 0; i < 10; ++i) {
    heartbeat_->addRegistrationInfo(record(10 * kDay));
    engine_.advance(0.1);
  }
  EXPECT_EQ(heartbeat_->registrations()->size(), 10u);
  EXPECT_TRUE(heartbeat_->pendingHeartbeat());
  // Brings the time since the first addition to 9.99 s; the 0.02 s further down carries it past
  // 10.
  engine_.advance(9.0 - 0.01);
  EXPECT_FALSE(armedIn()) << "not before 10 s after the first addition";
  engine_.advance(0.02);
  // A single line for ten additions shows that they were merged into one update.
  EXPECT_EQ(loggedCount("Updating registration heartbeat"), 1u);
  ASSERT_TRUE(armedIn());
  // The first record is the oldest and so falls due first: 20 days less the 10 s spent waiting.
  EXPECT_NEAR(*armedIn(), 20 * kDay - Heartbeat::kUpdateDelay, 1) << "the first record, 10 s older";
  EXPECT_TRUE(heartbeat_->registrationHeartbeatTimer()->shouldWake());
  EXPECT_EQ(heartbeat_->registrationHeartbeatTimer()->name(), "com.vexlo.halvix.registration-hbi");
  EXPECT_TRUE(heartbeat_->isObserving());
}

// The very same record is added twice; a duplicate in the list would be handled twice in each run.
TEST_F(ServerHeartbeatTest, AnEqualRecordIsKeptOnce) {
  Registration r = record(kDay);
  heartbeat_->addRegistrationInfo(r);
  heartbeat_->addRegistrationInfo(r);
  EXPECT_EQ(heartbeat_->registrations()->size(), 1u);
}

TEST_F(ServerHeartbeatTest, ADueRecordIsSentOneSecondAfterArming) {
  Registration r = record(kDay, -30);
  heartbeat_->addRegistrationInfo(r);
  engine_.advance(Heartbeat::kUpdateDelay);
  ASSERT_TRUE(armedIn());
  // The record was 30 s overdue when added and is 40 s overdue now. A negative wait is replaced by
  // the minimum, so the timer is never set in the past.
  EXPECT_DOUBLE_EQ(*armedIn(), Heartbeat::kMinimumTimeToNextHeartbeat);
  engine_.advance(1);
  EXPECT_EQ(center_->sent, std::vector<std::string>{r->guid()});
  // The center took the record, so the controller is not asked.
  EXPECT_TRUE(controller_->registered.empty());
  EXPECT_TRUE(heartbeat_->pendingHeartbeat()) << "the run re-arms through updateHeartbeat";
}

// The busy record is overdue and would bring the timer down to its minimum wait if it counted.
// Leaving it out makes the other record's 5000 s decide, of which 4990 remain once the update has
// run.
TEST_F(ServerHeartbeatTest, ARecordBeingRegisteredIsNeitherDueNorCounted) {
  Registration busy = record(kDay, -30);
  Registration later = record(kDay, 5000);
  heartbeat_->addRegistrationInfo(busy);
  heartbeat_->addRegistrationInfo(later);
  center_->registering.insert(busy->guid());
  EXPECT_TRUE(heartbeat_->_registrationsPendingHeartbeat().empty());
  EXPECT_DOUBLE_EQ(heartbeat_->_nextRegistrationHeartbeatTime(), 5000);
  engine_.advance(Heartbeat::kUpdateDelay);
  EXPECT_NEAR(*armedIn(), 5000 - Heartbeat::kUpdateDelay, 0.01);
}

TEST_F(ServerHeartbeatTest, APhoneRecordWithoutASIMIsNeverSent) {
  // The device facts are in place before the record is judged. At 31 days old it is past the
  // interval, so the absent SIM is what holds it back.
  setSIMInserted(false);
  heartbeat_->addRegistrationInfo(phoneRecord(31 * kDay));
  EXPECT_TRUE(heartbeat_->_registrationsPendingHeartbeat().empty());
  // Runs the heartbeat directly, without a timer, so the check does not depend on when one would
  // be armed.
  heartbeat_->_serverHeartBeat(nullptr);
  EXPECT_TRUE(center_->sent.empty());
  // The record is examined more than once here, so the number of log lines is left open.
  EXPECT_GE(loggedCount("it is an SMS one - and the SIM is not present"), 1u);
}

TEST_F(ServerHeartbeatTest, TheLastRemovalStopsTheTimerAndDropsTheList) {
  Registration a = record(kDay);
  Registration b = record(kDay);
  heartbeat_->addRegistrationInfo(a);
  heartbeat_->addRegistrationInfo(b);
  engine_.advance(Heartbeat::kUpdateDelay);
  ASSERT_TRUE(armedIn());
  // Taken while the timer is armed, to compare with the date after the timer is gone.
  const std::optional<double> date = heartbeat_->registrationHeartbeatDate();

  heartbeat_->removeRegistrationInfo(a);
  EXPECT_TRUE(heartbeat_->registrations());
  heartbeat_->removeRegistrationInfo(b);
  // The list itself is gone, not merely empty, so callers must test for it before reading its
  // size.
  EXPECT_FALSE(heartbeat_->registrations());
  EXPECT_FALSE(armedIn());
  EXPECT_FALSE(heartbeat_->pendingHeartbeat());
  EXPECT_FALSE(heartbeat_->isObserving());
  EXPECT_EQ(heartbeat_->registrationHeartbeatDate(), date) << "the due date is kept";
  EXPECT_EQ(heartbeat_->registrationHBI(), kDefaultHBI);
  // Both records would have been due in 29 days, so a timer left running would have sent them by
  // now.
  engine_.advance(30 * kDay);
  EXPECT_TRUE(center_->sent.empty());
}

TEST_F(ServerHeartbeatTest, AWakePastTheDueDateRunsTheHeartbeatAtOnce) {
  Registration r = record(29 * kDay);  // due in one day
  heartbeat_->addRegistrationInfo(r);
  engine_.advance(Heartbeat::kUpdateDelay);
  ASSERT_TRUE(armedIn());
  // Two days pass on the wall clock while the monotonic clock stands still, so the send comes from
  // the check made on waking and not from the timer running out.
  sleepAndWake(2 * kDay);
  EXPECT_EQ(loggedCount("We missed a heartbeat, we should fire"), 1u);
  EXPECT_EQ(center_->sent, std::vector<std::string>{r->guid()});
}

TEST_F(ServerHeartbeatTest, AWakeBeforeTheDueDateRunsNothingAndAimsTheTimerAtItsDate) {
  Registration r = record(29 * kDay);  // due in one day
  heartbeat_->addRegistrationInfo(r);
  engine_.advance(Heartbeat::kUpdateDelay);
  // The wall-clock date is kept, since the sleep below changes how many seconds are left but not
  // the date.
  const double due = *heartbeat_->registrationHeartbeatDate();
  sleepAndWake(kDay / 2);
  EXPECT_EQ(loggedCount("We missed a heartbeat"), 0u);
  EXPECT_TRUE(center_->sent.empty());
  ASSERT_TRUE(armedIn());
  // Half of the day was slept through, so the timer must shrink by that much; otherwise it would
  // fire half a day late.
  EXPECT_NEAR(*armedIn(), due - platform::Clock::now(), 0.01);
  engine_.advance(due - platform::Clock::now() - 1);
  EXPECT_TRUE(center_->sent.empty());
  engine_.advance(1);
  EXPECT_EQ(loggedCount("Server heartbeat hit"), 1u) << "fires at its wall-clock date";
  // Exactly at its date the record is not yet due; the run re-arms and sends it just after.
  engine_.advance(Heartbeat::kUpdateDelay + Heartbeat::kMinimumTimeToNextHeartbeat);
  // At its date the record had zero seconds left, which is not due. The update 10 s later finds it
  // 10 s overdue and arms for the minimum of 1 s, so the send comes 11 s after the date.
  EXPECT_EQ(center_->sent, std::vector<std::string>{r->guid()});
}

TEST_F(ServerHeartbeatTest, TheTelephonyStateRunsTheHeartbeatWhileArmed) {
  Registration r = record(kDay, -30);
  // Marked busy so that the overdue record is passed over when the timer is armed and is not sent
  // before the notification.
  center_->registering.insert(r->guid());
  heartbeat_->addRegistrationInfo(r);
  engine_.advance(Heartbeat::kUpdateDelay);
  center_->registering.clear();
  platform::NotificationCenter::defaultCenter().post(
      platform::Notification{std::string(PXCTRegistrationStatusChangedNotification), {}, {}});
  // Only work that is ready runs here and no time passes, so the notification and not the timer
  // causes the send.
  engine_.runReady();
  EXPECT_EQ(center_->sent, std::vector<std::string>{r->guid()});
}

TEST_F(ServerHeartbeatTest, ABagReloadWithANewIntervalReArmsOnce) {
  heartbeat_->addRegistrationInfo(record(kDay));
  engine_.advance(Heartbeat::kUpdateDelay);
  // Loading the bag also announces the reload, and that is how the heartbeat learns of the new
  // interval.
  setBag({{"vc-registration-hbi", int64_t{86400 * 2}}});
  EXPECT_EQ(heartbeat_->baseRegistrationHBI(), 2 * kDay);
  EXPECT_TRUE(heartbeat_->pendingHeartbeat());
  engine_.advance(Heartbeat::kUpdateDelay);
  // The record was one day old when added and 20 s have passed, so two days less its age leaves
  // one day minus 20 s.
  EXPECT_NEAR(*armedIn(), kDay - 2 * Heartbeat::kUpdateDelay, 0.01);
  setBag({{"vc-registration-hbi", int64_t{86400 * 2}}});
  EXPECT_FALSE(heartbeat_->pendingHeartbeat()) << "the same interval again re-arms nothing";
}

// A due record the center refuses and the controller cannot move on stays due: its attempts
// back off from 60 s, doubling, to the interval, instead of waking the device every 11 s.
TEST_F(ServerHeartbeatTest, ARecordThatCannotBeQueuedBacksOffUpToTheInterval) {
  // The lowest interval allowed is also the cap on the wait, so the doubling reaches it after a
  // few attempts.
  setBag({{"vc-registration-hbi", int64_t{580}}});
  center_->accepts = false;
  Registration r = record(kDay, -30);
  heartbeat_->addRegistrationInfo(r);
  std::vector<double> attempts;
  const double start = platform::Clock::monotonicNow();
  // The six gaps add up to 2060 s, so 4000 one-second steps leave ample room, yet the loop still
  // ends if the attempts stop coming.
  for (int step = 0; step < 4000 && attempts.size() < 7; ++step) {
    // The controller sees a record after the center has refused it, so a growing list there marks
    // one complete attempt.
    const size_t before = controller_->registered.size();
    engine_.advance(1);
    if (controller_->registered.size() != before) attempts.push_back(platform::Clock::monotonicNow() - start);
  }
  ASSERT_EQ(attempts.size(), 7u);
  // Each wait starts at its attempt (the 10 s re-arming falls within it), to the second.
  const double expected[] = {60, 120, 240, 480, 580, 580};
  for (size_t i = 1; i < attempts.size(); ++i) {
    EXPECT_NEAR(attempts[i] - attempts[i - 1], expected[i - 1], 1) << "gap " << i;
  }
  // The center was asked at each of the seven attempts, before the controller; a refusal does not
  // make the heartbeat skip it next time.
  EXPECT_EQ(center_->sent.size(), 7u);
  EXPECT_EQ(heartbeat_->backoff().currentDelay(r->guid()), 580);

  // Handed to the center at last: the wait is forgotten.
  center_->accepts = true;
  // The next attempt falls due after one more full wait. Success removes the record's entry, so a
  // later refusal would start again at 60 s.
  engine_.advance(580);
  EXPECT_FALSE(heartbeat_->backoff().currentDelay(r->guid()));
}

TEST_F(ServerHeartbeatTest, ForceHeartbeatArmsForItsDelayWhateverTheRecordsSay) {
  // The preference is written before the record is added, so it is there when the timer is armed.
  writeConf(root_.path() / "prefs" / "com.vexlo.conference.plist", {{"forceHeartbeat", int64_t{120}}});
  heartbeat_->addRegistrationInfo(record(kDay));
  engine_.advance(Heartbeat::kUpdateDelay);
  ASSERT_TRUE(armedIn());
  // The one-day-old record has 29 days left, but the preference decides. Its 120 s count from the
  // arming, not from the addition 10 s earlier.
  EXPECT_DOUBLE_EQ(*armedIn(), 120);
}

}  // namespace
}  // namespace heartbeat_test
