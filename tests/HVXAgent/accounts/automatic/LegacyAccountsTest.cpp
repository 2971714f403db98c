// The one-time import from the legacy messaging domains and the clean-up at every start with
// its delayed re-registration and relay repair.
#include "tests/HVXAgent/accounts/automatic/AutomaticAccountsFixture.h"

namespace automatic_test {
namespace {

using LegacyAccountsTest = AutomaticAccountsFixture;

constexpr const char* kLegacyMessagingDomain = "com.vexlo.qlservice.Qalmo";
constexpr const char* kLegacyCallingDomain = "com.vexlo.qlservice.Pellux";

// The login carries its "mailto:" or "tel:" prefix, from which the import derives the account
// type. AuthToken stands for a key the import must drop and Extra for one it must keep.
ValueDictionary legacyAccount(const std::string& login) {
  return ValueDictionary{{"LoginAs", Value(login)}, {"AuthToken", Value("secret-token")}, {"Extra", Value(7)}};
}

// With nullopt the ActiveAccounts key is not written at all, whereas an empty vector would write
// an empty list. A failed assertion here returns only from this helper; the calling test goes on.
void writeLegacyDomain(const std::string& domain, const ValueDictionary& accounts,
                       const std::optional<std::vector<std::string>>& active) {
  ValueDictionary values{{"Accounts", Value(accounts)}};
  if (active) {
    Value::Array list;
    for (const std::string& id : *active) list.emplace_back(id);
    values.set("ActiveAccounts", Value(std::move(list)));
  }
  ASSERT_TRUE(QLSetDomainValues(domain, values, {}));
}

// E becomes type 1 and T type 0, each with its prefix cut from the login: "mailto:me@x" gives
// "me@x". Only E is in the active list, so only E is enabled after the load.
TEST_F(LegacyAccountsTest, LegacyAccountsAreImportedOnceAdjustedToTheCurrentModel) {
  setDevice(true, false);
  writeLegacyDomain(kLegacyMessagingDomain,
                    ValueDictionary{{"E", Value(legacyAccount("mailto:me@x"))}, {"T", Value(legacyAccount("tel:+15551234"))}},
                    std::vector<std::string>{"E"});
  auto& registry = start();
  auto email = registry.accountWithUniqueID("E");
  auto phone = registry.accountWithUniqueID("T");
  ASSERT_TRUE(email);
  ASSERT_TRUE(phone);
  EXPECT_EQ(email->accountType(), 1);
  EXPECT_EQ(email->loginID(), std::optional<std::string>("me@x"));
  EXPECT_EQ(phone->accountType(), 0);
  EXPECT_EQ(phone->loginID(), std::optional<std::string>("+15551234"));
  EXPECT_TRUE(registry.isEnabledAccount(std::string("E")));
  EXPECT_FALSE(registry.isEnabledAccount(std::string("T")));
  // Reads the preferences and not the live accounts, to see which keys were written. A missing or
  // wrongly typed value becomes an empty dictionary, so the lookup below fails the test cleanly.
  const ValueDictionary stored =
      QLGetDomainValueForKey(service(kMessaging)->preferencesDomain(), "Accounts")->as<ValueDictionary>().value_or(ValueDictionary());
  for (const char* id : {"E", "T"}) {
    const Value* account = stored.find(id);
    ASSERT_TRUE(account) << id;
    EXPECT_FALSE(account->dictionaryValue()->contains("AuthToken")) << id;
    EXPECT_TRUE(account->dictionaryValue()->contains("Extra")) << id;
  }
  // The legacy domain is left as it was.
  EXPECT_TRUE(QLGetDomainValueForKey(kLegacyMessagingDomain, "Accounts"));

  // The user removes every account; a later start never reads the legacy domain again.
  store(kMessaging, {}, {});
  // Neither service has stored accounts now and the legacy domain still holds E, so only the
  // record of the earlier import keeps E from coming back.
  store(kCalling, {}, {});
  // Cleared so that the line checked below can only come from the second start.
  log_->clear();
  auto& again = start();
  EXPECT_FALSE(again.accountWithUniqueID("E"));
  EXPECT_TRUE(logged("Not importing legacy accounts, we've already done this"));
}

// The first start finds no legacy accounts, yet it counts as the import. C is written only
// afterwards, so the second start must not pick it up.
TEST_F(LegacyAccountsTest, FirstImportThatFoundNothingIsNotRepeated) {
  setDevice(true, false);
  start();
  writeLegacyDomain(kLegacyCallingDomain, ValueDictionary{{"C", Value(legacyAccount("mailto:me@x"))}}, std::nullopt);
  auto& registry = start();
  EXPECT_FALSE(registry.accountWithUniqueID("C"));
}

// The choice is made per service within one start: messaging has S stored, so E is ignored, while
// calling has nothing stored and still receives C.
TEST_F(LegacyAccountsTest, ServiceWithStoredAccountsKeepsThemAndIgnoresItsLegacyDomain) {
  setDevice(true, false);
  // The same login as the imported calling account, so neither replaces the other as its linked account.
  store(kMessaging, {{"S", 1, "me@x"}}, {"S"});
  writeLegacyDomain(kLegacyMessagingDomain, ValueDictionary{{"E", Value(legacyAccount("mailto:me@x"))}}, std::nullopt);
  writeLegacyDomain(kLegacyCallingDomain, ValueDictionary{{"C", Value(legacyAccount("mailto:me@x"))}}, std::nullopt);
  auto& registry = start();
  EXPECT_TRUE(registry.accountWithUniqueID("S"));
  EXPECT_FALSE(registry.accountWithUniqueID("E"));
  EXPECT_TRUE(registry.accountWithUniqueID("C"));  // no enabled list: loaded disabled
  EXPECT_FALSE(registry.isEnabledAccount(std::string("C")));
}

// On tamrix only the type 0 account goes and the type 1 account stays; on the obsolete local
// service the type 1 account goes as well. D is stored but not enabled, so the first clean-up
// marks it as disabled by the user.
TEST_F(LegacyAccountsTest, StartUpCleanUpRemovesObsoleteAccountsAndMarksDisabledOnesOnce) {
  setDevice(true, false);
  store(kTamrix, {{"TP", 0, ""}, {"TV", 1, "me@x"}}, {"TP", "TV"});
  store(kObsoleteLocal, {{"KV", 1, "me@x", 0, kMultiplex, "X"}, {"KL", 2, "", 0, kMultiplex, "X"}}, {});
  store(kPlain, {{"D", 1, "off@x"}}, {});
  auto& registry = start();
  EXPECT_FALSE(registry.accountWithUniqueID("TP"));
  EXPECT_TRUE(registry.accountWithUniqueID("TV"));
  EXPECT_FALSE(registry.accountWithUniqueID("KV"));
  EXPECT_TRUE(logged("Removing account"));
  auto disabled = registry.accountWithUniqueID("D");
  ASSERT_TRUE(disabled);
  EXPECT_TRUE(disabled->isUserDisabled());

  // Later starts remove again but mark nothing.
  store(kTamrix, {{"TP", 0, ""}}, {"TP"});
  // D2 is in the same position as D was, a stored account that is not enabled. The only difference
  // is that a clean-up has already run, so it stays unmarked.
  store(kPlain, {{"D2", 1, "off2@x"}}, {});
  auto& again = start();
  EXPECT_FALSE(again.accountWithUniqueID("TP"));
  auto second = again.accountWithUniqueID("D2");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->isUserDisabled());
}

// The two flags set the same app default at different times: before the registry starts, or
// halfway through the wait for the timer.
struct ReRegisterCase {
  const char* name;
  bool forcedAtStart;
  bool forcedBeforeTimer;
  std::vector<std::string> asked;
};

// If the default is already true at the start, the timer never logs a hit. If it turns true during
// the wait, the timer still fires and logs, but checks the default again and asks nobody.
TEST_F(LegacyAccountsTest, DelayedReRegisterAsksOneAccountUntilTheForcedReRegistrationHasRun) {
  const ReRegisterCase cases[] = {
      {"not yet forced", false, false, {"R1"}},
      {"forced meanwhile", false, true, {}},
      {"already forced", true, true, {}},
  };
  for (const ReRegisterCase& c : cases) {
    SCOPED_TRACE(c.name);
    setDevice(true, false);
    QLSetAppBoolForKey("ReRegisteredForDevicesv23", c.forcedAtStart);
    QLSetAppBoolForKey("ReRegisterForAliasRepair", false);
    // Registry order: U (not registered), R1, R2.
    store(kMultiplex, {{"U", 1, "u@x", 4}}, {"U"});
    store(kPlain, {{"R1", 1, "r1@x", 5}}, {"R1"});
    store(kTamrix, {{"R2", 1, "r2@x", 5}}, {"R2"});
    log_->clear();
    start();
    engine_.runReady();
    // Drops the registrations requested by the load itself, so that only those made by the timer
    // are compared.
    side_->calls.clear();
    // The 60 seconds are split in two so that the default can change while the timer is pending.
    engine_.advance(30);
    if (c.forcedBeforeTimer) QLSetAppBoolForKey("ReRegisteredForDevicesv23", true);
    engine_.advance(30);
    // U comes first but has status 4, so it is passed over. R1 is the first account with status 5
    // and the only one asked; R2 is registered too but is left alone.
    EXPECT_EQ(callsOf("registerAccount"), c.asked);
    EXPECT_EQ(logged("Re-register timer hit"), !c.forcedAtStart);
  }
}

TEST_F(LegacyAccountsTest, RelayRepairOnATextIdentifyingDeviceOnlySetsItsMark) {
  setDevice(true, true);
  store(kMessaging, {{"V", 1, "me@x", 5}}, {"V"});
  start();
  // V is enabled and registered, so the missing dependant check is not for want of an account. The
  // mark is set all the same.
  engine_.advance(60);
  EXPECT_TRUE(callsOf("issueDependantCheck").empty());
  EXPECT_TRUE(QLGetAppBoolForKey("GDRRequestMadeForRelayRepair"));
}

}  // namespace
}  // namespace automatic_test
