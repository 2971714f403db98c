#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/HVXAgent/accounts/registry/RegistryFixture.h"

namespace hvx::registry_test {
namespace {

class AccountRegistryIndexTest : public RegistryFixture {
 protected:
  void SetUp() override {
    RegistryFixture::SetUp();
    // The load runs now, as the first read would otherwise start it in the middle of a test.
    loaded();
    daemon_->clear();
  }

  // Adds without enabling. The cast to the fake type lets tests read the recorded calls and set a
  // registration status.
  std::shared_ptr<testing::FakeAccount> add(const std::string& id, const std::shared_ptr<HVXDService>& service,
                                            int64_t type) {
    auto account = std::dynamic_pointer_cast<testing::FakeAccount>(
        restoreAccount(accountInfo(type, id + "@example.com"), service, id));
    registry_->_addAccount(account);
    return account;
  }
};

TEST_F(AccountRegistryIndexTest, AddingIndexesWithoutEnablingAndOnlyOnce) {
  auto account = add("A1", alpha_, 1);
  // Neither the repeated add nor the null one changes the index: three calls, one accountAdded
  // event. The null one is logged.
  registry_->_addAccount(account);
  registry_->_addAccount(nullptr);

  EXPECT_EQ(uniqueIDs(registry_->accounts()), (std::vector<std::string>{"A1"}));
  EXPECT_EQ(registry_->accountWithUniqueID("A1"), account);
  EXPECT_FALSE(registry_->accountWithUniqueID("a1")) << "unique IDs compare exactly";
  EXPECT_EQ(registry_->threadSafeServiceWithAccountUniqueID(std::string("A1")), alpha_);
  EXPECT_FALSE(registry_->threadSafeServiceWithAccountUniqueID(std::nullopt));
  EXPECT_EQ(registry_->_accountsForServiceOnIvarQueue("alpha", true), (std::vector<std::string>{"A1"}));
  EXPECT_FALSE(registry_->isEnabledAccount(std::string("A1")));
  EXPECT_FALSE(registry_->isEnabledAccount(std::nullopt));
  EXPECT_EQ(eventLines(), (std::vector<std::string>{"accountAdded: A1"}));
  EXPECT_TRUE(log_->containsText("Tried to add a nil account, ignoring..."));
}

// One unique ID names one account: a second account of another service under it is refused, so
// the first can still be found, enabled and removed by it.
TEST_F(AccountRegistryIndexTest, ASecondAccountUnderAUniqueIDIsRefused) {
  auto first = add("U1", alpha_, 1);
  daemon_->clear();
  auto second = std::dynamic_pointer_cast<testing::FakeAccount>(
      restoreAccount(accountInfo(1, "other@example.com"), beta_, "U1"));
  registry_->addAccount(second);
  registry_->_addAccount(second);

  EXPECT_EQ(registry_->accountWithUniqueID("U1"), first);
  EXPECT_EQ(uniqueIDs(registry_->accounts()), (std::vector<std::string>{"U1"}));
  EXPECT_TRUE(registry_->accountsOnService(beta_).empty());
  EXPECT_EQ(registry_->threadSafeServiceWithAccountUniqueID(std::string("U1")), alpha_);
  EXPECT_TRUE(daemon_->events().empty());
  EXPECT_TRUE(log_->containsText("under the unique ID of account"));

  registry_->_removeAccount(second);
  EXPECT_EQ(registry_->accountWithUniqueID("U1"), first) << "removing the refused one takes nothing";
  registry_->_removeAccount(first);
  EXPECT_FALSE(registry_->accountWithUniqueID("U1"));
}

TEST_F(AccountRegistryIndexTest, RemovingAnEnabledAccountDisablesItFirst) {
  auto account = add("A1", alpha_, 1);
  registry_->_enableAccountWithUniqueID("A1");
  daemon_->clear();
  registry_->_removeAccount(account);
  // The second removal finds no such account and does nothing, so the events below appear once.
  registry_->_removeAccount(account);

  EXPECT_EQ(eventLines(), (std::vector<std::string>{"accountDisabled:onService: A1", "accountRemoved: A1"}));
  // The record was not cleared, so it begins with the activation from the enabling above. The
  // account is marked as being removed before its clean-up and deactivation.
  EXPECT_EQ(account->calls, (std::vector<std::string>{"activateRegistration", "setIsBeingRemoved", "cleanupAccount",
                                                      "deactivateRegistration"}));
  EXPECT_TRUE(registry_->accounts().empty());
  EXPECT_TRUE(registry_->enabledAccounts().empty());
  EXPECT_FALSE(registry_->accountWithUniqueID("A1"));
  EXPECT_FALSE(registry_->threadSafeServiceWithAccountUniqueID(std::string("A1")));
  EXPECT_EQ(registry_->_accountsForServiceOnIvarQueue("alpha", true), (std::vector<std::string>{}));
}

TEST_F(AccountRegistryIndexTest, EnablingASecondAccountOfTheTypeDisablesTheFirst) {
  add("P1", alpha_, 0);
  add("P2", alpha_, 0);
  add("V1", alpha_, 1);
  add("Q1", beta_, 0);
  // These three can be enabled together: V1 differs from P1 in type, and Q1 in service.
  for (const char* id : {"P1", "V1", "Q1"}) registry_->_enableAccountWithUniqueID(id);
  daemon_->clear();
  registry_->_enableAccountWithUniqueID("P2");

  // The new account is announced before the old one is disabled, so a listener briefly knows of
  // two enabled accounts of type 0 on alpha.
  EXPECT_EQ(eventLines(), (std::vector<std::string>{"accountEnabled:onService: P2", "accountDisabled:onService: P1"}));
  // P2 was enabled last yet is listed first: the order here is not that of enabling.
  EXPECT_EQ(registry_->enabledAccounts(), (std::vector<std::string>{"P2", "Q1", "V1"}));
  EXPECT_EQ(registry_->accountOnServiceWithType(alpha_, 0)->uniqueID(), "P2");
}

TEST_F(AccountRegistryIndexTest, UnsupportedAccountsStayDisabledExceptLocalOnes) {
  add("V1", alpha_, 1);
  add("L1", alpha_, 2);
  daemon_->clear();
  // Switched off after both accounts are added, so the refusal comes from the enabling and not
  // from the adding.
  supported = false;
  registry_->_enableAccountWithUniqueID("V1");
  registry_->_enableAccountWithUniqueID("L1");

  // Refusing V1 still sends a disabled event, though V1 was never enabled. L1, of type 2, is
  // enabled in spite of the missing support.
  EXPECT_EQ(eventLines(), (std::vector<std::string>{"accountDisabled:onService: V1", "accountEnabled:onService: L1"}));
  EXPECT_EQ(registry_->enabledAccounts(), (std::vector<std::string>{"L1"}));
}

// Refusals change nothing and send nothing.
TEST_F(AccountRegistryIndexTest, RefusedEnablesAndDisablesChangeNothing) {
  add("V1", alpha_, 1);
  registry_->_enableAccountWithUniqueID("V1");
  daemon_->clear();
  struct Refusal {
    std::function<void()> call;
    // Text the log must contain after the call; null where no message is looked for.
    const char* line;
  };
  const std::vector<Refusal> refusals = {
      {[&] { registry_->_enableAccountWithUniqueID(""); }, "Tried to enable an account with no unique ID, ignoring..."},
      {[&] { registry_->_enableAccountWithUniqueID("nobody"); }, "Tried to enable an account we don't know about"},
      {[&] { registry_->_disableAccountWithUniqueID(""); }, "Tried to disable an account with no unique ID"},
      {[&] { registry_->_disableAccountWithUniqueID("nobody"); }, "Tried to disable an account we don't know about"},
      {[&] { registry_->_enableAccountWithUniqueID("V1"); }, nullptr},  // already enabled
  };
  for (const Refusal& refusal : refusals) {
    // Cleared for each row, so a message left by an earlier refusal cannot satisfy this one.
    log_->clear();
    refusal.call();
    if (refusal.line) {
      EXPECT_TRUE(log_->containsText(refusal.line)) << refusal.line;
    }
  }
  EXPECT_TRUE(daemon_->events().empty());
  EXPECT_EQ(registry_->enabledAccounts(), (std::vector<std::string>{"V1"}));
}

TEST_F(AccountRegistryIndexTest, AccountListsByService) {
  // The last argument is the ad hoc type that the lists below are asked for.
  auto adHoc = makeService("adhoc", "com.vexlo.test.adhoc", std::nullopt, 5);
  services_.push_back(adHoc);
  auto a1 = add("A1", alpha_, 1);
  add("B1", beta_, 1);
  auto a2 = add("A2", alpha_, 2);
  auto h1 = add("H1", adHoc, 2);
  // Status 5 is what makes an account count as registered here. A1 keeps its default and is
  // missing from the registered list.
  a2->registrationStatusValue = 5;
  h1->registrationStatusValue = 5;

  EXPECT_EQ(uniqueIDs(registry_->accountsOnService(alpha_)), (std::vector<std::string>{"A1", "A2"}));
  EXPECT_EQ(uniqueIDs(registry_->registeredAccountsOnService(alpha_)), (std::vector<std::string>{"A2"}));
  EXPECT_TRUE(registry_->registeredAccountsOnService(adHoc).empty()) << "ad hoc type 5 lists no registered account";
  EXPECT_EQ(registry_->accountsOfAdHocType(5), (std::vector<std::string>{"H1"}));
  // Type 0 takes in the accounts of both ordinary services, in the order they were added and
  // whether registered or not.
  EXPECT_EQ(registry_->accountsOfAdHocType(0), (std::vector<std::string>{"A1", "B1", "A2"}));
  // Identity, not identifier: another definition with alpha's identifier has none of its accounts.
  EXPECT_TRUE(registry_->accountsOnService(makeService("alpha", "com.vexlo.test.alpha")).empty());
}

}  // namespace
}  // namespace hvx::registry_test
