/*
 * Feeds account changes to the notification delegate and checks which sign-in and sign-out calls
 * come out. A change enters through accountDidChange together with a store held in memory; the
 * resulting calls run later on the delegate's queue, where the fixture's callbacks write them to
 * calls_ as strings. Nothing shows up there until the engine has run, so a test drains it before
 * it expects a call. A primary account added without an identity account in the store leaves the
 * delegate waiting, and the tests follow how that wait ends.
 */
#include "account-notification-plugin/HVXAccountNotificationDelegate.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/log/Logger.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/runtime/TestEngine.h"

namespace {

using hvx::SensitiveString;
using hvx::Value;

// The store the host hands over: its identity accounts, and whether it knows their type.
class NotificationDelegateStore : public HVXNotifiedAccountStore {
 public:
  bool knowsIdentityType = true;
  std::vector<HVXNotifiedAccount> identities;

  bool hasAccountType(const std::string& type) const override {
    return type == ACAccountTypeIdentifierHalvix ? knowsIdentityType : true;
  }
  std::vector<HVXNotifiedAccount> accountsWithType(const std::string& type) const override {
    return type == ACAccountTypeIdentifierHalvix ? identities : std::vector<HVXNotifiedAccount>{};
  }
};

// The flag has three states, true, false and unset, and the cases below expect calls only for
// true.
HVXNotifiedAccount notificationPrimary(const std::string& user, std::optional<bool> primary = true) {
  HVXNotifiedAccount account;
  account.typeIdentifier = ACAccountTypeIdentifierVexloAccount;
  account.username = user;
  account.primaryAccount = primary;
  return account;
}

HVXNotifiedAccount notificationIdentity(const std::string& user, const std::string& token) {
  HVXNotifiedAccount account;
  account.typeIdentifier = ACAccountTypeIdentifierHalvix;
  account.username = user;
  account.token = SensitiveString(token);
  account.accountInfo = Value(hvx::ValueDictionary{{"AuthorizationID", Value("D:42")}});
  account.status = Value(int64_t{0});
  return account;
}

class AccountNotificationDelegateTest : public ::testing::Test {
 protected:
  // The logger is shared by the whole process, so the destructor resets it to keep this setting
  // out of other tests.
  AccountNotificationDelegateTest() { hvx::Logger::shared().setStandardErrorLoggingEnabled(false); }
  ~AccountNotificationDelegateTest() override { hvx::Logger::shared().resetSettingsForTesting(); }

  // One change: the host's call, then the delegate's queue drained.
  void change(const HVXNotifiedAccount& account, int32_t type) {
    // Change type 3 is a deletion, the one type for which the account is also passed as the last
    // argument.
    delegate_.accountDidChange(account, type, store_, type == 3 ? std::optional(account) : std::nullopt);
    engine_.runReady();
  }

  // The order of these members matters: scoped_ is built from log_, and delegate_ comes last so
  // that it is destroyed first, while the engine and the calls_ that its callbacks write to still
  // exist.
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped_{log_};
  platform::TestEngine engine_;
  NotificationDelegateStore store_;
  std::vector<std::string> calls_;  // "in:<user>:<token>:<AuthorizationID>" or "out"
  HVXAccountNotificationDelegate delegate_{HVXAccountNotificationSignInCalls{
      [this](const std::string& user, const std::optional<SensitiveString>& token, const Value& info, const Value&) {
        EXPECT_TRUE(delegate_.queue().isCurrent());
        calls_.push_back("in:" + user + ":" + (token ? token->value() : "-") + ":" +
                         info.get<std::string>("AuthorizationID").value_or("-"));
      },
      [this] {
        EXPECT_TRUE(delegate_.queue().isCurrent());
        calls_.push_back("out");
      }}};
};

}  // namespace

TEST_F(AccountNotificationDelegateTest, ThePrimaryAccountsChangesDecideWithoutAPendingWait) {
  store_.identities = {notificationIdentity("Someone@Example.com", "tok-1")};
  struct Case {
    const char* name;
    HVXNotifiedAccount account;
    int32_t type;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"added, identity of another case", notificationPrimary("someone@example.com"), 1,
       {"in:Someone@Example.com:tok-1:D:42"}},
      {"modified", notificationPrimary("someone@example.com"), 2, {}},
      {"save failed", notificationPrimary("someone@example.com"), 4, {}},
      {"unknown change", notificationPrimary("someone@example.com"), 9, {}},
      {"deleted", notificationPrimary("someone@example.com"), 3, {"out"}},
      {"not primary, added", notificationPrimary("someone@example.com", false), 1, {}},
      {"no primary flag, deleted", notificationPrimary("someone@example.com", std::nullopt), 3, {}},
      {"identity deleted", notificationIdentity("someone@example.com", "tok-1"), 3, {}},
      {"identity added, nothing pending", notificationIdentity("someone@example.com", "tok-1"), 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    change(c.account, c.type);
    EXPECT_EQ(calls_, c.calls);
    EXPECT_FALSE(delegate_.setupRequestPending());
  }
  HVXNotifiedAccount other = notificationPrimary("someone@example.com");
  other.typeIdentifier = "com.vexlo.account-type.other";
  calls_.clear();
  // Drops the lines logged by the rows above, which would otherwise count against the check below.
  log_->clear();
  change(other, 1);
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(log_->containsText("will change")) << "another type is ignored without a line";
}

TEST_F(AccountNotificationDelegateTest, APrimaryAccountWithoutItsIdentityAccountWaitsForOne) {
  change(notificationPrimary("someone@example.com"), 1);
  EXPECT_TRUE(delegate_.setupRequestPending());
  EXPECT_TRUE(calls_.empty());
  // The expected name goes through the same truncation helper, so this check doesn't depend on how
  // a name is shortened.
  EXPECT_TRUE(log_->containsText("No existing ACAccount for " + QLTruncatedLoggingStringForString("someone@example.com") +
                                 ", waiting..."));
  EXPECT_FALSE(log_->containsText("someone@example.com")) << "user names are logged truncated";

  // A deleted identity account does not end the wait; a failed save of one signs in with it.
  change(notificationIdentity("someone@example.com", "tok-2"), 3);
  EXPECT_TRUE(delegate_.setupRequestPending());
  change(notificationIdentity("someone@example.com", "tok-2"), 4);
  // The store is still empty here, so tok-2 can only have come from the changed account itself.
  EXPECT_EQ(calls_, std::vector<std::string>{"in:someone@example.com:tok-2:D:42"});
  EXPECT_FALSE(delegate_.setupRequestPending());

  // Signed in once: a later change of the identity account signs in nothing more.
  change(notificationIdentity("someone@example.com", "tok-3"), 2);
  // calls_ has not been cleared, so the one entry is the earlier sign-in with tok-2.
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_FALSE(log_->containsText("tok-2")) << "the token is never logged";
}

TEST_F(AccountNotificationDelegateTest, WhileWaitingAnIdentityAccountOfAnyUserNameSignsInWithItsOwnCredential) {
  change(notificationPrimary("someone@example.com"), 1);
  change(notificationIdentity("other@example.com", "tok-other"), 1);
  EXPECT_EQ(calls_, std::vector<std::string>{"in:other@example.com:tok-other:D:42"});
}

TEST_F(AccountNotificationDelegateTest, DeletingThePrimaryAccountEndsTheWait) {
  change(notificationPrimary("someone@example.com"), 1);
  ASSERT_TRUE(delegate_.setupRequestPending());
  change(notificationPrimary("someone@example.com"), 3);
  EXPECT_FALSE(delegate_.setupRequestPending());
  change(notificationIdentity("someone@example.com", "tok-late"), 1);
  // The sign-out is sent although no sign-in came before it, and the late identity account adds
  // nothing.
  EXPECT_EQ(calls_, std::vector<std::string>{"out"}) << "no sign-in for an account that is gone";
}

TEST_F(AccountNotificationDelegateTest, AStoreWithoutTheIdentityTypeWarnsAndWaits) {
  // The store does hold a matching identity account, so a sign-in here would mean that the unknown
  // type had been ignored.
  store_.knowsIdentityType = false;
  store_.identities = {notificationIdentity("someone@example.com", "tok-1")};
  change(notificationPrimary("someone@example.com"), 1);
  EXPECT_TRUE(delegate_.setupRequestPending());
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(log_->containsText("Could not get an account type for identifier"));
}

TEST_F(AccountNotificationDelegateTest, SignInsAndSignOutsRunOnTheQueueInRequestOrder) {
  store_.identities = {notificationIdentity("someone@example.com", "tok-1")};
  const HVXNotifiedAccount primary = notificationPrimary("someone@example.com");
  // These calls bypass change(), which would drain the queue after each one; here all three must
  // be queued before anything runs.
  delegate_.accountDidChange(primary, 1, store_, std::nullopt);
  // The deletion comes without a current account, so the delegate has to recognise the primary
  // account from the last argument alone.
  delegate_.accountDidChange(std::nullopt, 3, store_, primary);
  delegate_.accountDidChange(primary, 1, store_, std::nullopt);
  EXPECT_TRUE(calls_.empty()) << "nothing runs on the host's thread";
  engine_.runReady();
  // The second add signs in again after the sign-out, so the three requests are neither merged nor
  // reordered.
  EXPECT_EQ(calls_, (std::vector<std::string>{"in:someone@example.com:tok-1:D:42", "out",
                                              "in:someone@example.com:tok-1:D:42"}));
}
