/*
 * Tests the account record from creation to removal: which inputs the factories refuse, how stored
 * data is repaired on loading, what the accessors derive from accountInfo, and how accounts find
 * one another. Most tests are tables whose rows run through one loop, with SCOPED_TRACE naming the
 * row that failed. Relations between accounts are resolved through the fake registry, so the
 * accounts involved must be added there first. Changes are judged by their side effects too:
 * events in the recording daemon, the registry's save count and the calls noted by the
 * registration side.
 */
#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "HVXAgent/accounts/inert/InertAccountRegistrationSide.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "tests/HVXAgent/accounts/record/AccountFixture.h"

namespace record_test {
namespace {

// The account registry injects exactly this factory for its stored accounts.
using StoredAccountFactory = std::shared_ptr<::HVXDAccount> (*)(const ValueDictionary&,
                                                                const std::shared_ptr<HVXDService>&,
                                                                const std::string&);
// Fails at compile time if the factory's signature drifts. Even an added parameter with a default
// value would break it, because a function pointer's type does not carry defaults.
static_assert(std::is_same_v<decltype(&Account::initWithDictionaryServiceUniqueID), StoredAccountFactory>);

// Adds helpers that reduce accounts and their info to plain strings, which compare easily and
// print readably when a test fails.
class AccountRecordTest : public AccountFixture {
 protected:
  static std::vector<std::string> storedAliases(const ValueDictionary& info) {
    std::vector<std::string> aliases;
    const Value* value = info.find(kHVXServiceDefaultsAliasesKey);
    if (!value || !value->arrayValue()) return aliases;
    for (const Value& entry : *value->arrayValue()) {
      aliases.push_back(entry.get<std::string>(kHVXServiceDefaultsAliasKey).value_or("<none>"));
    }
    return aliases;
  }

  // Drops order and duplicates, so a test that cares about either needs a further check, such as
  // the size check on accountAndAdHocAccounts.
  static std::set<std::string> ids(const std::vector<std::shared_ptr<HVXDAccount>>& accounts) {
    std::set<std::string> found;
    for (const auto& account : accounts) found.insert(account->uniqueID());
    return found;
  }

  // The handle and the certificate bytes are fixed, so a test can recognise them when they are
  // read back through another account.
  static std::shared_ptr<HVXVexloRegistration> recordWith(std::vector<std::string> uris) {
    auto record = HVXVexloRegistration::init();
    record->setUris(std::move(uris));
    record->setKSHandle("handle@example.com");
    record->setRegistrationCert(hvx::Data{0xce, 0x27});
    return record;
  }
};

// A missing type is accepted and reads as 0, while a present type outside 0 to 2 is refused; the
// unique ID and the service are both required.
TEST_F(AccountRecordTest, StoredAccountIsRefusedWithoutUniqueIDOrServiceOrWithAnUnknownType) {
  struct Case {
    const char* what;
    std::optional<Value> type;
    const char* uniqueID;
    bool withService;
    bool created;
    // Checked only for rows that create an account; the refused rows carry 0 as a filler.
    int64_t accountType;
  };
  const Case cases[] = {
      {"phone number", Value(0), "A", true, true, 0},
      {"Vexlo ID", Value(1), "A", true, true, 1},
      {"Local", Value(2), "A", true, true, 2},
      {"type 3", Value(3), "A", true, false, 0},
      {"type -1", Value(-1), "A", true, false, 0},
      {"no type reads as a phone-number account", std::nullopt, "A", true, true, 0},
      {"empty unique ID", Value(1), "", true, false, 0},
      {"no service", Value(1), "A", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ValueDictionary stored;
    if (c.type) stored.set(k(kHVXServiceDefaultsAccountTypeKey), *c.type);
    // Calls the factory directly instead of load, which looks its service up by identifier and so
    // has no way to pass a null one.
    auto account = Account::initWithDictionaryServiceUniqueID(stored, c.withService ? service(kMessaging) : nullptr,
                                                              c.uniqueID);
    ASSERT_EQ(account != nullptr, c.created);
    if (account) {
      EXPECT_EQ(account->accountType(), c.accountType);
    }
  }
  // The log is not cleared between rows, so these checks cover the whole loop.
  EXPECT_TRUE(log_->containsText("Tried to create an account with unknown account type 3"));
  EXPECT_TRUE(log_->containsText("Tried to create an account with an empty service"));
}

// Two kinds of alias are dropped on loading. The device's own number goes when it is the sole
// alias of a type 1 account on a device with SMS identification; beside an e-mail address it
// stays. Directory IDs, such as "D:123456" or "d:123456", go unless the service registers with its
// KS handle. The surviving aliases keep their order.
TEST_F(AccountRecordTest, LoadFiltersTheStoredAliases) {
  const std::string number = "+15550109999";
  struct Case {
    const char* what;
    bool smsDevice;
    int64_t type;
    const char* serviceID;
    std::vector<std::string> stored;
    std::vector<std::string> kept;  // empty: no aliases key
  };
  const Case cases[] = {
      {"Vexlo ID whose only alias is the device's number, SMS device", true, 1, kMessaging, {number}, {}},
      {"the same without SMS identification", false, 1, kMessaging, {number}, {number}},
      {"the number beside an e-mail address", true, 1, kMessaging, {number, "a@example.com"}, {number, "a@example.com"}},
      {"a phone-number account keeps its number", true, 0, kMessaging, {number}, {number}},
      {"another number is no reason", true, 1, kMessaging, {"+15550100000"}, {"+15550100000"}},
      {"directory ID dropped", false, 1, kMessaging, {"D:123456", "a@example.com"}, {"a@example.com"}},
      {"directory ID alone leaves no key", false, 1, kMessaging, {"d:123456"}, {}},
      {"directory ID kept where the KS handle registers", false, 1, kKSHandle, {"D:123456"}, {"D:123456"}},
      {"bare digits are not a directory ID", false, 1, kMessaging, {"5550109999"}, {"5550109999"}},
      {"order kept", false, 1, kMessaging, {"b@example.com", "a@example.com"}, {"b@example.com", "a@example.com"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The facts must be in place before load, because the filter compares the aliases with the
    // device's number while the account is being set up.
    setDevice(c.smsDevice, number);
    Value::Array entries;
    for (const auto& alias : c.stored) entries.push_back(aliasEntry(alias));
    ValueDictionary stored{{k(kHVXServiceDefaultsAccountTypeKey), Value(c.type)},
                           {k(kHVXServiceDefaultsAliasesKey), Value(entries)}};
    auto account = load(stored, c.serviceID);
    ASSERT_TRUE(account);
    EXPECT_EQ(storedAliases(account->accountInfo()), c.kept);
    // When filtering leaves nothing, the key itself must be gone. storedAliases could not tell
    // that from an empty array.
    EXPECT_EQ(account->accountInfo().contains(kHVXServiceDefaultsAliasesKey), !c.kept.empty());
  }
}

// The push topic is overwritten from the service, so a stored "old.topic" becomes the messaging
// topic, while the login keeps the letter case it was stored with.
TEST_F(AccountRecordTest, LoadRefreshesThePushTopicDropsTheLegacyTokenAndKeepsTheRest) {
  ValueDictionary stored{{k(kHVXServiceDefaultsAccountTypeKey), Value(1)},
                         {k(kHVXServiceDefaultsPushTopicKey), Value("old.topic")},
                         {"AuthToken", Value("secret")},
                         {k(kHVXServiceDefaultsLoginAsKey), Value("Someone@Example.com")},
                         {k(kHVXServiceDefaultsAliasesKey),
                          Value(Value::Array{Value(ValueDictionary{{k(kHVXServiceDefaultsAliasStatusKey), Value(3)}})})}};
  auto account = load(stored, kMessaging);
  ASSERT_TRUE(account);
  ValueDictionary info = account->accountInfo();
  EXPECT_EQ(info.find(kHVXServiceDefaultsPushTopicKey)->as<std::string>(), kMessaging);
  EXPECT_FALSE(info.contains("AuthToken"));
  EXPECT_EQ(account->loginID(), "Someone@Example.com");
  // A validated entry without alias passes the set-up's repair and stays.
  EXPECT_EQ(storedAliases(info), std::vector<std::string>{"<none>"});
  // Repairs made during loading are silent: no client is told and the registry is not asked to
  // save.
  EXPECT_TRUE(daemon_->events().empty());
  EXPECT_EQ(registry_->saves, 0);
}

// Both creation factories are run through one table. The warning text is compared as well as the
// null result, so a row cannot pass by being refused for the wrong reason.
TEST_F(AccountRecordTest, CreationFromALoginChecksItsArguments) {
  // The ad hoc rows name this account as their primary; without it in the registry they would be
  // refused as having an unknown primary.
  add("P", kMessaging, 1, "someone@example.com");
  struct Case {
    const char* what;
    const char* uniqueID;
    int64_t type;
    const char* serviceID;  // null: no service
    bool adHoc;
    std::optional<std::string> primary;
    const char* warning;  // null: created
  };
  const Case cases[] = {
      {"primary account", "N", 1, kMessaging, false, std::nullopt, nullptr},
      {"empty unique ID", "", 1, kMessaging, false, std::nullopt, "Tried to create an account with an empty uniqueID"},
      {"unknown type", "N", 5, kMessaging, false, std::nullopt, "unknown account type 5"},
      {"no service", "N", 1, nullptr, false, std::nullopt, "Tried to create an account with an empty service"},
      {"primary on an ad hoc service", "N", 1, kMessagingAdHoc, false, std::nullopt,
       "Tried to create a primary account using an ad hoc service"},
      {"ad hoc account", "N", 1, kMessagingAdHoc, true, "P", nullptr},
      {"ad hoc account on a primary service", "N", 1, kCalling, true, "P", nullptr},
      {"ad hoc account without primary", "N", 1, kMessagingAdHoc, true, "", "with no primary account"},
      {"ad hoc account with an unknown primary", "N", 1, kMessagingAdHoc, true, "gone", "with unknown primary account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each row, otherwise a warning from an earlier row could satisfy the check.
    log_->clear();
    auto svc = c.serviceID ? service(c.serviceID) : nullptr;
    // An empty primary ID and an ID that is not in the registry are distinct refusals with
    // distinct warnings.
    auto account = c.adHoc ? Account::initAdHocAccountWithLoginIDServiceUniqueIDAccountTypeAccountConfigPrimaryAccount(
                                 "someone@example.com", svc, c.uniqueID, c.type, std::nullopt, c.primary)
                           : Account::initWithLoginIDServiceUniqueIDAccountTypeAccountConfig(
                                 "someone@example.com", svc, c.uniqueID, c.type, std::nullopt);
    // A row expects either an account or a warning, so the two must disagree about being null.
    EXPECT_EQ(account == nullptr, c.warning != nullptr);
    if (c.warning) {
      EXPECT_TRUE(log_->containsText(c.warning));
    }
    if (account) {
      // Being ad hoc follows from the factory used, not from the service: the row on the calling
      // service, which has no ad hoc type, still yields an ad hoc account.
      EXPECT_EQ(account->isAdHocAccount(), c.adHoc);
    }
  }
}

// The config is merged in, but identity fields win over it: the service name "overridden" is
// replaced by the service's own identifier, while the authorization ID "D:42" is kept and read
// back through ksID.
TEST_F(AccountRecordTest, CreationFromALoginStoresItsIdentity) {
  auto primary = add("P", kMessaging, 1, "Someone@Example.com",
                     {{k(kHVXServiceDefaultsAuthorizationIDKey), Value("D:42")},
                      {k(kHVXServiceDefaultsServiceNameKey), Value("overridden")}});
  ValueDictionary info = primary->accountInfo();
  EXPECT_EQ(info.find(kHVXServiceDefaultsLoginAsKey)->as<std::string>(), "Someone@Example.com");  // as given
  EXPECT_EQ(info.find(kHVXServiceDefaultsServiceNameKey)->as<std::string>(), kMessaging);
  EXPECT_EQ(info.find(kHVXServiceDefaultsPushTopicKey)->as<std::string>(), kMessaging);
  EXPECT_EQ(info.find(kHVXServiceDefaultsAccountTypeKey)->as<int64_t>(), 1);
  EXPECT_EQ(primary->ksID(), "D:42");
  EXPECT_FALSE(primary->isAdHocAccount());
  // A primary account names its own service here; the ad hoc account below names that of its
  // primary.
  EXPECT_EQ(primary->primaryServiceName(), kMessaging);

  // An empty login is treated as no login, so no key is written for it.
  auto local = add("L", kMessaging, 2, "");
  EXPECT_FALSE(local->accountInfo().contains(kHVXServiceDefaultsLoginAsKey));

  auto adHoc = addAdHoc("H", kMessagingAdHoc, 1, "Someone@Example.com", "P");
  EXPECT_TRUE(adHoc->isAdHocAccount());
  EXPECT_EQ(adHoc->primaryServiceName(), kMessaging);
  EXPECT_EQ(adHoc->primaryAccountUniqueID(), "P");
  // Finds the very object that was added to the registry, not a copy.
  EXPECT_EQ(adHoc->primaryAccount(), primary);
  EXPECT_EQ(adHoc->serviceType(), "Qalmo");  // from the primary service
}

// Missing or wrongly typed info falls back to status 0 and to -1 for both errors. Numbers may be
// stored as reals, and a non-zero count such as 3 reads as true for the ever-registered flag, but
// a string such as "YES" does not read as a flag.
TEST_F(AccountRecordTest, AccessorsReadAccountInfoWithTheirDefaults) {
  struct Case {
    const char* what;
    ValueDictionary info;
    // Mind the crossing: registrationError comes from the internal error code and
    // registrationErrorReason from the plain error code, so a stored error code of 2 with an
    // internal code of 17 gives error 17 and reason 2.
    int64_t status, error, reason;
    bool everRegistered, userDisabled;
  };
  const std::string reg = k(kHVXServiceDefaultsRegistrationInfoKey);
  const Case cases[] = {
      {"nothing stored", {}, 0, -1, -1, false, false},
      {"empty registration info", {{reg, Value(ValueDictionary{})}}, 0, -1, -1, false, false},
      {"registration info of another kind", {{reg, Value("5")}}, 0, -1, -1, false, false},
      {"registered",
       {{reg, Value(ValueDictionary{{k(kHVXServiceDefaultsRegistrationInfoStatusKey), Value(5)},
                                    {k(kHVXServiceDefaultsRegistrationInfoErrorCodeKey), Value(2)},
                                    {k(kHVXServiceDefaultsRegistrationInfoInternalErrorCodeKey), Value(17)}})},
        {k(kHVXServiceDefaultsHasEverRegistered), Value(true)}},
       5, 17, 2, true, false},
      {"failed, numbers as reals",
       {{reg, Value(ValueDictionary{{k(kHVXServiceDefaultsRegistrationInfoStatusKey), Value(-1.0)}})},
        {k(kHVXServiceDefaultsHasEverRegistered), Value(0)},
        {k(kHVXServiceDefaultsUserDisabled), Value(true)}},
       -1, -1, -1, false, true},
      {"ever registered as a count", {{k(kHVXServiceDefaultsHasEverRegistered), Value(3)}}, 0, -1, -1, true, false},
      {"user disabled as a string is no flag", {{k(kHVXServiceDefaultsUserDisabled), Value("YES")}}, 0, -1, -1, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ValueDictionary stored = c.info;
    // The type is added to each row because loading without one would make the account type 0.
    stored.set(k(kHVXServiceDefaultsAccountTypeKey), Value(1));
    auto account = load(stored, kMessaging);
    ASSERT_TRUE(account);
    EXPECT_EQ(account->registrationStatus(), c.status);
    // Status 5 is the one value that counts as registered; 0 and -1 do not.
    EXPECT_EQ(account->isRegistered(), c.status == 5);
    EXPECT_EQ(account->registrationError(), c.error);
    EXPECT_EQ(account->registrationErrorReason(), c.reason);
    EXPECT_EQ(account->hasEverRegistered(), c.everRegistered);
    EXPECT_EQ(account->isUserDisabled(), c.userDisabled);
  }
}

// The set-up info is put together on request from the stored info, the unique ID and the live
// service, so a stale stored service name does not get through to whoever reads it.
TEST_F(AccountRecordTest, AccountSetupInfoAddsTheUniqueIDAndTheServiceIdentifier) {
  ValueDictionary stored{{k(kHVXServiceDefaultsAccountTypeKey), Value(1)},
                         {k(kHVXServiceDefaultsServiceNameKey), Value("stale")}};
  auto account = load(stored, kMessaging, "U-1");
  ValueDictionary setup = account->accountSetupInfo();
  EXPECT_EQ(setup.find(kHVXServiceDefaultsUniqueIDKey)->as<std::string>(), "U-1");
  EXPECT_EQ(setup.find(kHVXServiceDefaultsServiceNameKey)->as<std::string>(), kMessaging);
  EXPECT_FALSE(account->accountInfo().contains(kHVXServiceDefaultsUniqueIDKey));  // never stored
}

// Three conditions decide which ad hoc accounts belong to a primary: the ad hoc service's type,
// the pairing state, and a matching account type and login. The login is compared without letter
// case, and none of the ad hoc accounts is marked enabled, so enabling plays no part.
TEST_F(AccountRecordTest, AdHocAccountsFollowTypeLoginAndPairingState) {
  auto vexlo = add("V", kMultiplex, 1, "Someone@Example.com");
  auto phone = add("T", kMultiplex, 0, "+15550109999");
  auto local = add("L", kMultiplex, 2, std::nullopt);
  // Ad hoc accounts of each kind on each ad hoc service of multiplex.
  for (const char* svc : {kGlimmerkey, kVelith, kPairedOnly}) {
    // Keeps the part after the last dot: "com.vexlo.private.ferrix.velith" gives "velith", and so
    // unique IDs such as "velith-local".
    std::string name(svc);
    name = name.substr(name.rfind('.') + 1);
    addAdHoc(name + "-vexlo", svc, 1, "someone@example.COM", "V");
    // Names V as its primary but has another login, and is absent from each expected set: the
    // primary ID alone does not make an account match.
    addAdHoc(name + "-other", svc, 1, "other@example.com", "V");
    addAdHoc(name + "-phone", svc, 0, "+15550109999", "T");
    addAdHoc(name + "-local", svc, 2, std::nullopt, "L");
  }
  struct Case {
    const char* what;
    std::shared_ptr<Account> account;
    bool localSetup;
    std::set<std::string> adHoc;
  };
  // Of the type 2 services, a Local account gets both whether paired or not; the other two kinds
  // get glimmerkey, and that only when paired. The paired-only service needs pairing for all three
  // kinds.
  const Case cases[] = {
      {"Vexlo ID, not paired: no type-2 service, no paired-only one", vexlo, false, {}},
      {"Vexlo ID, paired: glimmerkey and the paired-only service", vexlo, true, {"glimmerkey-vexlo", "pairedonly-vexlo"}},
      {"phone number, paired", phone, true, {"glimmerkey-phone", "pairedonly-phone"}},
      {"Local, not paired: both type-2 services", local, false, {"glimmerkey-local", "velith-local"}},
      {"Local, paired", local, true, {"glimmerkey-local", "velith-local", "pairedonly-local"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The pairing state is read on each call, so flipping it here changes the answer for accounts
    // made earlier.
    registry_->localSetup = c.localSetup;
    EXPECT_EQ(ids(c.account->adHocAccounts()), c.adHoc);
    auto all = c.account->accountAndAdHocAccounts();
    ASSERT_FALSE(all.empty());
    // The account itself comes first, followed by its ad hoc accounts; a paired Local account thus
    // yields four in all.
    EXPECT_EQ(all.front(), c.account);
    EXPECT_EQ(all.size(), c.adHoc.size() + 1);
  }
  EXPECT_TRUE(add("M", kMessaging, 1, "x@example.com")->adHocAccounts().empty());
  EXPECT_TRUE(add("K", kKSHandle, 1, "x@example.com")->adHocAccounts().empty());  // no ad hoc services
}

// Linked accounts sit on a linked service and share type and login, with the login compared
// without letter case. The super account is found by service, type and being enabled, and its
// login is not compared.
TEST_F(AccountRecordTest, LinkedAndSuperAccounts) {
  auto messaging = add("M", kMessaging, 1, "Someone@Example.com");
  auto calling = add("C", kCalling, 1, "someone@example.com");
  // These two are near misses for M: C2 differs in login and C3 in type, so neither may appear
  // among its linked accounts.
  add("C2", kCalling, 1, "other@example.com");
  add("C3", kCalling, 0, "someone@example.com");
  auto noLogin = add("N1", kMessaging, 1, std::nullopt);
  add("N2", kCalling, 1, "");
  EXPECT_EQ(ids(messaging->linkedAccounts()), (std::set<std::string>{"C"}));
  EXPECT_EQ(ids(calling->linkedAccounts()), (std::set<std::string>{"M"}));
  EXPECT_EQ(ids(noLogin->linkedAccounts()), (std::set<std::string>{"N2"}));  // a missing login counts as empty

  auto sub = add("S", kSubService, 1, "someone@example.com");
  EXPECT_EQ(sub->superAccount(), nullptr);  // no account on the super service
  add("SUP0", kMultiplex, 0, "+15550109999");
  // The right service and type, but not enabled, which is enough to rule it out.
  add("SUP1", kMultiplex, 1, "whoever@example.com", {}, false);
  EXPECT_EQ(sub->superAccount(), nullptr);  // of another type, or not enabled
  auto superAccount = add("SUP", kMultiplex, 1, "whoever@example.com");
  EXPECT_EQ(sub->superAccount(), superAccount);
  // Messaging declares no super service, and multiplex below declares no linked ones.
  EXPECT_EQ(messaging->superAccount(), nullptr);
  EXPECT_TRUE(superAccount->linkedAccounts().empty());
}

// An ad hoc account holds no registration of its own here; URIs, handle and certificate are read
// through the primary each time, not copied when the account is created.
TEST_F(AccountRecordTest, AdHocAccountUsesItsPrimaryRecordUntilThePrimaryIsGone) {
  auto primary = add("P", kMessaging, 1, "someone@example.com");
  primary->setRegistration(recordWith({"mailto:someone@example.com", "tel:+15550109999"}));
  auto adHoc = addAdHoc("H", kMessagingAdHoc, 1, "someone@example.com", "P");
  EXPECT_EQ(adHoc->registration(), nullptr);
  EXPECT_EQ(adHoc->primaryRegistration(), primary->registration());
  EXPECT_EQ(adHoc->uris(), (std::vector<std::string>{"mailto:someone@example.com", "tel:+15550109999"}));
  // Alias strings are the URIs without their scheme: "tel:+15550109999" becomes "+15550109999".
  // hasAliasURI, by contrast, wants the full URI, so the bare number does not match.
  EXPECT_EQ(adHoc->aliasStrings(), (std::vector<std::string>{"someone@example.com", "+15550109999"}));
  EXPECT_EQ(adHoc->ksHandle(), "handle@example.com");
  EXPECT_TRUE(adHoc->hasAliasURI("tel:+15550109999"));
  EXPECT_FALSE(adHoc->hasAliasURI("+15550109999"));
  EXPECT_FALSE(adHoc->hasAliasURI(std::nullopt));
  // The certificate is the record's single one, so the URI asked for makes no difference.
  EXPECT_EQ(adHoc->_certForFromURI("anything"), Value(hvx::Data{0xce, 0x27}));

  // The local pointer still keeps the primary alive; the ad hoc account loses it because the
  // lookup goes through the registry. Every derived value must then turn empty rather than fail.
  registry_->remove("P");
  EXPECT_EQ(adHoc->primaryAccount(), nullptr);
  EXPECT_EQ(adHoc->primaryRegistration(), nullptr);
  EXPECT_TRUE(adHoc->uris().empty());
  EXPECT_EQ(adHoc->ksHandle(), std::nullopt);
  EXPECT_EQ(adHoc->_certForFromURI("anything"), std::nullopt);
  EXPECT_FALSE(adHoc->hasAliasURI("tel:+15550109999"));
}

// Covers a Local account with no record, with a record that has no URI list, and with one that has
// a URI: "device:ABC" gives "ABC".
TEST_F(AccountRecordTest, LocalAccountHasAliasStringsOnlyFromItsOwnRecord) {
  auto local = add("L", kMessaging, 2, std::nullopt);
  EXPECT_TRUE(local->aliasStrings().empty());
  local->setRegistration(recordWith({}));
  // Replaces the empty list with no list at all, a separate state that must also give no aliases.
  // The change is made on the record the account already holds, so the account has to read it
  // afresh.
  local->registration()->setUris(std::nullopt);
  EXPECT_TRUE(local->aliasStrings().empty());
  local->registration()->setUris(std::vector<std::string>{"device:ABC"});
  EXPECT_EQ(local->aliasStrings(), std::vector<std::string>{"ABC"});
}

// Being enabled is needed for each type. Beyond that a Local account needs nothing more, a
// phone-number account needs status 5, and a Vexlo ID account needs status 5 and at least one
// alias other than the sentinel.
TEST_F(AccountRecordTest, UsableForSending) {
  const std::string sentinel(kHVXServiceDefaultsSentinelAlias);
  struct Case {
    const char* what;
    int64_t type;
    bool enabled;
    int64_t status;
    std::vector<std::string> aliases;
    bool usable;
  };
  const Case cases[] = {
      {"disabled Local", 2, false, 5, {}, false},
      {"enabled Local, unregistered", 2, true, 0, {}, true},
      {"phone number registered", 0, true, 5, {}, true},
      {"phone number registering", 0, true, 4, {}, false},
      {"Vexlo ID unregistered", 1, true, 1, {"a@example.com"}, false},
      {"Vexlo ID without aliases", 1, true, 5, {}, false},
      {"Vexlo ID with only the sentinel", 1, true, 5, {sentinel}, false},
      {"Vexlo ID with the sentinel in capitals", 1, true, 5, {"__HVX_SENTINEL_ALIAS__"}, false},
      {"Vexlo ID with the sentinel and an e-mail address", 1, true, 5, {sentinel, "a@example.com"}, true},
      {"Vexlo ID with one e-mail address", 1, true, 5, {"a@example.com"}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Value::Array entries;
    for (const auto& alias : c.aliases) entries.push_back(aliasEntry(alias));
    ValueDictionary config{{k(kHVXServiceDefaultsRegistrationInfoKey), registrationInfo(c.status)}};
    // Without aliases the key is left out, so those rows test a missing list and not an empty one.
    if (!entries.empty()) config.set(k(kHVXServiceDefaultsAliasesKey), Value(entries));
    // Each row gets its own unique ID, U0, U1 and so on, because the registry and its enabled set
    // persist through the loop.
    auto account = add("U" + std::to_string(n++), kMessaging, c.type, "login", config, c.enabled);
    EXPECT_EQ(account->isUsableForSending(), c.usable);
  }
}

// Entries with an empty or missing alias are skipped, and the status plays no part: an entry with
// status 1 and one with no status are both returned.
TEST_F(AccountRecordTest, AliasesAreTheStoredEntriesWithPhoneNumbersCanonical) {
  Value::Array entries{aliasEntry("a@example.com"), aliasEntry("+1 (555) 010-9999", 1), aliasEntry(""),
                       Value(ValueDictionary{}), aliasEntry("b@example.com", std::nullopt)};
  auto account = add("A", kMessaging, 1, "a@example.com");
  // Written after the set-up, whose repair would drop the unvalidated and formatted entries.
  account->setObjectForKey(Value(entries), k(kHVXServiceDefaultsAliasesKey));
  // "+1 (555) 010-9999" comes back as "+15550109999"; e-mail addresses are returned as stored, in
  // the stored order.
  EXPECT_EQ(account->aliases(), (std::vector<std::string>{"a@example.com", "+15550109999", "b@example.com"}));
}

// A new name must match a stored alias exactly and must differ from the current name by more than
// letter case; anything else is ignored without an event.
TEST_F(AccountRecordTest, DisplayNameChangesOnlyToAnotherAlias) {
  Value::Array entries{aliasEntry("a@example.com"), aliasEntry("b@example.com")};
  auto account = add("A", kMessaging, 1, "a@example.com",
                     {{k(kHVXServiceDefaultsAliasesKey), Value(entries)},
                      {k(kHVXServiceDefaultsDisplayNameKey), Value("a@example.com")}});
  struct Case {
    const char* what;
    std::optional<std::string> requested;
    std::string after;
    bool event;
  };
  const Case cases[] = {
      {"none", std::nullopt, "a@example.com", false},
      {"empty", "", "a@example.com", false},
      {"letter case only", "A@Example.com", "a@example.com", false},
      {"not an alias", "c@example.com", "a@example.com", false},
      {"an alias in other letters", "B@example.com", "a@example.com", false},
      {"another alias", "b@example.com", "b@example.com", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the events of earlier rows, so the count below belongs to this request.
    daemon_->clear();
    account->setDisplayName(c.requested);
    EXPECT_EQ(account->displayName(), c.after);
    EXPECT_EQ(eventsNamed("account:displayNameChanged:").size(), c.event ? 1u : 0u);
  }
}

// Clearing counts as a change just once: the first call saves and sends one event, and a repeat
// finds no key and does neither.
TEST_F(AccountRecordTest, ClearDisplayNameRemovesTheKeyAndTellsTheClients) {
  auto account = add("A", kMessaging, 1, "a@example.com", {{k(kHVXServiceDefaultsDisplayNameKey), Value("a@x.com")}});
  account->clearDisplayName();
  EXPECT_FALSE(account->accountInfo().contains(kHVXServiceDefaultsDisplayNameKey));
  auto events = eventsNamed("account:displayNameChanged:");
  ASSERT_EQ(events.size(), 1u);
  // The key is gone from the info, but clients are sent an empty string in place of a missing
  // value.
  EXPECT_EQ(events[0].value, Value(""));
  EXPECT_EQ(registry_->saves, 1);

  daemon_->clear();
  account->clearDisplayName();  // nothing left to clear
  EXPECT_TRUE(daemon_->events().empty());
  EXPECT_EQ(registry_->saves, 1);
}

// A login that differs in letter case alone is ignored, and the stored spelling stays. A real
// change is stored in lower case and starts a registration, but sends no event and asks for no
// save.
TEST_F(AccountRecordTest, LoginChangeIsStoredLowerCasedAndRegistersWithoutTellingAnyone) {
  auto account = add("A", kMessaging, 1, "Someone@Example.com");
  account->setLoginID("SOMEONE@example.com");
  EXPECT_EQ(account->loginID(), "Someone@Example.com");
  EXPECT_TRUE(side_->calls.empty());

  account->setLoginID("New@Example.com");
  EXPECT_EQ(account->loginID(), "new@example.com");
  EXPECT_EQ(side_->calls, std::vector<std::string>{"registerAccount A"});
  EXPECT_TRUE(daemon_->events().empty());
  EXPECT_EQ(registry_->saves, 0);

  // The next write carries it to the clients.
  account->writeAccountDefaults({{k(kHVXServiceDefaultsUserDisabled), Value(true)}});
  // Moves the test engine's clock on, so that a notification posted with a delay has run before
  // the events are counted.
  engine_.advance(2.0);
  auto info = eventsNamed("account:accountInfoChanged:");
  ASSERT_EQ(info.size(), 1u);
  // The write named only the user-disabled key, yet the event carries the login too, which shows
  // that clients receive the account's info and not just the written keys.
  EXPECT_EQ(info[0].value.get<std::string>(kHVXServiceDefaultsLoginAsKey), "new@example.com");
}

// This setter bypasses the save and notify path, so a caller that wants clients to hear of the
// change must go through writeAccountDefaults instead. A call without a value or without a key is
// refused and logged.
TEST_F(AccountRecordTest, SetObjectForKeyWritesDirectlyAndRefusesMissingParts) {
  auto account = add("A", kMessaging, 1, "a@example.com");
  account->setObjectForKey(Value("x"), std::string("Custom"));
  EXPECT_EQ(account->accountInfo().find("Custom")->as<std::string>(), "x");
  account->setObjectForKey(std::nullopt, std::string("Other"));
  account->setObjectForKey(Value("y"), std::nullopt);
  EXPECT_FALSE(account->accountInfo().contains("Other"));
  EXPECT_TRUE(log_->containsText("Missing object"));
  EXPECT_TRUE(daemon_->events().empty());
  EXPECT_EQ(registry_->saves, 0);
}

// The account forwards these calls and leaves the work to the side, which notes each one as the
// operation name and the unique ID, in call order.
TEST_F(AccountRecordTest, RegistrationOperationsGoToTheRegistrationSide) {
  auto account = add("A", kMessaging, 1, "a@example.com");
  account->activateRegistration();
  account->registerAccount();
  // The flag does not appear in the recorded call, so this test shows that the call arrives but
  // not what was passed.
  account->_updateHandles(true);
  account->deactivateRegistration();
  EXPECT_EQ(side_->calls, (std::vector<std::string>{"activateRegistration A", "registerAccount A", "updateHandles A",
                                                    "deactivateRegistration A"}));
  account->workingFlags().pendingAuthenticate = true;
  account->setPendingDependantCheck(true);
  // Clears the working flags and the pending dependant check together; both are set just before so
  // that the reset has something to undo.
  account->_resetVariables();
  EXPECT_FALSE(account->workingFlags().pendingAuthenticate);
  EXPECT_FALSE(account->pendingDependantCheck());
}

// The side's prepared answer must reach the completion block unchanged.
TEST_F(AccountRecordTest, PushActionsGoToTheRegistrationSideAndTheCheckAnswers) {
  auto account = add("A", kMessaging, 1, "a@example.com");
  side_->validateAnswer.status = 0;
  side_->validateAnswer.origin = 2;
  std::optional<int64_t> origin;
  account->reIdentify();
  account->reregister();
  // The block captures a local by reference, which is sound here because the recording side
  // answers during the call; the engine is not advanced before origin is read.
  account->validateCredentialsWithDeliveryCompletionBlock(
      [&](const hvx::accounts::ValidateCredentialsAnswer& answer) { origin = answer.origin; });
  EXPECT_EQ(side_->calls, (std::vector<std::string>{"reIdentify A", "reregister A", "validateCredentials A"}));
  EXPECT_EQ(origin, 2);
}

// Until the registration side is built, a credential check is never sent: its caller still hears,
// once, that no answer came, whether the side is the inert stand-in or missing altogether.
TEST_F(AccountRecordTest, ACheckWithNoSideToSendItIsAnsweredOnceWithNothing) {
  auto account = add("A", kMessaging, 1, "a@example.com");
  // Both set-ups use the same account, made once before the loop, so the account must look the
  // side up at the time of the call and not keep the one it first met.
  for (const bool inert : {true, false}) {
    SCOPED_TRACE(inert ? "inert side" : "no side");
    if (inert) {
      hvx::Instances::installForTesting<hvx::accounts::AccountRegistrationSide>(
          std::make_shared<hvx::accounts::InertAccountRegistrationSide>());
    } else {
      // Installing null empties the slot that SetUp had filled with the recording side.
      hvx::Instances::installForTesting<hvx::accounts::AccountRegistrationSide>(nullptr);
    }
    int answers = 0;
    // Starts at -1 so that a std::nullopt afterwards can come only from the answer; a variable
    // that started empty would pass without any callback.
    std::optional<int64_t> status = -1;
    account->validateCredentialsWithDeliveryCompletionBlock([&](const hvx::accounts::ValidateCredentialsAnswer& a) {
      ++answers;
      status = a.status;
    });
    // Counted anew in each round: 0 would leave the caller waiting, and 2 would run its completion
    // twice.
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(status, std::nullopt);
  }
}

// The side is handed the account itself, as a pointer that keeps it alive after the registry
// let it go (a registration completion may still run for a removed account).
TEST_F(AccountRecordTest, TheRegistrationSideMayKeepTheAccountPastItsRemoval) {
  // Watches the account's lifetime without extending it.
  std::weak_ptr<::HVXDAccount> weak;
  {
    // The inner scope ends the test's own strong reference, leaving the registry and the side as
    // the holders the test knows of.
    auto account = add("A", kMessaging, 1, "a@example.com");
    account->registerAccount();
    // Compares addresses, so a copy of the account handed to the side would fail.
    EXPECT_EQ(side_->kept.get(), account.get());
    weak = account;
  }
  registry_->remove("A");
  // With the registry's reference gone, the side's pointer is what keeps the account alive; the
  // assertion is fatal because the next line uses that pointer.
  ASSERT_FALSE(weak.expired());
  EXPECT_EQ(side_->kept->uniqueID(), "A");
  side_->kept.reset();
  // Once the side lets go the account must be destroyed, which also shows that nothing else, such
  // as a reference cycle, holds on to it.
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace record_test
