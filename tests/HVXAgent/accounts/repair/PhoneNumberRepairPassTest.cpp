/*
 * Checks which phone number accounts the registry's repair pass picks and what it then does with
 * them. The tests put fake accounts into a registry, set their state and call
 * _repairPhoneNumberAccounts() directly. Its answer comes at once, but the registration runs on a
 * later engine turn, so runReady() stands between the answer and the count of register calls. The
 * log tells a repaired account ("REPAIR ") from a healthy one ("GOOD   "), and an account the pass
 * leaves out has neither line.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/HVXAgent/accounts/repair/RepairFixture.h"

namespace hvx::repair_test {
namespace {

class PhoneNumberRepairPassTest : public RepairFixture {
 protected:
  void SetUp() override {
    RepairFixture::SetUp();
    // These two take indexes 0 and 1; the test that adds more services starts its loop at 2
    // because of this.
    services_ = {plain_, autoRegistering_};
    makeRegistry();
  }

  std::shared_ptr<HVXDService> plain_ = makeService("plain");
  std::shared_ptr<HVXDService> autoRegistering_ = makeService("auto", kAutoRegistersAllHandles);
};

// One row of the decision table: the state of a phone number account and the outcome expected for
// it.
struct AccountState {
  const char* name;
  bool registered;
  bool enabled;
  bool userDisabled;
  bool autoRegisteringService;
  bool companionRegistered;  // an enabled Vexlo ID account of the same service
  int64_t status;            // used when not registered
  int64_t error;
  // Both the expected answer of the pass and whether exactly one registration follows.
  bool repaired;
};

// In these rows an account that is enabled and registered is left alone, and one lacking either is
// repaired unless the user disabled it. A user-disabled account is repaired only if its service
// auto-registers, a companion is registered, or its status is -1 with error 5, 11 or 30.
TEST_F(PhoneNumberRepairPassTest, DecidesEachPhoneNumberAccountByItsState) {
  const AccountState cases[] = {
      {"enabled and registered", true, true, false, false, false, 5, 0, false},
      {"enabled and registered, user-disabled mark", true, true, true, true, true, 5, 0, false},
      {"enabled, unregistered", false, true, false, false, false, 1, 0, true},
      {"registered, disabled", true, false, false, false, false, 5, 0, true},
      {"user-disabled stays", false, false, true, false, false, 1, 0, false},
      {"user-disabled, service auto-registers", false, false, true, true, false, 1, 0, true},
      {"user-disabled, companion registered", false, false, true, false, true, 1, 0, true},
      {"user-disabled, failed with 5", false, false, true, false, false, -1, 5, true},
      {"user-disabled, failed with 11", false, false, true, false, false, -1, 11, true},
      {"user-disabled, failed with 30", false, false, true, false, false, -1, 30, true},
      {"user-disabled, failed with 12", false, false, true, false, false, -1, 12, false},
      {"user-disabled, error 5 but not failed", false, false, true, false, false, 1, 5, false},
  };
  int index = 0;
  for (const AccountState& c : cases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<HVXDService> service = c.autoRegisteringService ? autoRegistering_ : plain_;
    const std::string suffix = std::to_string(index++);
    auto phone = addAccount("phone" + suffix, service, 0, c.enabled);
    // Status 5 marks a registered account, so `status` has no effect in rows with `registered`
    // set.
    phone->registrationStatusValue = c.registered ? 5 : c.status;
    phone->registrationErrorValue = c.error;
    phone->userDisabled = c.userDisabled;
    std::shared_ptr<testing::FakeAccount> companion;
    if (c.companionRegistered) {
      companion = addAccount("vexlo" + suffix, service, 1, true);
      companion->registrationStatusValue = 5;
    }

    EXPECT_EQ(registry_->_repairPhoneNumberAccounts(), c.repaired);
    EXPECT_EQ(registerCalls(*phone), 0) << "deferred to a later turn";
    engine_.runReady();
    EXPECT_EQ(registerCalls(*phone), c.repaired ? 1 : 0);
    EXPECT_TRUE(log_->containsText(std::string(c.repaired ? "REPAIR " : "GOOD   ") + phone->smallDescription()));

    // The rows share one registry, so leftovers would change later answers. For example, the
    // companion from "companion registered" would stay on plain_ and turn the later "failed with
    // 12" row into a repair.
    registry_->_removeAccount(phone);
    if (companion) registry_->_removeAccount(companion);
  }
}

TEST_F(PhoneNumberRepairPassTest, LooksOnlyAtPrimaryPhoneNumberAccountsOfTakingPartServices) {
  services_.push_back(makeService("adhoc5", 0, 5));
  services_.push_back(makeService("adhoc2", 0, 2));
  services_.push_back(makeService("paired", kEnabledOnlyWhenPaired));
  // Gives each of the three services added above a disabled account of type 0, which would be
  // repaired on plain_, so only the service can be what keeps it out.
  for (size_t i = 2; i < services_.size(); ++i) addAccount("phone-" + services_[i]->identifier(), services_[i], 0, false);
  addAccount("vexlo", plain_, 1, false);
  auto adHoc = addAccount("adhoc-phone", plain_, 0, false);
  adHoc->adHoc = true;

  EXPECT_FALSE(registry_->_repairPhoneNumberAccounts());
  EXPECT_EQ(linesStartingWith("REPAIR "), 0u);
  EXPECT_EQ(linesStartingWith("GOOD   "), 0u);
}

TEST_F(PhoneNumberRepairPassTest, AnswersNoWithoutLookingWhenTheDeviceOrTheRegistryForbidsIt) {
  // The pass would repair this account on an able device, so each "no" below comes from the case's
  // own setting.
  auto phone = addAccount("phone", plain_, 0, false);
  struct Case {
    const char* name;
    bool registrationSupported;
    bool smsIdentification;
    bool suppress;
  };
  const Case cases[] = {
      {"no SMS identification", true, false, false},
      {"no registration", false, true, false},
      {"repair suppressed", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setDevice(c.registrationSupported, c.smsIdentification);
    // Device and suppression are both set for every case, so nothing carries over; the last case
    // has an able device and is stopped by the suppression alone.
    registry_->setShouldSupressRepairLogic(c.suppress);
    EXPECT_FALSE(registry_->_repairPhoneNumberAccounts());
    engine_.runReady();
  }
  EXPECT_EQ(linesStartingWith("REPAIR "), 0u);
  EXPECT_EQ(registerCalls(*phone), 0);
  EXPECT_TRUE(log_->containsText("Bypassing repair -> Guardlens?"));
}

TEST_F(PhoneNumberRepairPassTest, AnAccountRemovedBeforeItsTurnIsNotRegistered) {
  auto phone = addAccount("phone", plain_, 0, false);
  EXPECT_TRUE(registry_->_repairPhoneNumberAccounts());
  // The pass has already answered yes, but the deferred turn must notice that the account has left
  // the registry. `phone` keeps the fake alive so its calls can still be counted.
  registry_->_removeAccount(phone);
  engine_.runReady();
  EXPECT_EQ(registerCalls(*phone), 0);
}

}  // namespace
}  // namespace hvx::repair_test
