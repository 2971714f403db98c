#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/HVXAgent/core/restrictions/RestrictionsFixture.h"

namespace hvx::restrictions_test {
namespace {

using platform::ManagedRestriction;
using RestrictionsAccountsTest = RestrictionsFixture;

// Disabled automatically, re-enabled when the restriction is lifted, then disabled by the user
// and left disabled by the next update.
TEST_F(RestrictionsAccountsTest, AutomaticDisableReEnableThenUserDisableSticks) {
  std::shared_ptr<FakeAccount> messaging = addAccount("M", qalmoService_, true);
  std::shared_ptr<FakeAccount> calling = addAccount("P", pelluxService_, true);
  std::shared_ptr<FakeAccount> adHoc = addAccount("H", qalmoService_, true, /*adHoc=*/true);
  create();
  EXPECT_TRUE(registry_->calls.empty());

  managed_->setRestricted(ManagedRestriction::qalmo, true);
  engine_.runReady();
  EXPECT_FALSE(messaging->enabled);
  EXPECT_TRUE(messaging->wasDisabledAutomatically());
  EXPECT_TRUE(calling->enabled);
  EXPECT_TRUE(adHoc->enabled) << "ad hoc accounts follow their primary through the registry";
  EXPECT_EQ(changedPosts_, 1);

  managed_->setRestricted(ManagedRestriction::qalmo, false);
  engine_.runReady();
  EXPECT_TRUE(messaging->enabled);
  EXPECT_FALSE(messaging->wasDisabledAutomatically());

  registry_->disableAccountWithUniqueID("M");  // the user's request
  managed_->setRestricted(ManagedRestriction::calling, true);
  managed_->setRestricted(ManagedRestriction::calling, false);
  engine_.runReady();
  EXPECT_FALSE(messaging->enabled) << "an account the user disabled stays disabled";
  EXPECT_EQ(registry_->calls, (std::vector<std::string>{"disable M", "enable M", "disable M"}));
  EXPECT_TRUE(registry_->allCallsOnMain);
}

// The user disabled the account before the restriction: lifting it leaves the account alone.
TEST_F(RestrictionsAccountsTest, UserDisabledBeforeRestrictionStaysDisabled) {
  std::shared_ptr<FakeAccount> messaging = addAccount("M", qalmoService_, false);
  create();
  managed_->setRestricted(ManagedRestriction::qalmo, true);
  managed_->setRestricted(ManagedRestriction::qalmo, false);
  engine_.runReady();
  EXPECT_FALSE(messaging->enabled);
  EXPECT_TRUE(registry_->calls.empty());
}

// At daemon start the registry has not loaded its accounts: the flags are computed, nothing is
// posted and no account changes until the next change notification.
TEST_F(RestrictionsAccountsTest, AccountsNotLoadedWaitForTheNextChange) {
  writeDeviceFacts({{"qalmoBlocked", true}});
  std::shared_ptr<FakeAccount> messaging = addAccount("M", qalmoService_, true);
  registry_->loaded = false;
  auto sink = std::make_shared<RecordingLogSink>();
  ScopedLogSink scoped(sink);
  std::shared_ptr<hvx::core::HVXRestrictions> restrictions = create();
  engine_.runReady();
  EXPECT_TRUE(restrictions->disableService(qalmoService_));
  EXPECT_TRUE(sink->containsText("Waiting on account activate, the account controller isn't ready yet"));
  EXPECT_EQ(changedPosts_, 0);

  registry_->loaded = true;
  engine_.runReady();
  EXPECT_TRUE(messaging->enabled) << "nothing retries by itself";

  managed_->setRestricted(ManagedRestriction::pellux, true);
  engine_.runReady();
  EXPECT_FALSE(messaging->enabled);
  EXPECT_TRUE(messaging->wasDisabledAutomatically());
}

// The daemon's inputs find the registry only once it has been made: the restrictions, made
// early in the daemon's set-up, never create it.
TEST_F(RestrictionsAccountsTest, DefaultInputsNeverCreateTheRegistry) {
  test::TemporaryRoot root;
  ASSERT_TRUE(root.ready());
  int registriesMade = 0;
  Instances::installFactoryForTesting<HVXDAccountController>([&]() -> std::shared_ptr<HVXDAccountController> {
    ++registriesMade;
    return registry_;
  });
  std::shared_ptr<FakeAccount> messaging = addAccount("M", qalmoService_, true);
  std::shared_ptr<hvx::core::HVXRestrictions> restrictions =
      hvx::core::HVXRestrictions::create(hvx::core::HVXRestrictions::defaultInputs());
  QLManagedPreferences::sharedInstance()->setRestricted(ManagedRestriction::qalmo, true);
  engine_.runReady();
  EXPECT_EQ(registriesMade, 0);
  EXPECT_TRUE(restrictions->disableService(qalmoService_)) << "the shared profile reaches the shared device support";
  EXPECT_TRUE(messaging->enabled);

  ASSERT_EQ(HVXDAccountController::sharedInstance(), registry_);
  QLManagedPreferences::sharedInstance()->setRestricted(ManagedRestriction::pellux, true);
  engine_.runReady();
  EXPECT_FALSE(messaging->enabled);
  EXPECT_EQ(registriesMade, 1);
}

// One pass over one account, the messaging product restricted or not.
struct AccountCase {
  const char* what;
  bool enabled, adHoc, marked;
  bool onRestrictedService;  // the messaging service, restricted; else the calling product's
  bool restricted;
  bool enabledAfter, markedAfter;
  std::vector<std::string> calls;
};

class AccountPassTest : public RestrictionsFixture, public ::testing::WithParamInterface<AccountCase> {};

TEST_P(AccountPassTest, AppliesTheFlag) {
  const AccountCase& c = GetParam();
  if (c.restricted) writeDeviceFacts({{"qalmoBlocked", true}});
  std::shared_ptr<FakeAccount> account =
      addAccount("A", c.onRestrictedService ? qalmoService_ : pelluxService_, c.enabled, c.adHoc);
  account->disabledAutomatically = c.marked;
  create();
  EXPECT_EQ(account->enabled, c.enabledAfter);
  EXPECT_EQ(account->wasDisabledAutomatically(), c.markedAfter);
  EXPECT_EQ(registry_->calls, c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Accounts, AccountPassTest,
    ::testing::Values(
        AccountCase{"enabled_restricted_disabled_and_marked", true, false, false, true, true, false, true, {"disable A"}},
        AccountCase{"enabled_allowed_left_alone", true, false, false, true, false, true, false, {}},
        AccountCase{"marked_allowed_reenabled_mark_cleared", false, false, true, true, false, true, false, {"enable A"}},
        AccountCase{"unmarked_disabled_stays_disabled", false, false, false, true, false, false, false, {}},
        AccountCase{"marked_still_restricted_stays_disabled", false, false, true, true, true, false, true, {}},
        AccountCase{"ad_hoc_enabled_restricted_untouched", true, true, false, true, true, true, false, {}},
        AccountCase{"ad_hoc_marked_allowed_untouched", false, true, true, true, false, false, true, {}},
        AccountCase{"other_service_untouched", true, false, false, false, true, true, false, {}}),
    [](const ::testing::TestParamInfo<AccountCase>& testInfo) { return std::string(testInfo.param.what); });

// After a restart the marks are gone: a new object leaves the accounts disabled.
TEST_F(RestrictionsAccountsTest, AfterRestartDisabledAccountsStayDisabled) {
  writeDeviceFacts({{"qalmoBlocked", true}});
  std::shared_ptr<FakeAccount> messaging = addAccount("M", qalmoService_, true);
  create();
  ASSERT_FALSE(messaging->enabled);

  restrictions_.reset();
  messaging->disabledAutomatically = false;  // the mark lives in memory only
  writeDeviceFacts({});
  store_.reset();
  device_.reset();
  create();
  EXPECT_FALSE(messaging->enabled);
}

}  // namespace
}  // namespace hvx::restrictions_test
