/*
 * Checks what a successful registration sets off in the registry: new registration attempts for
 * other accounts, a reset of the phone-number back-off, an account sync and a stored
 * re-registration marker. Some tests call the registry's repair methods directly, while others
 * report records through listener_, which passes the result on to the registry. A kicked account
 * shows up as a registerAccount call recorded by its fake, and the log tells how often a repair
 * ran. The last test holds the registry in its unloaded state, where a success has to change
 * nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "tests/HVXAgent/accounts/repair/RepairFixture.h"

namespace hvx::repair_test {
namespace {

using Records = std::vector<std::shared_ptr<HVXVexloRegistration>>;

class RegistrationRepairTest : public RepairFixture {
 protected:
  void SetUp() override {
    RepairFixture::SetUp();
    // The services must be in place before the load, which makes phone-number accounts for them by
    // itself.
    services_ = {phone_, nimbroPhone_, messages_, calls_, nimbro_};
    makeRegistry();
  }

  // An account holding a record of its own.
  std::shared_ptr<testing::FakeAccount> addHolder(const std::string& uniqueID, const std::shared_ptr<HVXDService>& service,
                                                  int64_t type, std::optional<std::string> ksID = std::nullopt) {
    // Tests report the very record object stored here, which lets the registry trace a record back
    // to its account. The ksID stays empty unless one is given.
    auto account = addAccount(uniqueID, service, type, true);
    // In these tests status 5 stands for a registered account and -1 for one that is not.
    account->registrationStatusValue = 5;
    account->ksIDValue = std::move(ksID);
    account->registrationValue = HVXVexloRegistration::init();
    return account;
  }

  // Delivers a success without an error, the way a finished registration reaches the listener's
  // callbacks. The list may be empty.
  void report(const Records& records) { listener_->_callBlocksWithResultRegistrationsError(true, records, std::nullopt); }

  std::shared_ptr<HVXDService> phone_ = makeService("phone", kWantsPhoneNumberAccount);
  std::shared_ptr<HVXDService> nimbroPhone_ = makeService("nimbrophone", kWantsPhoneNumberAccount | kNimbroBased);
  std::shared_ptr<HVXDService> messages_ = makeService("messages");
  std::shared_ptr<HVXDService> calls_ = makeService("calls");
  std::shared_ptr<HVXDService> nimbro_ = makeService("nimbro", kNimbroBased);
};

// nimbroService puts the account on nimbroPhone_ instead of phone_, and error is the registration
// error it carries. kicked applies to the account and to its linked account alike.
struct PhoneKickCase {
  const char* name;
  bool nimbroService;
  bool registered;
  bool enabled;
  int64_t error;
  bool kicked;
};

// The rows show two ways to be kicked. An unregistered account is kicked for errors 5 and 40 but
// not for 22, -1 or 27; a disabled account on the Nimbro-based service is kicked even when
// registered or when its error is 22.
TEST_F(RegistrationRepairTest, APhoneNumberSuccessKicksFailedAndDisabledNimbroPhoneAccounts) {
  const PhoneKickCase cases[] = {
      {"failed with 5", false, false, true, 5, true},
      {"failed with 40", false, false, true, 40, true},
      {"temporarily blocked (22)", false, false, true, 22, false},
      {"no error yet (-1)", false, false, true, -1, false},
      {"pending (27)", false, false, true, 27, false},
      {"registered", false, true, true, 0, false},
      {"blocked (22) but disabled on a Nimbro-based service", true, false, false, 22, true},
      {"registered and disabled on a Nimbro-based service", true, true, false, 0, true},
      {"registered and enabled on a Nimbro-based service", true, true, true, 0, false},
  };
  // Only the table's accounts: not the phone-number accounts the load made by itself.
  for (const auto& made : registry_->accounts()) registry_->_removeAccount(made);
  int index = 0;
  for (const PhoneKickCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto account = addAccount("phone" + std::to_string(index++), c.nimbroService ? nimbroPhone_ : phone_, 0, c.enabled);
    account->registrationStatusValue = c.registered ? 5 : -1;
    account->registrationErrorValue = c.error;
    // The linked account is not added to the registry, so a register call on it can only have come
    // by way of the account that links to it.
    auto linked = std::make_shared<testing::FakeAccount>();
    linked->uniqueIDValue = "linked";
    account->linkedAccountsValue = {linked};

    registry_->_repairAccountsWithSuccessfulPhoneNumberRegistration();
    EXPECT_EQ(registerCalls(*account), c.kicked ? 1 : 0);
    EXPECT_EQ(registerCalls(*linked), c.kicked ? 1 : 0) << "linked accounts are kicked with it";
    // Removed so that the pass for the next row does not meet this account again.
    registry_->_removeAccount(account);
  }
  EXPECT_TRUE(log_->containsText(" => Kicking Nimbro SMS based account: "));
  EXPECT_TRUE(log_->containsText(" => Kicking SMS based linked account: "));
}

// While repair is bypassed the count of 4 survives. After that a success removes the key
// altogether instead of storing 0.
TEST_F(RegistrationRepairTest, APhoneNumberSuccessResetsTheBackOffUnlessRepairIsBypassed) {
  QLSetAppIntForKey("TotalRepairCount", 4);
  registry_->setShouldSupressRepairLogic(true);
  registry_->_repairAccountsWithSuccessfulPhoneNumberRegistration();
  EXPECT_EQ(storedInt("TotalRepairCount"), 4);

  registry_->setShouldSupressRepairLogic(false);
  registry_->_repairAccountsWithSuccessfulPhoneNumberRegistration();
  EXPECT_FALSE(QLGetAppValueForKey("TotalRepairCount"));
}

// ksID and sameService are compared with the KSID and service passed to the repair, here ks-1 and
// messages_. error matters for accounts that are not registered.
struct VexloKickCase {
  const char* name;
  bool sameService;  // on the service of the registration, else on another
  const char* ksID;
  bool registered;
  int64_t error;
  bool adHoc;
  bool kicked;
};

// Apart from letter case, each row after the first changes one condition of that kicked account.
// Only the changed error 99 still leads to a kick; the codes 17, 32 and 0 do not.
TEST_F(RegistrationRepairTest, AVexloIDSuccessKicksFailedAccountsOfTheSameKSIDOnOtherServices) {
  const VexloKickCase cases[] = {
      {"failed with 3, KSID in other letter case", false, "KS-1", false, 3, false, true},
      {"failed with a code outside -1..32", false, "ks-1", false, 99, false, true},
      {"same service object", true, "ks-1", false, 3, false, false},
      {"other KSID", false, "ks-2", false, 3, false, false},
      {"registered", false, "ks-1", true, 3, false, false},
      {"left alone with 17", false, "ks-1", false, 17, false, false},
      {"left alone with 32", false, "ks-1", false, 32, false, false},
      {"error 0 on a non-Nimbro service", false, "ks-1", false, 0, false, false},
      {"ad hoc", false, "ks-1", false, 3, true, false},
  };
  int index = 0;
  for (const VexloKickCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The accounts are not enabled, yet the first two rows are kicked: this repair does not depend
    // on it.
    auto account = addAccount("vexlo" + std::to_string(index++), c.sameService ? messages_ : calls_, 1, false);
    account->ksIDValue = c.ksID;
    account->registrationStatusValue = c.registered ? 5 : -1;
    account->registrationErrorValue = c.error;
    account->adHoc = c.adHoc;
    registry_->_repairAccountsWithSuccessfullVexloIDRegistrationForKSID("ks-1", messages_);
    EXPECT_EQ(registerCalls(*account), c.kicked ? 1 : 0);
    registry_->_removeAccount(account);
  }
}

// One report carries six records: two for phone numbers, three with a KSID and one without. The
// repairs are logged once for the whole report, even where two records call for the same one.
TEST_F(RegistrationRepairTest, ABlockRunsEachRepairOncePerReport) {
  auto phoneA = addHolder("phone-a", phone_, 0);
  auto phoneB = addHolder("phone-b", nimbroPhone_, 0);
  auto messages = addHolder("messages", messages_, 1, "ks-1");
  auto calls = addHolder("calls", calls_, 1, "ks-1");
  auto other = addHolder("other", nimbro_, 1, "ks-2");
  auto noKSID = addHolder("noksid", calls_, 1);
  noKSID->registrationValue = HVXVexloRegistration::init();

  report({phoneA->registrationValue, phoneB->registrationValue, messages->registrationValue, calls->registrationValue,
          other->registrationValue, noKSID->registrationValue});
  EXPECT_EQ(linesStartingWith("Kicking phone number accounts repair"), 1u);
  EXPECT_EQ(linesStartingWith("Kicking Vexlo ID non-Nimbro based accounts matching ksID"), 1u);
  EXPECT_EQ(linesStartingWith("Kicking Vexlo ID Nimbro based accounts repair"), 1u);
  EXPECT_EQ(linesStartingWith("   => This was an VexloID registration"), 1u) << "none for the account without KSID";
  // The sync too is asked for once per report, not once per record.
  EXPECT_EQ(sync_->accountSyncs, 1);
}

// With no account to take a type from, the record goes down the phone-number path, so the repair
// runs rather than being skipped.
TEST_F(RegistrationRepairTest, ARecordNoAccountHoldsCountsAsAPhoneNumberRecord) {
  report({HVXVexloRegistration::init()});
  EXPECT_EQ(linesStartingWith("Kicking phone number accounts repair"), 1u);
  EXPECT_TRUE(log_->containsText("   => This was an SMS registration, let's see what we should repair"));
}

// A success with no records is enough to write the marker. Once written it is left alone, unless
// an alias repair is pending.
TEST_F(RegistrationRepairTest, TheForcedReRegistrationMarkerIsWrittenWhileItIsNotDone) {
  const std::string key = "ReRegisteredForDevicesv23";
  report({});
  EXPECT_TRUE(QLGetAppBoolForKey(key));
  EXPECT_EQ(linesStartingWith("Re-registered succesfully, setting force re-register version to 23"), 1u);

  report({});
  EXPECT_EQ(linesStartingWith("Re-registered succesfully"), 1u) << "done already";

  // A pending alias repair makes the next success write it again and clear the flag.
  QLSetAppBoolForKey("ReRegisterForAliasRepair", true);
  report({});
  EXPECT_EQ(linesStartingWith("Re-registered succesfully"), 2u);
  EXPECT_FALSE(QLGetAppBoolForKey("ReRegisterForAliasRepair"));
  // The second report wrote no marker but synced all the same.
  EXPECT_EQ(sync_->accountSyncs, 3);
}

// A registry that has not loaded its accounts yet.
using UnloadedRegistryRepairTest = RepairFixture;

// Three entry points are tried, the listener's report and both repair methods, and each logs the
// waiting line once. The count of 2 has to survive, although a phone-number success on a loaded
// registry removes it.
TEST_F(UnloadedRegistryRepairTest, WhileLoadingASuccessNeitherRepairsNorSyncsNorMarks) {
  QLSetAppIntForKey("TotalRepairCount", 2);
  // Created without loadStoredAccounts(), unlike in makeRegistry(), which is what keeps the
  // registry unready.
  registry_ = accounts::HVXDAccountController::create(nullptr, {});
  listener_->_callBlocksWithResultRegistrationsError(true, {HVXVexloRegistration::init()}, std::nullopt);
  registry_->_repairAccountsWithSuccessfulPhoneNumberRegistration();
  registry_->_repairAccountsWithSuccessfullVexloIDRegistrationForKSID("ks", nullptr);
  EXPECT_EQ(linesStartingWith("Waiting on accounts to load, the account controller isn't ready yet"), 3u);
  EXPECT_EQ(sync_->accountSyncs, 0);
  EXPECT_FALSE(QLGetAppBoolForKey("ReRegisteredForDevicesv23"));
  EXPECT_EQ(storedInt("TotalRepairCount"), 2);
}

}  // namespace
}  // namespace hvx::repair_test
