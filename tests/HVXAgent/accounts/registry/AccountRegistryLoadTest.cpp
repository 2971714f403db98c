/*
 * Checks how the registry fills itself from the preference domains of its services, and what it
 * does with damaged, duplicate, legacy or unclaimed data. Tests store the domains first and then
 * create the registry, because its first read performs the load and later changes to the domains
 * are not picked up. Accounts are created service by service, then those in the stored enabled
 * lists are enabled. Several tests go on to save, or look at the domains again, to show what is
 * kept on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/paths/RootDirectory.h"
#include "tests/HVXAgent/accounts/registry/RegistryFixture.h"

namespace hvx::registry_test {
namespace {

using AccountRegistryLoadTest = RegistryFixture;

// Builds the stored form of a service's accounts: a dictionary from unique ID to that account's
// own dictionary.
ValueDictionary accountsOf(std::initializer_list<std::pair<const char*, ValueDictionary>> entries) {
  ValueDictionary accounts;
  for (const auto& [id, info] : entries) accounts.set(id, Value(info));
  return accounts;
}

TEST_F(AccountRegistryLoadTest, FirstReadLoadsEveryServiceAndEnablesTheStoredList) {
  store(domainOf(alpha_), accountsOf({{"A1", accountInfo(1, "one@example.com")}, {"A2", accountInfo(0, "+15550001")}}),
        {"A2"});
  store(domainOf(beta_), accountsOf({{"B1", accountInfo(1, "b@example.com")}}), {"B1"});
  registry_ = makeRegistry();
  EXPECT_FALSE(registry_->accountsLoaded());
  // Creating the registry reads nothing, yet isLoading() is already true; it turns false once the
  // load is done.
  EXPECT_TRUE(registry_->isLoading());

  // This read is what starts the load, and it returns after the load has finished.
  EXPECT_EQ(uniqueIDs(registry_->accounts()), (std::vector<std::string>{"A1", "A2", "B1"}));
  EXPECT_TRUE(registry_->accountsLoaded());
  EXPECT_FALSE(registry_->isLoading());
  EXPECT_EQ(registry_->enabledAccounts(), (std::vector<std::string>{"A2", "B1"}));
  // Keyed by service identifier and independent of enabling: A1 is listed although it is not
  // enabled.
  EXPECT_EQ(registry_->serviceToAccountsMap(),
            (std::map<std::string, std::vector<std::string>>{{"alpha", {"A1", "A2"}}, {"beta", {"B1"}}}));
  EXPECT_EQ(registry_->threadSafeServiceWithAccountUniqueID(std::string("A1")), alpha_);
  EXPECT_EQ(registry_->threadSafeServiceWithAccountUniqueID(std::string("B1")), beta_);
  // The lookup by type sees enabled accounts only, unlike the lookup by unique ID.
  EXPECT_EQ(registry_->accountOnServiceWithType(alpha_, 0)->uniqueID(), "A2");
  EXPECT_FALSE(registry_->accountOnServiceWithType(alpha_, 1)) << "A1 is stored but not enabled";

  auto a2 = std::dynamic_pointer_cast<testing::FakeAccount>(registry_->accountWithUniqueID("A2"));
  ASSERT_TRUE(a2);
  // Enabled from the stored list, its ad hoc services looked at by the ad hoc set-up, then (last
  // step of the load) asked to resume re-authentication.
  EXPECT_EQ(a2->calls, (std::vector<std::string>{"activateRegistration", "refreshAdHocServiceNames",
                                                 "gdrReAuthenticateIfNecessary"}));
  std::vector<std::string> events = eventLines();
  // Sorted because the order in which the load enables accounts is not what is checked here.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"accountEnabled:onService: A2", "accountEnabled:onService: B1"}))
      << "loading announces no account, only the enabling";
  // Two accounts were enabled, but the topics are updated once for the whole load.
  EXPECT_EQ(daemon_->updateTopicsCount(), 1);

  // Later reads and loads do not read the domains again.
  store(domainOf(beta_), accountsOf({{"B2", accountInfo(1, "two@example.com")}}), {});
  // B2 is in the domain by now, but an explicit load after the first one leaves the registry as it
  // was.
  registry_->loadStoredAccounts();
  EXPECT_EQ(uniqueIDs(registry_->accounts()), (std::vector<std::string>{"A1", "A2", "B1"}));
}

// Stored values that are not sound: what is sound loads, the rest is skipped with a warning.
struct UnsoundCase {
  // Used as the generated test name, so it must be unique and may hold only letters, digits and
  // underscores.
  const char* name;
  Value accounts;   // under kHVXServiceDefaultsAccounts of beta's domain; null: the key is absent
  Value enabled;    // under kHVXServiceDefaultsEnabledAccounts; null: the key is absent
  // Unique IDs the registry must hold after the load, in order.
  std::vector<std::string> loaded;
  // Unique IDs that must be enabled after the load; empty where the enabled list is unusable or
  // names no loaded account.
  std::vector<std::string> enabledAfter;
  const char* warning;  // null: none expected
};

class UnsoundPreferencesTest : public RegistryFixture, public ::testing::WithParamInterface<UnsoundCase> {};

TEST_P(UnsoundPreferencesTest, LoadsWhatIsSound) {
  const UnsoundCase& c = GetParam();
  ValueDictionary values;
  // An unrelated key beside the account keys, which the load has to pass over.
  values.set("Unrelated", Value(true));
  if (!c.accounts.isNull()) values.set(std::string(kHVXServiceDefaultsAccounts), c.accounts);
  if (!c.enabled.isNull()) values.set(std::string(kHVXServiceDefaultsEnabledAccounts), c.enabled);
  ASSERT_TRUE(QLSetDomainValues(domainOf(beta_), values, {}));

  accounts::HVXDAccountController& registry = loaded();
  EXPECT_EQ(uniqueIDs(registry.accounts()), c.loaded);
  EXPECT_EQ(registry.enabledAccounts(), c.enabledAfter);
  if (c.warning) {
    EXPECT_TRUE(log_->containsText(c.warning)) << c.warning;
  }
}

// The two accounts differ in type, so both could be enabled together: enabling one would not
// disable the other.
ValueDictionary twoAccounts() {
  return accountsOf({{"B1", accountInfo(1, "one@example.com")}, {"B2", accountInfo(0, "+15550100")}});
}

// A value of the wrong kind is dropped whole, while a bad entry costs just that entry. From the
// list {1, "B2", {}} B2 is still enabled, and an account dictionary whose B2 is the number 7 still
// loads B1. An enabled ID without an account, such as B9, is passed over and no warning is checked
// for it. Type 9 is refused when the account is created, which leaves B2 loaded and enabled.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnsoundPreferencesTest,
    ::testing::Values(
        UnsoundCase{"accounts_not_a_dictionary", Value("B1"), Value(Value::Array{Value("B1")}), {}, {},
                    "Ignoring the accounts of domain com.vexlo.hvx.service.beta: they are a string"},
        UnsoundCase{"entry_not_a_dictionary",
                    Value(ValueDictionary{{"B1", Value(accountInfo(1, "x@example.com"))}, {"B2", Value(int64_t{7})}}),
                    Value(Value::Array{Value("B1"), Value("B2")}), {"B1"}, {"B1"}, "Skipping stored account B2"},
        UnsoundCase{"enabled_not_a_list", Value(twoAccounts()), Value(ValueDictionary{{"B1", Value(true)}}),
                    {"B1", "B2"}, {}, "Ignoring the enabled accounts of domain com.vexlo.hvx.service.beta"},
        UnsoundCase{"enabled_list_with_other_kinds", Value(twoAccounts()),
                    Value(Value::Array{Value(int64_t{1}), Value("B2"), Value(ValueDictionary())}), {"B1", "B2"},
                    {"B2"}, "Skipping an enabled account of domain com.vexlo.hvx.service.beta: a integer"},
        UnsoundCase{"enabled_id_without_account", Value(twoAccounts()), Value(Value::Array{Value("B9"), Value("B1")}),
                    {"B1", "B2"}, {"B1"}, nullptr},
        UnsoundCase{"account_type_refused",
                    Value(ValueDictionary{{"B1", Value(accountInfo(9, "x@example.com"))}, {"B2", Value(accountInfo(0, "+15550100"))}}),
                    Value(Value::Array{Value("B1"), Value("B2")}), {"B2"}, {"B2"},
                    "Failed to create account for service: beta ID: B1"},
        UnsoundCase{"keys_without_accounts", Value(), Value(Value::Array{Value("B1")}), {}, {}, nullptr}),
    [](const ::testing::TestParamInfo<UnsoundCase>& testInfo) { return std::string(testInfo.param.name); });

TEST_F(AccountRegistryLoadTest, DuplicateUniqueIDsLoadFromTheFirstServiceOnly) {
  // Alpha comes before beta in the load, so its D is the one kept. Its enabled list is empty,
  // which lets the test tell whether beta's list reaches across services.
  store(domainOf(alpha_), accountsOf({{"D", accountInfo(1, "first@example.com")}}), {});
  store(domainOf(beta_), accountsOf({{"D", accountInfo(1, "second@example.com")}, {"B1", accountInfo(0, "+15550100")}}),
        {"D", "B1"});
  accounts::HVXDAccountController& registry = loaded();

  EXPECT_EQ(uniqueIDs(registry.accounts()), (std::vector<std::string>{"D", "B1"}));
  EXPECT_EQ(registry.accountWithUniqueID("D")->service(), alpha_);
  EXPECT_EQ(registry.enabledAccounts(), (std::vector<std::string>{"B1"})) << "beta's list does not enable alpha's D";
  EXPECT_TRUE(log_->containsText("*** We already have an existing account with uniqueID D, not loading"));

  // The next save drops the duplicate from the second service.
  ASSERT_TRUE(registry._storeAccounts());
  // The save writes beta's domain from the accounts in memory. D belongs to alpha there, so of
  // beta's two stored entries B1 remains.
  EXPECT_EQ(storedAccounts(domainOf(beta_)).size(), 1u);
  EXPECT_TRUE(storedAccounts(domainOf(beta_)).contains("B1"));
  EXPECT_TRUE(storedAccounts(domainOf(alpha_)).contains("D"));
}

TEST_F(AccountRegistryLoadTest, DomainsOfUnknownServicesAreNeitherLoadedNorTouched) {
  // No service in the fixture's list uses this domain.
  const std::string gone = "com.vexlo.hvx.service.gone";
  store(gone, accountsOf({{"G1", accountInfo(1, "gone@example.com")}}), {"G1"});
  store(domainOf(beta_), accountsOf({{"B1", accountInfo(1, "b@example.com")}}), {"B1"});
  accounts::HVXDAccountController& registry = loaded();

  EXPECT_EQ(uniqueIDs(registry.accounts()), (std::vector<std::string>{"B1"}));
  ASSERT_TRUE(registry._storeAccounts());
  // A save touches the domains of known services only, so these accounts are still there should
  // the service come back.
  EXPECT_TRUE(storedAccounts(gone).contains("G1"));
}

TEST_F(AccountRegistryLoadTest, LegacyDomainMovesToTheServiceDomainBeforeItIsEmptied) {
  const std::string legacy = *alpha_->legacyPreferencesDomain();
  // Alpha's own domain holds no key at this point, which is the condition for reading the legacy
  // one.
  store(legacy, accountsOf({{"L1", accountInfo(1, "legacy@example.com")}, {"L2", accountInfo(0, "+15550101")}}), {"L1"});
  accounts::HVXDAccountController& registry = loaded();

  EXPECT_EQ(uniqueIDs(registry.accounts()), (std::vector<std::string>{"L1", "L2"}));
  EXPECT_EQ(registry.enabledAccounts(), (std::vector<std::string>{"L1"}));
  // Written before the legacy domain was emptied: no save needed to keep them.
  EXPECT_EQ(storedAccounts(domainOf(alpha_)), accountsOf({{"L1", accountInfo(1, "legacy@example.com")},
                                                          {"L2", accountInfo(0, "+15550101")}}));
  EXPECT_EQ(storedEnabled(domainOf(alpha_)), (std::vector<std::string>{"L1"}));
  // Each legacy key is gone. The accounts and the enabled list were checked in the service's
  // domain above, so the move has lost nothing.
  EXPECT_TRUE(QLCopyDomainKeyList(legacy).empty());
  EXPECT_TRUE(log_->containsText("Clearing legacy domain: com.vexlo.hvx.service.old-alpha"));
}

TEST_F(AccountRegistryLoadTest, LegacyDomainStaysWhenTheServiceDomainCannotBeWritten) {
  const std::string legacy = *alpha_->legacyPreferencesDomain();
  store(legacy, accountsOf({{"L1", accountInfo(1, "legacy@example.com")}}), {"L1"});
  // A service domain that cannot be read reads as empty and refuses writes.
  std::filesystem::create_directories(platform::RootDirectory::prefs() / (domainOf(alpha_) + ".plist"));
  // The directory created above sits where the domain's file belongs, so reading falls through to
  // the legacy domain and the copy back then fails.
  accounts::HVXDAccountController& registry = loaded();

  // The failed copy does not stop the load: the account is usable in memory.
  EXPECT_EQ(uniqueIDs(registry.accounts()), (std::vector<std::string>{"L1"}));
  // With no copy written, the legacy domain holds the only stored one; emptying it would lose the
  // account at the next start.
  EXPECT_TRUE(storedAccounts(legacy).contains("L1"));
  EXPECT_TRUE(log_->containsText("Keeping legacy domain com.vexlo.hvx.service.old-alpha"));
}

TEST_F(AccountRegistryLoadTest, ServiceDomainWithKeysHidesTheLegacyDomain) {
  const std::string legacy = *alpha_->legacyPreferencesDomain();
  store(legacy, accountsOf({{"L1", accountInfo(1, "legacy@example.com")}}), {"L1"});
  // A key that is no account still makes the service's domain count as in use.
  ASSERT_TRUE(QLSetDomainValueForKey(domainOf(alpha_), "Unrelated", Value(true)));
  accounts::HVXDAccountController& registry = loaded();

  EXPECT_TRUE(registry.accounts().empty());
  // A legacy domain that was not read is not emptied either, so L1 stays on disk although it is
  // not loaded.
  EXPECT_TRUE(storedAccounts(legacy).contains("L1"));
}

TEST_F(AccountRegistryLoadTest, ReadsFromInsideTheLoadDoNotLoadAgain) {
  store(domainOf(beta_), accountsOf({{"B1", accountInfo(1, "b@example.com")}}), {"B1"});
  std::vector<size_t> seenDuringLoad;
  // Runs when the registry asks whether a service type is supported, which happens while the load
  // is enabling B1. It reads registry_ at that moment, not when the lambda is made, so it can be
  // set before the registry exists.
  onSupportCheck = [&] { seenDuringLoad.push_back(registry_->accounts().size()); };
  loaded();

  // One entry, because B1 is the only account to enable; its value is 1, because B1 was already
  // indexed by then. A nested load would have asked for support again and added entries.
  EXPECT_EQ(seenDuringLoad, (std::vector<size_t>{1})) << "the enabling step sees the accounts loaded so far";
  size_t loads = 0;
  // The comparison adds 1 for each record that contains the text, so the sum is the number of
  // loads logged.
  for (const LogRecord& record : log_->records()) loads += record.text.find("Loaded services (count)") != std::string::npos;
  EXPECT_EQ(loads, 1u);
}

}  // namespace
}  // namespace hvx::registry_test
