// The device heartbeat on the test engine: the expiry map from the accounts, the expiry and
// rescue timers, the catch-up after a wake and the rescue interval's default.
#include "HVXAgent/regcontroller/heartbeat/HVXDeviceHeartbeatCenter.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/instances/Instances.h"
#include "platform/keychain/QLKeychain.h"
#include "platform/runtime/Clock.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/HVXAgent/regcontroller/heartbeat/HeartbeatFixture.h"

namespace heartbeat_test {
namespace {

using DeviceHeartbeat = hvx::regcontroller::HVXDeviceHeartbeatCenter;
using hvx::testing::FakeAccount;

// The registry's accounts as the test sets them; counts the requests the heartbeat asks for.
class AccountsRegistry final : public hvx::testing::StubAccountController {
 public:
  // The list is copied but the accounts in it are shared, so a change a test makes to an account
  // after adding it shows at the heartbeat's next read.
  AccountList accounts() const override { return all; }
  // Setup asks for this when no valid account has an expiry yet.
  void issueGetDependentRequest() override { ++issued; }
  // Asked each time a user's expiry is found passed, so this count shows how often the heartbeat
  // fired for one.
  void updateExpiredDependent() override { ++expiredAsked; }
  AccountList all;
  int issued = 0;
  int expiredAsked = 0;
};

class DeviceHeartbeatTest : public HeartbeatFixture {
 protected:
  // The monitor and the registry are installed before the heartbeat is created, so it finds the
  // test's instances whether it looks them up at once or later. Its own setup() is left to each
  // test, which first fills the registry.
  void SetUp() override {
    HeartbeatFixture::SetUp();
    hvx::Instances::installForTesting<::HVXDAccountController>(registry_);
    heartbeat_ = DeviceHeartbeat::create();
  }
  // The heartbeat is released while the instances it works with are still installed; the base
  // class resets them afterwards.
  void TearDown() override {
    heartbeat_.reset();
    HeartbeatFixture::TearDown();
  }

  // An enabled, registered account of `userID` whose list expires `expiresIn` seconds from now
  // (none: no expiry yet).
  std::shared_ptr<FakeAccount> addAccount(const std::string& userID, std::optional<double> expiresIn) {
    auto account = std::make_shared<FakeAccount>();
    // The number is the list's size before adding, so two accounts of one user still get different
    // IDs: "account-0", then "account-1".
    account->uniqueIDValue = "account-" + std::to_string(registry_->all.size());
    account->enabled = true;
    // Status 5 counts as registered for the heartbeat; tests set 4 or 1 to make it pass the
    // account over.
    account->registrationStatusValue = 5;
    account->registrationValue = HVXVexloRegistration::init();
    account->registrationValue->setHvxUserID(userID);
    // The value is stored as a date, not a duration, so it draws nearer as the test moves the
    // clock.
    if (expiresIn) account->registrationValue->setDependantRegistrationsTTL(hvx::Date{platform::Clock::now() + *expiresIn});
    registry_->all.push_back(account);
    return account;
  }
  // Covers whichever timer is armed, expiry or rescue; none means that neither has a fire date.
  std::optional<double> firesIn() const {
    const std::optional<double> date = heartbeat_->timerFireDate();
    if (!date) return std::nullopt;
    return *date - platform::Clock::now();
  }
  // The expiry map holds Unix times while the clock counts from another origin, hence the
  // conversion.
  static double since1970(double fromNow) { return platform::Clock::unixTimeFromDate(platform::Clock::now() + fromNow); }

  std::shared_ptr<AccountsRegistry> registry_ = std::make_shared<AccountsRegistry>();
  std::shared_ptr<DeviceHeartbeat> heartbeat_;
};

// Four of the accounts expire in 50 s and would win if they counted; being ad hoc, disabled,
// unregistered or without a user ID keeps each out. For U:1 the first account's 5000 s stands
// although the second has 100 s, and the timer takes the earlier of 5000 and 7000.
TEST_F(DeviceHeartbeatTest, TheFirstAccountOfAUserSetsItsExpiry) {
  addAccount("U:1", 5000);
  addAccount("U:1", 100);  // a second service of the same user
  addAccount("U:2", 7000);
  std::shared_ptr<FakeAccount> adHoc = addAccount("U:3", 50);
  adHoc->adHoc = true;
  std::shared_ptr<FakeAccount> disabled = addAccount("U:4", 50);
  disabled->enabled = false;
  std::shared_ptr<FakeAccount> unregistered = addAccount("U:5", 50);
  unregistered->registrationStatusValue = 4;
  addAccount("", 50);
  heartbeat_->setup();

  const std::map<std::string, double> expected{{"U:1", since1970(5000)}, {"U:2", since1970(7000)}};
  EXPECT_EQ(heartbeat_->usersToHeartbeatDatesMap(), expected);
  ASSERT_TRUE(firesIn());
  EXPECT_DOUBLE_EQ(*firesIn(), 5000);
  EXPECT_FALSE(heartbeat_->isRescueTimerArmed());
  EXPECT_FALSE(heartbeat_->getDependantHeartbeatTimer()->shouldWake());
  EXPECT_EQ(heartbeat_->getDependantHeartbeatTimer()->name(), "com.vexlo.halvix.device-hbi");
  EXPECT_EQ(registry_->issued, 0) << "an account has an expiry: nothing asked at setup";
}

// The account qualifies from the start, yet neither call fills the map or arms a timer. Setup
// reads the registry itself, so the ignored calls lose nothing.
TEST_F(DeviceHeartbeatTest, BeforeSetupChangesAreIgnoredAndSetupRebuildsTheMap) {
  addAccount("U:1", 5000);
  heartbeat_->accountsChanged();
  heartbeat_->resetExpiryForUser("U:1");
  EXPECT_TRUE(heartbeat_->usersToHeartbeatDatesMap().empty());
  EXPECT_FALSE(firesIn());
  heartbeat_->setup();
  EXPECT_EQ(heartbeat_->usersToHeartbeatDatesMap().size(), 1u);
}

// The known expiry of 5000 s is replaced by a short one. When that passes, the heartbeat asks once
// and leaves the rescue timer to repeat the question.
TEST_F(DeviceHeartbeatTest, ResetExpiryArmsTheTimerSixtySecondsFromNow) {
  addAccount("U:1", 5000);
  heartbeat_->setup();
  heartbeat_->resetExpiryForUser("U:1");
  EXPECT_DOUBLE_EQ(*firesIn(), DeviceHeartbeat::kStaleExpiryDelay);
  engine_.advance(DeviceHeartbeat::kStaleExpiryDelay);
  EXPECT_EQ(registry_->expiredAsked, 1);
  EXPECT_TRUE(heartbeat_->isRescueTimerArmed());
}

// The account's expiry changes only when the test sets it, so after the first 100 s it stays in
// the past until the 9000 s answer. That is what keeps the rescue timer going.
TEST_F(DeviceHeartbeatTest, AnExpiryTheRescueTimerRepeatsUntilAnAnswerMovesItAndTheEmptyMapStopsBoth) {
  std::shared_ptr<FakeAccount> account = addAccount("U:1", 100);
  heartbeat_->setup();
  engine_.advance(100);
  EXPECT_EQ(registry_->expiredAsked, 1);
  ASSERT_TRUE(heartbeat_->isRescueTimerArmed());
  EXPECT_DOUBLE_EQ(*firesIn(), DeviceHeartbeat::kDefaultRescueInterval);

  // No answer: the rescue fires, the passed expiry fires at once and asks again.
  engine_.advance(DeviceHeartbeat::kDefaultRescueInterval);
  EXPECT_EQ(registry_->expiredAsked, 2);
  EXPECT_TRUE(heartbeat_->isRescueTimerArmed());

  // An answer moves the expiry: the expiry timer replaces the rescue timer.
  account->registrationValue->setDependantRegistrationsTTL(hvx::Date{platform::Clock::now() + 9000});
  heartbeat_->accountsChanged();
  EXPECT_FALSE(heartbeat_->isRescueTimerArmed());
  EXPECT_DOUBLE_EQ(*firesIn(), 9000);

  // The last account leaves: no timer at all.
  account->registrationStatusValue = 1;
  // The account is still in the registry's list; its status alone takes it out of the map.
  heartbeat_->accountsChanged();
  EXPECT_TRUE(heartbeat_->usersToHeartbeatDatesMap().empty());
  EXPECT_FALSE(heartbeat_->getDependantHeartbeatTimer());
  // Time enough for a rescue timer to fire twice, and the count stays at two.
  engine_.advance(2 * DeviceHeartbeat::kDefaultRescueInterval);
  EXPECT_EQ(registry_->expiredAsked, 2);
}

// The sleep moves the wall clock alone, so a monotonic timer would still have 600 s to run. The
// wake finds the expiry 3000 s in the past and asks without further time passing.
TEST_F(DeviceHeartbeatTest, APassedExpiryAfterAWakeFiresAtOnce) {
  addAccount("U:1", 600);
  heartbeat_->setup();
  sleepAndWake(3600);
  EXPECT_EQ(registry_->expiredAsked, 1);
  EXPECT_TRUE(heartbeat_->isRescueTimerArmed());
}

// Of 3600 s, 600 were slept through, so the timer must be set again for the remaining 3000; left
// alone it would fire 600 s late.
TEST_F(DeviceHeartbeatTest, AFutureExpiryAfterAWakeIsAimedAtItsDate) {
  addAccount("U:1", 3600);
  heartbeat_->setup();
  sleepAndWake(600);
  EXPECT_EQ(registry_->expiredAsked, 0);
  EXPECT_DOUBLE_EQ(*firesIn(), 3000);
  engine_.advance(3000);
  EXPECT_EQ(registry_->expiredAsked, 1);
}

// U:2 does have an expiry, but the response code marks its last answer as failed, so it does not
// stop setup from asking. One request serves both accounts.
TEST_F(DeviceHeartbeatTest, SetupAsksForTheListsWhenNoValidAccountHasAnExpiry) {
  addAccount("U:1", std::nullopt);
  std::shared_ptr<FakeAccount> failed = addAccount("U:2", 5000);
  failed->registrationValue->setDependantRegistrationResponseCode(hvx::Value(int64_t{5000}));
  heartbeat_->setup();
  EXPECT_EQ(registry_->issued, 1);
  heartbeat_->setup();
  EXPECT_EQ(registry_->issued, 1) << "setup runs once";
}

TEST_F(DeviceHeartbeatTest, SetupRemovesTheOldHeartbeatItem) {
  // The item is planted under the old names first, so that its absence later is setup's doing.
  ASSERT_TRUE(QLSetKeychainData({1, 2, 3}, DeviceHeartbeat::kOldItemService, DeviceHeartbeat::kOldItemAccount,
                                std::nullopt));
  heartbeat_->setup();
  int32_t status = 0;
  EXPECT_FALSE(QLGetKeychainData(nullptr, DeviceHeartbeat::kOldItemService, DeviceHeartbeat::kOldItemAccount,
                                 std::nullopt, &status));
  // The status started at 0, so this value comes from the lookup itself and tells a missing item
  // from another failed read.
  EXPECT_EQ(status, -25300);
}

struct RescueCase {
  const char* name;
  // None leaves the key out of the bag, which is a different case from a zero.
  std::optional<hvx::Value> bagValue;
  double interval;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const RescueCase& c, std::ostream* os) { *os << c.name; }

class DeviceHeartbeatRescue : public DeviceHeartbeatTest, public ::testing::WithParamInterface<RescueCase> {};

// Without a positive bag value the rescue timer would fire at once over and over.
TEST_P(DeviceHeartbeatRescue, IntervalDefaultsAndHasAFloor) {
  const RescueCase& c = GetParam();
  hvx::ValueDictionary bag;
  if (c.bagValue) bag.set("vc-temporary-get-dependent-interval", *c.bagValue);
  // Even the case without a value loads a bag, so it tests a missing key and not a missing bag.
  setBag(bag);
  EXPECT_EQ(DeviceHeartbeat::rescueInterval(), c.interval);
}

INSTANTIATE_TEST_SUITE_P(Bag, DeviceHeartbeatRescue,
                         ::testing::Values(RescueCase{"Missing", std::nullopt, 3600},
                                           RescueCase{"Zero", hvx::Value(int64_t{0}), 3600},
                                           RescueCase{"Negative", hvx::Value(-5.0), 3600},
                                           RescueCase{"UnderTheFloor", hvx::Value(int64_t{10}), 60},
                                           RescueCase{"Given", hvx::Value(7200.0), 7200},
                                           RescueCase{"AWeek", hvx::Value(int64_t{604800}), 604800},
                                           RescueCase{"PastAWeek", hvx::Value(604800.5), 3600}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace heartbeat_test
