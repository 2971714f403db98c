/*
 * Checks when a requested account save runs and what it leaves in the preference domains. The
 * timing tests count calls of a store callback while the test engine moves time by hand: a request
 * starts a quiet period, a later request restarts it, and a process exit flushes what is pending.
 * The domain tests call the static read, write and clear functions directly and look at the keys
 * left behind. The scaled-delay suite reuses the same fixture, setting a preference before it
 * schedules the save.
 */
#include "HVXAgent/accounts/AccountPersistence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/process/Process.h"
#include "platform/runtime/TestEngine.h"
#include "platform/value/Value.h"
#include "tests/HVXAgent/accounts/registry/RegistryTestSupport.h"
#include "tests/support/TemporaryDirectory.h"

namespace hvx::registry_test {
namespace {

using accounts::AccountPersistence;
using accounts::StoredServiceAccounts;

class AccountPersistenceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.ready()); }
  void TearDown() override {
    // The hook of the exit test refers to a vector local to that test, already destroyed when this
    // runs, so it must not stay installed.
    platform::Process::setExitHookForTesting({});
    persistence_.reset();
    // The store is installed process-wide; dropping it keeps a value such as the delay scale from
    // reaching the next test.
    platform::SharedPreferenceStore::install(nullptr);
  }

  platform::TestEngine engine_;
  test::TemporaryRoot root_;
  // Declared before persistence_, whose callback writes to it through this: members are destroyed
  // in reverse order, so the counter outlives the object that may call back.
  int stores_ = 0;
  std::shared_ptr<AccountPersistence> persistence_ = AccountPersistence::create([this] {
    ++stores_;
    return true;
  });
};

TEST_F(AccountPersistenceTest, ABurstOfRequestsSavesOnceFiveSecondsAfterTheLast) {
  persistence_->scheduleSave();
  engine_.advance(3.0);
  persistence_->scheduleSave();
  EXPECT_TRUE(persistence_->isSavePending());
  // The second request came at 3.0 s and moved the due time from 5.0 to 8.0. This step stops at
  // 7.999 with nothing written; the next one passes 8.0 and finds one save.
  engine_.advance(4.999);
  EXPECT_EQ(stores_, 0);
  engine_.advance(0.002);
  EXPECT_EQ(stores_, 1);
  EXPECT_FALSE(persistence_->isSavePending());
}

TEST_F(AccountPersistenceTest, TheExitWritesOnlyAPendingSaveAndOnlyOnce) {
  std::vector<int> exits;
  // The hook stands in for the real end of the process, so the test goes on after each exit and
  // can check the statuses passed.
  platform::Process::setExitHookForTesting([&](int status) { exits.push_back(status); });
  platform::Process::exit(0);
  EXPECT_EQ(stores_, 0) << "nothing was pending";

  persistence_->scheduleSave();
  // No time has passed since the request, so this save can come only from the exit itself.
  platform::Process::exit(0);
  EXPECT_EQ(stores_, 1);
  // Goes past the five-second due time of the flushed request; a timer left armed would raise the
  // count to 2.
  engine_.advance(10.0);
  EXPECT_EQ(stores_, 1) << "the flushed save does not run again";
  EXPECT_EQ(exits, (std::vector<int>{0, 0}));
}

TEST_F(AccountPersistenceTest, OnceDestroyedNeitherThePendingSaveNorTheExitWrites) {
  persistence_->scheduleSave();
  // Destroyed while a save is still pending: both ways to the callback, the timer and the flush at
  // exit, have to go with the object.
  persistence_.reset();
  platform::Process::setExitHookForTesting([](int) {});
  platform::Process::exit(0);
  engine_.advance(10.0);
  EXPECT_EQ(stores_, 0);
  EXPECT_TRUE(platform::Process::preExitFlushNames().empty());
}

TEST_F(AccountPersistenceTest, AServiceDomainHoldsItsAccountsAndTheEnabledOnesOrNeitherKey) {
  const auto service = makeService("alpha", "com.vexlo.test.alpha");
  const AccountPersistence::AccountList accounts{restoreAccount(accountInfo(1, "a@example.com"), service, "A"),
                                                 restoreAccount(accountInfo(0, "+15555550100"), service, "P")};
  // A key that has nothing to do with accounts, stored first to show that both writes below leave
  // it alone.
  ASSERT_TRUE(QLSetDomainValueForKey("alpha-domain", "Unrelated", Value(true)));
  ASSERT_TRUE(AccountPersistence::writeServiceDomain("alpha-domain", accounts,
                                                     [](const std::string& id) { return id == "P"; }));

  std::string chosen;
  std::vector<std::string> keys;
  // The last two arguments are filled by the call: the domain that was read and the keys found
  // there.
  StoredServiceAccounts stored = AccountPersistence::readServiceDomain("alpha-domain", "legacy", chosen, keys);
  EXPECT_EQ(chosen, "alpha-domain");
  ASSERT_EQ(stored.accounts.size(), 2u);
  EXPECT_EQ(stored.accounts[0].first, "A");
  EXPECT_EQ(stored.accounts[0].second, accountInfo(1, "a@example.com"));
  EXPECT_EQ(stored.enabledUniqueIDs, (std::vector<std::string>{"P"}));

  // An empty account list removes both account keys instead of storing empty values, even though
  // the predicate would enable any ID.
  ASSERT_TRUE(AccountPersistence::writeServiceDomain("alpha-domain", {}, [](const std::string&) { return true; }));
  EXPECT_EQ(QLCopyDomainKeyList("alpha-domain"), (std::vector<std::string>{"Unrelated"}));
}

// The legacy domain is read only while the service's own domain holds no key at all.
TEST_F(AccountPersistenceTest, TheLegacyDomainIsReadOnlyWhileTheServiceDomainIsEmpty) {
  const auto service = makeService("alpha", "com.vexlo.test.alpha");
  ASSERT_TRUE(AccountPersistence::writeServiceDomain(
      "legacy", {restoreAccount(accountInfo(1, "old@example.com"), service, "OLD")},
      [](const std::string&) { return true; }));
  std::string chosen;
  std::vector<std::string> keys;
  EXPECT_EQ(AccountPersistence::readServiceDomain("alpha-domain", "legacy", chosen, keys).accounts.size(), 1u);
  EXPECT_EQ(chosen, "legacy");
  EXPECT_FALSE(keys.empty());
  // keys still holds the legacy domain's keys from the previous call, so finding it empty also
  // shows that a read replaces the old content.
  AccountPersistence::readServiceDomain("alpha-domain", std::nullopt, chosen, keys);
  EXPECT_TRUE(keys.empty()) << "no legacy domain: nothing stored";

  // One unrelated key is enough for the service's own domain to win, although it holds no account
  // and the legacy one does.
  ASSERT_TRUE(QLSetDomainValueForKey("alpha-domain", "Unrelated", Value(true)));
  EXPECT_TRUE(AccountPersistence::readServiceDomain("alpha-domain", "legacy", chosen, keys).accounts.empty());
  EXPECT_EQ(chosen, "alpha-domain");

  AccountPersistence::clearDomain("legacy", QLCopyDomainKeyList("legacy"));
  EXPECT_TRUE(QLCopyDomainKeyList("legacy").empty());
}

// "AccountSaveDelayScale" of "com.vexlo.hvx" shortens the quiet time before a save; a value it
// cannot take (or one that would lengthen it) leaves the 5 s.
struct AccountSaveScaleRow {
  // Becomes part of the generated test name, so it has to be unique and made of letters, digits or
  // underscores.
  const char* name;
  std::optional<Value> scale;
  // In seconds, counted from the request.
  double expectedDelay;
};

class AccountSaveScaleTest : public AccountPersistenceTest,
                             public ::testing::WithParamInterface<AccountSaveScaleRow> {};

TEST_P(AccountSaveScaleTest, TheSaveRunsAfterTheScaledQuietTime) {
  const AccountSaveScaleRow& row = GetParam();
  if (row.scale) {
    std::shared_ptr<platform::PreferenceStore> prefs = platform::SharedPreferenceStore::get();
    ASSERT_TRUE(prefs);
    ASSERT_TRUE(prefs->setValueForKey("com.vexlo.hvx", "AccountSaveDelayScale", *row.scale));
  }
  persistence_->scheduleSave();
  // Looks 0.01 s to either side of the due time. For a scale of 0.05 that is 5 * 0.05 = 0.25 s:
  // nothing at 0.24, one save at 0.26.
  engine_.advance(row.expectedDelay - 0.01);
  EXPECT_EQ(stores_, 0);
  engine_.advance(0.02);
  EXPECT_EQ(stores_, 1);
}

// Just one row shortens the wait. Taken literally, 0.0 would save at once and 2.0 would wait 10 s;
// both keep 5 s, as do the negative, infinite and text values.
INSTANTIATE_TEST_SUITE_P(
    Scales, AccountSaveScaleTest,
    ::testing::Values(AccountSaveScaleRow{"absent", std::nullopt, 5.0},
                      AccountSaveScaleRow{"aTwentieth", Value(0.05), 0.25},
                      AccountSaveScaleRow{"integerOne", Value(int64_t{1}), 5.0},
                      AccountSaveScaleRow{"zero", Value(0.0), 5.0},
                      AccountSaveScaleRow{"negative", Value(-0.5), 5.0},
                      AccountSaveScaleRow{"longerThanProduction", Value(2.0), 5.0},
                      AccountSaveScaleRow{"infinite", Value(INFINITY), 5.0},
                      AccountSaveScaleRow{"text", Value(std::string("0.05")), 5.0}),
    [](const ::testing::TestParamInfo<AccountSaveScaleRow>& rowInfo) { return std::string(rowInfo.param.name); });

}  // namespace
}  // namespace hvx::registry_test
