/*
 * Checks when the account registry writes its accounts to the service domains, and that a later
 * load reads the same accounts back. The tests change a registry and move the test engine's time
 * by hand, since a save falls due 5 s after the last change. The store observer counts save passes
 * in `saves`, while storedAccounts, storedEnabled and the domain's key list show what was written,
 * so the timing and the content of a save are checked apart.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/notifications/NotificationCenter.h"
#include "platform/process/Process.h"
#include "tests/HVXAgent/accounts/registry/RegistryFixture.h"

namespace hvx::registry_test {
namespace {

class AccountRegistrySaveTest : public RegistryFixture {
 protected:
  void TearDown() override {
    // The exit test's hook captures a local vector by reference. That vector is gone once the test
    // body returns, so the hook is dropped before the rest of the teardown runs.
    platform::Process::setExitHookForTesting({});
    RegistryFixture::TearDown();
  }

  // Loads and counts the save passes from then on.
  accounts::HVXDAccountController& loadedAndCounted() {
    accounts::HVXDAccountController& registry = loaded();
    // Set after loaded(), so passes made during the load are not counted. A pass that reports a
    // failed write is still counted, but it fails the test.
    registry.setStoreObserverForTesting([this](bool written) {
      ++saves;
      EXPECT_TRUE(written);
    });
    return registry;
  }

  std::shared_ptr<testing::FakeAccount> newAccount(const std::string& id, const std::shared_ptr<HVXDService>& service,
                                                   int64_t type, const std::string& login) {
    // Null when restoreAccount refuses the input, for example type 3 or an empty ID.
    return std::dynamic_pointer_cast<testing::FakeAccount>(restoreAccount(accountInfo(type, login), service, id));
  }

  int saves = 0;
};

TEST_F(AccountRegistrySaveTest, ChangesSaveAndLoadAgainEqual) {
  store(domainOf(alpha_), ValueDictionary{{"A1", Value(accountInfo(1, "one@example.com"))},
                                          {"A2", Value(accountInfo(0, "+15550001"))}},
        {"A1", "A2"});
  accounts::HVXDAccountController& registry = loadedAndCounted();

  registry._removeAccount(registry.accountWithUniqueID("A2"));
  registry._addAccount(newAccount("B1", beta_, 1, "b@example.com"));
  registry._enableAccountWithUniqueID("B1");
  auto a1 = std::dynamic_pointer_cast<testing::FakeAccount>(registry.accountWithUniqueID("A1"));
  // Changing the fake's dictionary directly goes through no registry method, so the save is asked
  // for by hand below.
  a1->accountInfoValue.set("DisplayName", Value("Someone"));
  registry.delayedSaveSettings();
  // Engine time stood still during the changes, so their requests share one due time and end in a
  // single pass.
  engine_.advance(5.0);
  EXPECT_EQ(saves, 1);

  // A second registry over the same root loads what the first one had.
  const auto expectedAccounts = registry.accounts();
  const auto expectedEnabled = registry.enabledAccounts();
  // `again` gets no loadStoredAccounts() call: asking it for its accounts has to be enough to make
  // it load.
  std::shared_ptr<accounts::HVXDAccountController> again = makeRegistry();
  EXPECT_EQ(uniqueIDs(again->accounts()), uniqueIDs(expectedAccounts));
  EXPECT_EQ(again->enabledAccounts(), expectedEnabled);
  for (const auto& account : expectedAccounts) {
    ASSERT_TRUE(again->accountWithUniqueID(account->uniqueID()));
    EXPECT_EQ(again->accountWithUniqueID(account->uniqueID())->accountInfo(), account->accountInfo());
    EXPECT_EQ(again->accountWithUniqueID(account->uniqueID())->service(), account->service());
  }
  EXPECT_EQ(storedEnabled(domainOf(beta_)), (std::vector<std::string>{"B1"}));
}

TEST_F(AccountRegistrySaveTest, BurstOfChangesSavesOnceFiveSecondsAfterTheLast) {
  accounts::HVXDAccountController& registry = loadedAndCounted();
  engine_.advance(60.0);  // past the start-up checks
  // Forgets passes made during start-up, so that the counts below belong to the burst alone.
  saves = 0;
  registry.delayedSaveSettings();
  engine_.advance(3.0);
  registry._addAccount(newAccount("B1", beta_, 1, "b@example.com"));  // schedules again
  // Counted from the first request, adding B1 at 3.0 s moves the due time from 5.0 to 8.0, so
  // there is still no save at 7.9. If a change did not restart the wait, the pass would already
  // have run at 5.0.
  engine_.advance(4.9);
  EXPECT_EQ(saves, 0);
  EXPECT_TRUE(storedAccounts(domainOf(beta_)).empty());
  engine_.advance(0.1);
  EXPECT_EQ(saves, 1);
  EXPECT_TRUE(storedAccounts(domainOf(beta_)).contains("B1"));
  // The later request replaced the first one instead of joining it, so no second pass follows.
  engine_.advance(60.0);
  EXPECT_EQ(saves, 1);
}

TEST_F(AccountRegistrySaveTest, EnablingAndDisablingAreSaved) {
  store(domainOf(alpha_), ValueDictionary{{"A1", Value(accountInfo(1, "one@example.com"))}}, {});
  accounts::HVXDAccountController& registry = loadedAndCounted();
  registry._enableAccountWithUniqueID("A1");
  // Each change gets its own 5 s; made together, the two would end in one pass and the enabled
  // state would never be seen on disk.
  engine_.advance(5.0);
  EXPECT_EQ(storedEnabled(domainOf(alpha_)), (std::vector<std::string>{"A1"}));
  registry._disableAccountWithUniqueID("A1");
  engine_.advance(5.0);
  EXPECT_TRUE(storedEnabled(domainOf(alpha_)).empty());
  EXPECT_EQ(saves, 2);
}

TEST_F(AccountRegistrySaveTest, NothingIsWrittenBeforeTheLoad) {
  registry_ = makeRegistry();
  // A registry that has not loaded holds no accounts, and a pass removes the keys of a service
  // without accounts, so a save at this point could wipe what is stored.
  EXPECT_FALSE(registry_->_storeAccounts());
  EXPECT_TRUE(log_->containsText("Waiting on accounts to load, the account controller isn't ready yet"));
  EXPECT_TRUE(QLCopyDomainKeyList(domainOf(alpha_)).empty());
}

TEST_F(AccountRegistrySaveTest, ServiceThatLostItsAccountsLosesBothKeys) {
  store(domainOf(beta_), ValueDictionary{{"B1", Value(accountInfo(1, "b@example.com"))}}, {"B1"});
  // A key the registry does not own, to show that only its own two keys are removed and not the
  // whole domain.
  ASSERT_TRUE(QLSetDomainValueForKey(domainOf(beta_), "Unrelated", Value(true)));
  accounts::HVXDAccountController& registry = loadedAndCounted();
  registry._removeAccount(registry.accountWithUniqueID("B1"));
  engine_.advance(5.0);
  EXPECT_EQ(QLCopyDomainKeyList(domainOf(beta_)), (std::vector<std::string>{"Unrelated"}));
}

TEST_F(AccountRegistrySaveTest, ExitWritesThePendingSave) {
  accounts::HVXDAccountController& registry = loadedAndCounted();
  std::vector<int> exits;
  // With the hook in place exit returns to the test, which can then look at the result and call it
  // again.
  platform::Process::setExitHookForTesting([&](int status) { exits.push_back(status); });

  platform::Process::exit(0);
  EXPECT_EQ(saves, 0) << "nothing was pending";

  registry._addAccount(newAccount("B1", beta_, 1, "b@example.com"));
  platform::Process::exit(0);
  EXPECT_EQ(saves, 1);
  EXPECT_TRUE(storedAccounts(domainOf(beta_)).contains("B1"));
  EXPECT_FALSE(registry.isSavePending());
  engine_.advance(10.0);
  EXPECT_EQ(saves, 1) << "the flushed save does not run again";
  EXPECT_EQ(exits, (std::vector<int>{0, 0}));
}

TEST_F(AccountRegistrySaveTest, RemovedAccountWithAPendingSaveIsSafe) {
  accounts::HVXDAccountController& registry = loadedAndCounted();
  registry._addAccount(newAccount("B1", beta_, 1, "b@example.com"));
  // Added and removed within one quiet time, B1 must never reach the disk. `registry` refers to
  // the object held by registry_ and must not be used after the reset.
  registry._removeAccount(registry.accountWithUniqueID("B1"));
  registry_.reset();  // saves at once and cancels the pending save
  engine_.advance(10.0);
  EXPECT_TRUE(storedAccounts(domainOf(beta_)).empty());
}

TEST_F(AccountRegistrySaveTest, ServicesRemovedTakeTheirAccountsAway) {
  store(domainOf(alpha_), ValueDictionary{{"A1", Value(accountInfo(1, "one@example.com"))}}, {"A1"});
  store(domainOf(beta_), ValueDictionary{{"B1", Value(accountInfo(1, "b@example.com"))}}, {"B1"});
  accounts::HVXDAccountController& registry = loadedAndCounted();
  // Drops what the daemon recorded during the load, so that the events compared below come from
  // the removal.
  daemon_->clear();

  auto post = [](Value::Array removed) {
    ValueDictionary info;
    info.set("RemovedServices", Value(std::move(removed)));
    platform::NotificationCenter::defaultCenter().postNotificationName(
        "_kHVXDServiceControllerServicesRemovedNotification", {}, info);
  };
  // An empty list must change nothing and must not ask the daemon for a cleanup.
  post({});
  engine_.runReady();
  EXPECT_EQ(uniqueIDs(registry.accounts()), (std::vector<std::string>{"A1", "B1"}));
  EXPECT_EQ(daemon_->cleanupCount(), 0);

  // "unknown" matches no service and is passed over. B1 was enabled, so its disabling is announced
  // before its removal, and the two identifiers lead to one cleanup.
  post({Value("beta"), Value("unknown")});
  engine_.runReady();
  EXPECT_EQ(uniqueIDs(registry.accounts()), (std::vector<std::string>{"A1"}));
  EXPECT_EQ(eventLines(), (std::vector<std::string>{"accountDisabled:onService: B1", "accountRemoved: B1"}));
  EXPECT_EQ(daemon_->cleanupCount(), 1);
  engine_.advance(5.0);
  EXPECT_TRUE(storedAccounts(domainOf(beta_)).empty());
}

}  // namespace
}  // namespace hvx::registry_test
