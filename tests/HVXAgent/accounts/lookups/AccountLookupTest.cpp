/*
 * Checks how the registry finds accounts by unique ID, type, login, alias, service name and sender
 * ID, and how a sender is recognized as the default paired device. The first fixture puts enabled
 * and disabled accounts with equal types or logins on several services, so that a rule has near
 * misses to pass over. Its table compares the ID of the account found and also demands that a
 * lookup sends no event. The paired device tests install the registry as the shared controller,
 * because the function they call is static, and expect both an answer and its logged reason.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "tests/HVXAgent/accounts/lookups/LookupsFixture.h"

namespace hvx::lookups_test {
namespace {

// alpha: A0 phone number (enabled), A1 Vexlo ID ann (disabled), A2 Vexlo ID bob (enabled, with
// an authorization ID), A3 Local without login (enabled); beta: B0 phone number (disabled), B1
// Vexlo ID ann (enabled); gamma: G2, the ad hoc account of A2.
class AccountLookupTest : public LookupsFixture {
 public:
  using RegistryFixture::alpha_;
  using RegistryFixture::beta_;
  using RegistryFixture::registry_;

  // The order of the add() calls is the registry order that the list tests expect. A1 comes before
  // A2 with the same type on the same service, so a lookup by type has to pass over a disabled
  // account to reach A2.
  void SetUp() override {
    LookupsFixture::SetUp();
    add("A0", alpha_, 0, "+15550001");
    auto a1 = add("A1", alpha_, 1, "Ann@Example.com");
    a1->urisValue = {"mailto:ann@example.com"};
    auto a2 = add("A2", alpha_, 1, "bob@example.com");
    a2->urisValue = {"mailto:bob@example.com"};
    // The stored value includes the "D:" prefix, and the sender ID "D:12345" is compared with it
    // as a whole.
    a2->accountInfoValue.set(std::string(kHVXServiceDefaultsAuthorizationIDKey), Value("D:12345"));
    add("A3", alpha_, 2);
    add("B0", beta_, 0, "+15550009");
    auto b1 = add("B1", beta_, 1, "ann@example.com");
    b1->urisValue = {"mailto:ann@example.com"};
    g2_ = addAdHoc(a2, "G2");
    // Made but never added, so the registry has no primary account to give for it.
    orphan_ = make("G9", gamma_, 1, "nobody@example.com");
    orphan_->adHoc = true;
    // A1, B0 and G2 stay disabled; the cases that expect "none" for a right type, login or alias
    // rest on A1 and B0.
    for (const char* id : {"A0", "A2", "A3", "B1"}) registry_->_enableAccountWithUniqueID(id);
    takeEvents();
  }

  // Kept for the lookups that take an account object instead of an ID.
  std::shared_ptr<FakeAccount> g2_, orphan_;
};

// A lookup and the account it should find. A null result counts as "none", so finding nothing is
// compared like a normal answer.
struct LookupCase {
  const char* name;
  std::function<std::shared_ptr<HVXDAccount>(AccountLookupTest&)> lookup;
  const char* expected;  // unique ID, or "none"
};

// Cases print by name.
inline void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

const LookupCase kLookupCases[] = {
    {"UniqueIDExact", [](AccountLookupTest& t) { return t.registry_->accountWithUniqueID("A2"); }, "A2"},
    {"UniqueIDOtherCase", [](AccountLookupTest& t) { return t.registry_->accountWithUniqueID("a2"); }, "none"},
    {"TypeFirstEnabled", [](AccountLookupTest& t) { return t.registry_->accountOnServiceWithType(t.alpha_, 1); },
     "A2"},
    {"TypeOnlyDisabled", [](AccountLookupTest& t) { return t.registry_->accountOnServiceWithType(t.beta_, 0); },
     "none"},
    {"LoginIgnoringCase",
     [](AccountLookupTest& t) { return t.registry_->accountOnServiceWithLoginID(t.alpha_, std::string("BOB@example.com")); },
     "A2"},
    {"EmptyLoginFindsAccountWithoutLogin",
     [](AccountLookupTest& t) { return t.registry_->accountOnServiceWithLoginID(t.alpha_, std::string()); }, "A3"},
    {"AbsentLoginFindsAccountWithoutLogin",
     [](AccountLookupTest& t) { return t.registry_->accountOnServiceWithLoginID(t.alpha_, std::nullopt); }, "A3"},
    {"LoginOfDisabledAccount",
     [](AccountLookupTest& t) { return t.registry_->accountOnServiceWithLoginID(t.alpha_, std::string("ann@example.com")); },
     "none"},
    {"LoginWithoutService",
     [](AccountLookupTest& t) { return t.registry_->accountOnServiceWithLoginID(nullptr, std::string("bob@example.com")); },
     "none"},
    {"AliasExact",
     [](AccountLookupTest& t) {
       // Exactly the URI given to A2; the next case changes nothing but its case.
       return t.registry_->accountOnServiceWithAliasURI(t.alpha_, std::string("mailto:bob@example.com"));
     },
     "A2"},
    {"AliasOtherCase",
     [](AccountLookupTest& t) {
       return t.registry_->accountOnServiceWithAliasURI(t.alpha_, std::string("mailto:BOB@example.com"));
     },
     "none"},
    {"NamedAliasServiceIgnoringCase",
     [](AccountLookupTest& t) { return t.registry_->accountWithServiceNameAliasURI("ALPHA", "mailto:bob@example.com"); },
     "A2"},
    {"NamedAliasOnOtherService",
     [](AccountLookupTest& t) { return t.registry_->accountWithServiceNameAliasURI("beta", "mailto:ann@example.com"); },
     "B1"},
    {"NamedAliasOfDisabledAccount",
     [](AccountLookupTest& t) { return t.registry_->accountWithServiceNameAliasURI("alpha", "mailto:ann@example.com"); },
     "none"},
    {"NamedAliasEmptyName",
     [](AccountLookupTest& t) { return t.registry_->accountWithServiceNameAliasURI("", "mailto:bob@example.com"); },
     "none"},
    {"NamedLoginLogicallySameEmail",
     [](AccountLookupTest& t) {
       return t.registry_->accountWithServiceNameLoginID("Beta", std::string(" mailto:ANN@example.com"));
     },
     "B1"},
    {"NamedLoginOfDisabledAccount",
     [](AccountLookupTest& t) { return t.registry_->accountWithServiceNameLoginID("alpha", std::string("ann@example.com")); },
     "none"},
    {"MyIDPhoneOrLogin", [](AccountLookupTest& t) { return t.registry_->accountWithServiceNameMyID("alpha", "P:bob@example.com"); },
     "A2"},
    {"MyIDLoginOtherCase",
     [](AccountLookupTest& t) { return t.registry_->accountWithServiceNameMyID("alpha", "P:BOB@example.com"); }, "none"},
    {"MyIDPhoneNumber", [](AccountLookupTest& t) { return t.registry_->accountWithServiceNameMyID("ALPHA", "P:+15550001"); },
     "A0"},
    {"MyIDAuthorizationID", [](AccountLookupTest& t) { return t.registry_->accountWithServiceNameMyID("alpha", "D:12345"); },
     "A2"},
    {"MyIDAuthorizationIDWithoutPrefix",
     [](AccountLookupTest& t) { return t.registry_->accountWithServiceNameMyID("alpha", "D:1234"); }, "none"},
    {"MyIDOnOtherService",
     [](AccountLookupTest& t) { return t.registry_->accountWithServiceNameMyID("beta", "D:12345"); }, "none"},
    {"MyIDEmptyName", [](AccountLookupTest& t) { return t.registry_->accountWithServiceNameMyID("", "P:bob@example.com"); },
     "none"},
    {"PrimaryOfAdHoc", [](AccountLookupTest& t) { return t.registry_->primaryAccountForAdHocAccount(t.g2_); }, "A2"},
    {"PrimaryOfPrimary",
     [](AccountLookupTest& t) { return t.registry_->primaryAccountForAdHocAccount(t.registry_->accountWithUniqueID("A1")); },
     "A1"},
    {"PrimaryOfNothing", [](AccountLookupTest& t) { return t.registry_->primaryAccountForAdHocAccount(nullptr); }, "none"},
    {"PrimaryOfUnlistedAdHoc", [](AccountLookupTest& t) { return t.registry_->primaryAccountForAdHocAccount(t.orphan_); },
     "none"},
};

// Adds the parameter apart from the fixture, so that the two plain tests below can share the
// accounts.
class AccountLookupTableTest : public AccountLookupTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(AccountLookupTableTest, FindsTheAccountItsRuleNames) {
  // idOf() turns the account into its ID, so a failure prints which account was found instead of a
  // pointer.
  EXPECT_EQ(idOf(GetParam().lookup(*this)), GetParam().expected);
  EXPECT_TRUE(takeEvents().empty()) << "a lookup changes nothing";
  expectIndexesConsistent();
}

// The names come from the table and must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, AccountLookupTableTest, ::testing::ValuesIn(kLookupCases),
                         [](const ::testing::TestParamInfo<LookupCase>& testInfo) { return testInfo.param.name; });

// Unlike the lookups of a single account, these lists include disabled accounts: A1 and G2 appear
// although neither is enabled. G2 is last because it was added last.
TEST_F(AccountLookupTest, TypeListsAreInRegistryOrder) {
  EXPECT_EQ(registry_->accountUniqueIDsWithType(1), (std::vector<std::string>{"A1", "A2", "B1", "G2"}));
  EXPECT_EQ(uniqueIDs(registry_->accountsWithType(2)), (std::vector<std::string>{"A3"}));
  // No account has type 7, and the answer is an empty list.
  EXPECT_TRUE(registry_->accountsWithType(7).empty());
  EXPECT_EQ(uniqueIDs(registry_->_accountsOnServiceWithType(alpha_, 1)), (std::vector<std::string>{"A1", "A2"}));
  // A null service matches nothing; it does not mean accounts of all services.
  EXPECT_TRUE(registry_->_accountsOnServiceWithType(nullptr, 1).empty());
}

TEST_F(AccountLookupTest, SenderIDOfNeitherFormIsWarnedAbout) {
  // This is the login of the enabled A2, yet without "P:" or "D:" in front it is refused before it
  // can match.
  EXPECT_FALSE(registry_->accountWithServiceNameMyID("alpha", "bob@example.com"));
  EXPECT_TRUE(log_->containsText("Unknown myID type, has to be phoneNumber or VexloID"));
  // Separates the lines of the two lookups, so that the checks below speak for the second one.
  log_->clear();
  EXPECT_FALSE(registry_->accountWithServiceNameAliasURI("alpha", "mailto:nobody@example.com"));
  EXPECT_TRUE(log_->containsText("Found no match"));
  // A1 is the disabled account on alpha; the log tells why an account was passed over, which helps
  // when a lookup unexpectedly finds nothing.
  EXPECT_TRUE(log_->containsText(" => Account disabled"));
}

// ---- the default paired device ----

struct PairedDeviceCase {
  const char* name;
  // Either the placeholder or a sender with a "token:" or "device:" part before the slash or at
  // the end.
  const char* fromID;
  const char* accountUniqueID;
  bool expected;
  // Text that the logged reason must contain; it separates the cases that share the answer false.
  const char* line;
};

// Cases print by name.
inline void PrintTo(const PairedDeviceCase& c, std::ostream* os) { *os << c.name; }

// The placeholder is accepted even with the unknown account "nobody", so it is decided without
// needing an account. Otherwise the token or device ID is compared with the account's paired
// device, ignoring case: "abCD01" equals the bytes ab cd 01, while "abCD02" differs in the last
// byte.
const PairedDeviceCase kPairedDeviceCases[] = {
    {"PlaceholderInOtherCase", "__HVX_DEFAULT_PAIRED_DEVICE__", "nobody", true, "Found default paired ID"},
    {"TokenMatches", "token:abCD01/mailto:me@example.com", "D1", true, "This is the default paired device"},
    {"TokenDiffers", "token:abCD02/mailto:me@example.com", "D1", false, "This is not the default paired device"},
    {"DeviceIDInOtherCase", "device:DEV-uuid-1", "D1", true, "This is the default paired device"},
    {"DeviceIDDiffers", "device:dev-uuid-2", "D1", false, "This is not the default paired device"},
    {"NeitherTokenNorDevice", "mailto:me@example.com", "D1", false, "Did not find fromToken or FromDeviceUniqueID in "},
    {"UnknownAccount", "device:dev-uuid-1", "nobody", false, "Did not find an account with that ID"},
    {"AccountWithoutPairedDevice", "device:dev-uuid-1", "D2", false,
     "Did not find a default paired device on this account "},
};

class PairedDeviceTest : public LookupsFixture, public ::testing::WithParamInterface<PairedDeviceCase> {
 protected:
  void SetUp() override {
    LookupsFixture::SetUp();
    // The static function under test has no registry argument and has to reach this one through
    // the installed instance.
    Instances::installForTesting<::HVXDAccountController>(registry_);
    auto d1 = add("D1", alpha_, 1, "me@example.com");
    ValueDictionary paired;
    // Stored as raw bytes, whereas the sender ID carries the token as hexadecimal text.
    paired.set(std::string(HVXDevicePropertyPushToken), Value(Data{0xab, 0xcd, 0x01}));
    paired.set(std::string(HVXDevicePropertyIdentifierOverride), Value("dev-UUID-1"));
    d1->defaultPairedDependentRegistrationValue = paired;
    // Has the same login as D1 but no paired device, so it leads to the reason for a missing
    // device and not to the one for an unknown account.
    add("D2", beta_, 1, "me@example.com");
  }
};

TEST_P(PairedDeviceTest, TellsTheDefaultPairedDeviceWithAReason) {
  const PairedDeviceCase& c = GetParam();
  // The last argument labels the session log lines; it is the "session-7" looked for below.
  EXPECT_EQ(accounts::HVXDAccountController::_isDefaultPairedDeviceFromIDAccountUniqueIDServiceName(
                c.fromID, c.accountUniqueID, "session-7"),
            c.expected);
  // The reason must reach two logs, and separate flags show which one lacks it.
  bool daemonLog = false;
  bool sessionLog = false;
  for (const LogRecord& record : log_->records()) {
    if (record.category == "HVXDAccountController" && record.text.find(c.line) != std::string::npos) daemonLog = true;
    // In the session log the reason follows the session label and the class name, so the complete
    // prefix is part of the match.
    if (record.category == "SessionLog" &&
        record.text.find(std::string("[session-7] HVXDAccountController: ") + c.line) != std::string::npos) {
      sessionLog = true;
    }
  }
  EXPECT_TRUE(daemonLog) << c.line;
  EXPECT_TRUE(sessionLog) << c.line;
}

// Case names double as test names here too, so a failure names the reason that was expected.
INSTANTIATE_TEST_SUITE_P(Cases, PairedDeviceTest, ::testing::ValuesIn(kPairedDeviceCases),
                         [](const ::testing::TestParamInfo<PairedDeviceCase>& testInfo) { return testInfo.param.name; });

}  // namespace
}  // namespace hvx::lookups_test
