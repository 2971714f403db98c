// Local accounts for the paired device: made at load and at the start of local setup, removed
// when it stops or when the daemon starts without a companion.
#include "tests/HVXAgent/accounts/automatic/AutomaticAccountsFixture.h"

namespace automatic_test {
namespace {

using LocalAccountsTest = AutomaticAccountsFixture;

TEST_F(LocalAccountsTest, LoadWithACompanionMakesOneLocalAccountPerEligiblePrimaryService) {
  setDevice(true, false);
  setPaired(true);
  start();
  // Messaging and calling are excluded; the ad hoc services get only the multiplex Local
  // account's ad hoc accounts, the local-only types now suiting.
  EXPECT_EQ(shape(), (std::vector<std::string>{
                         "com.vexlo.private.ferrix.glimmerkey 2 adhoc on",
                         "com.vexlo.private.ferrix.kiosk 2 adhoc on",
                         "com.vexlo.private.ferrix.multiplex1 2 on",
                         "com.vexlo.private.ferrix.plain 2 on",
                         "com.vexlo.private.ferrix.tamrix 2 on",
                         "com.vexlo.private.ferrix.velith 2 adhoc on",
                     }));
  EXPECT_EQ(delivery_->localAccountSetupCompletions(), 1);
  EXPECT_GE(daemon_->updateTopicsCount(), 1);
}

TEST_F(LocalAccountsTest, LoadWithoutACompanionRemovesStoredLocalAccounts) {
  setDevice(true, false);
  store(kPlain, {{"L", 2, ""}}, {"L"});
  auto& registry = start();
  EXPECT_FALSE(registry.accountWithUniqueID("L"));
  EXPECT_EQ(eventCount("accountRemoved:", "L"), 1);
  EXPECT_TRUE(shape().empty());
}

TEST_F(LocalAccountsTest, SecondStartFindsTheLocalAccountsInPlace) {
  setDevice(true, false);
  setPaired(true);
  auto& registry = start();
  const std::vector<std::string> before = shape();
  const size_t added = daemon_->events().size();
  registry.startLocalSetup();
  EXPECT_EQ(shape(), before);
  int addedAgain = 0;
  for (size_t i = added; i < daemon_->events().size(); ++i) addedAgain += daemon_->events()[i].selector == "accountAdded:";
  EXPECT_EQ(addedAgain, 0);
  EXPECT_EQ(delivery_->localAccountSetupCompletions(), 2);
}

struct StopCase {
  const char* name;
  int64_t velithStatus;  // a phone-number account on a local-only ad hoc service
  std::vector<std::string> reRegistered;
};

TEST_F(LocalAccountsTest, StopRemovesLocalAccountsAndReRegistersAStayingAccountOnlyForARegisteredLocalService) {
  const StopCase cases[] = {
      // A registered Local account alone never asks for a re-registration.
      {"only the local account was registered", 0, {}},
      // The first registered non-ad hoc account of the list is the Local account, which goes:
      // the next registered one, which stays, is asked instead.
      {"registered local-service account", 5, {"M"}},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    setDevice(true, false);
    // Registry order: the Local account on multiplex comes before M on plain.
    store(kMultiplex, {{"L", 2, "", 5}}, {"L"});
    store(kPlain, {{"M", 0, "", 5}}, {"M"});
    store(kVelith, {{"W", 0, "", c.velithStatus, kPlain, "M"}}, {});
    store(kGlimmerkey, {}, {});
    store(kObsoleteLocal, {}, {});
    setPaired(true);
    auto& registry = start();
    ASSERT_TRUE(registry.accountWithUniqueID("L"));
    ASSERT_TRUE(registry.accountWithUniqueID("W"));
    side_->calls.clear();
    setPaired(false);
    registry.stopLocalSetup();
    EXPECT_FALSE(registry.accountWithUniqueID("L"));
    EXPECT_FALSE(registry.accountWithUniqueID("W"));
    EXPECT_TRUE(registry.accountsOfAdHocType(2).empty());
    EXPECT_TRUE(registry.accountsWithType(2).empty());
    EXPECT_TRUE(registry.accountWithUniqueID("M"));
    EXPECT_EQ(callsOf("registerAccount"), c.reRegistered);
  }
}

TEST_F(LocalAccountsTest, StrippedAndRegisteredAccountInfo) {
  setDevice(true, false);
  auto& registry = start();
  const ValueDictionary plain{{"LoginAs", Value("a@x")}, {"Other", Value(1)}};
  EXPECT_EQ(registry._strippedAccountInfo(plain), plain);
  ValueDictionary full = plain;
  full.set(k(kHVXServiceDefaultsAccountTypeKey), Value(1));
  full.set(k(kHVXServiceDefaultsHasEverRegistered), Value(true));
  full.set(k(kHVXServiceDefaultsUniqueIDKey), Value("U"));
  full.set(k(kHVXServiceDefaultsRegistrationInfoKey),
           Value(ValueDictionary{{k(kHVXServiceDefaultsRegistrationInfoStatusKey), Value(5)}}));
  EXPECT_EQ(registry._strippedAccountInfo(full), plain);

  struct RegisteredCase {
    const char* name;
    std::optional<Value> registrationInfo;
    bool registered;
  };
  const RegisteredCase cases[] = {
      {"status 5", Value(ValueDictionary{{k(kHVXServiceDefaultsRegistrationInfoStatusKey), Value(5)}}), true},
      {"status 4", Value(ValueDictionary{{k(kHVXServiceDefaultsRegistrationInfoStatusKey), Value(4)}}), false},
      {"no status", Value(ValueDictionary{}), false},
      {"no registration info", std::nullopt, false},
      {"registration info of another kind", Value("5"), false},
  };
  for (const RegisteredCase& c : cases) {
    SCOPED_TRACE(c.name);
    ValueDictionary info;
    if (c.registrationInfo) info.set(k(kHVXServiceDefaultsRegistrationInfoKey), *c.registrationInfo);
    EXPECT_EQ(registry._isAccountInfoRegistered(info), c.registered);
  }
}

}  // namespace
}  // namespace automatic_test
