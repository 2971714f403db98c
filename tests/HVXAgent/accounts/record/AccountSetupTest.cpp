/*
 * Checks two things an account does by itself: mending its stored aliases and failure details when
 * it is loaded, and turning the errors of a finished peer query into one follow-up. Stored
 * dictionaries or accounts added through the fixture go in. Results are read back from the
 * account, a preference flag, the registry's save count, the registration side's call log and the
 * posted notifications. That state outlasts a single table row, so the table-driven tests reset
 * what they compare for each row.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/AccountClockWarning.h"
#include "HVXAgent/encryption/api/HVXPeerIDManager.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/delivery/PXMessageDeliveryError.h"
#include "platform/error/HVXError.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/usernotifications/QLUserNotificationCenter.h"
#include "tests/HVXAgent/accounts/record/AccountFixture.h"

namespace record_test {
namespace {

class AccountSetupTest : public AccountFixture {
 protected:
  // The clock warning's time limit and the repair flag are not members of the fixture, so both are
  // cleared here; otherwise a value left by an earlier test in the same process would decide the
  // outcome of the next one.
  void SetUp() override {
    AccountFixture::SetUp();
    hvx::accounts::resetClockWarningForTesting();
    QLSetAppBoolForKey("ReRegisterForAliasRepair", false);
    notifications_ = std::make_shared<QLUserNotificationCenter>();
    // The test keeps the same object it installs, so notifications posted through the instance can
    // be counted afterwards.
    hvx::Instances::installForTesting<QLUserNotificationCenter>(notifications_);
  }

  // Returns the alias names in stored order. A missing key or a value that is not an array gives
  // an empty list, and an entry without a name becomes "?", so a malformed entry fails the
  // comparison instead of vanishing from it.
  std::vector<std::string> storedAliases(const Account& account) {
    std::vector<std::string> found;
    // Held in a local because `stored` points into it.
    const ValueDictionary info = account.accountInfo();
    const Value* stored = info.find(kHVXServiceDefaultsAliasesKey);
    for (const Value& entry : stored && stored->arrayValue() ? *stored->arrayValue() : Value::Array{}) {
      found.push_back(entry.get<std::string>(kHVXServiceDefaultsAliasKey).value_or("?"));
    }
    return found;
  }

  // An account of the messaging service as stored: a Vexlo ID (or `type`) with these aliases
  // and registration status.
  std::shared_ptr<Account> loadStored(Value::Array aliases, int64_t status, int64_t type = 1,
                                      const std::string& serviceID = kMessaging) {
    ValueDictionary stored{{k(kHVXServiceDefaultsAccountTypeKey), Value(type)},
                           {k(kHVXServiceDefaultsLoginAsKey), Value("someone@example.com")},
                           {k(kHVXServiceDefaultsRegistrationInfoKey), registrationInfo(status)}};
    // With no aliases the key is left out altogether, so the "no aliases" row loads an account
    // that has no alias entry at all, not one with an empty array.
    if (!aliases.empty()) stored.set(k(kHVXServiceDefaultsAliasesKey), Value(std::move(aliases)));
    return load(stored, serviceID);
  }

  // Builds one peer's error in the dictionary form that peerQueryCompleted takes. The defaults
  // give an error the account acts on if its code is listed; a test changes the domain or drops
  // the identity to see the same code ignored.
  Value peerError(int64_t code, std::string domain = std::string(PXErrorDomain), bool withIdentity = true) {
    ValueDictionary userInfo;
    if (withIdentity) userInfo.set(HVXPeerIDManagerFromIdentityUserInfoKey, Value(hvx::Data{1, 2}));
    return HVXError(std::move(domain), code, userInfo).dictionaryRepresentation();
  }

  std::shared_ptr<QLUserNotificationCenter> notifications_;
};

// The sentinel is added only when SMS identification, the messaging service and status 5 come
// together, and the flag is raised in just the rows where it is added. Dropping aliases leaves the
// flag alone: of the entries with 1, -1 and 2, only the one with 2 survives, and the flag stays
// false.
TEST_F(AccountSetupTest, AliasRepairDecisions) {
  struct Case {
    const char* name;
    bool smsDevice;
    int64_t type;
    const char* serviceID;
    int64_t status;
    Value::Array aliases;
    std::vector<std::string> expected;
    bool repairFlag;
  };
  // The "sentinel present" row spells the alias out instead of using this constant, so it fails if
  // the constant's text changes: the load would then add a second, different sentinel.
  const std::string sentinel = std::string(kHVXServiceDefaultsSentinelAlias);
  const Case cases[] = {
      {"registered messaging account gains the sentinel", true, 1, kMessaging, 5, {aliasEntry("a@example.com")},
       {"a@example.com", sentinel}, true},
      {"no aliases: exactly the sentinel", true, 1, kMessaging, 5, {}, {sentinel}, true},
      {"not registered: no sentinel", true, 1, kMessaging, 1, {aliasEntry("a@example.com")}, {"a@example.com"}, false},
      {"no SMS identification: no sentinel", false, 1, kMessaging, 5, {aliasEntry("a@example.com")}, {"a@example.com"},
       false},
      {"another service: no sentinel", true, 1, kMultiplex, 5, {aliasEntry("a@example.com")}, {"a@example.com"}, false},
      {"sentinel present: nothing written", true, 1, kMessaging, 5,
       {aliasEntry("a@example.com"), aliasEntry("__HVX_SENTINEL_ALIAS__")}, {"a@example.com", "__HVX_SENTINEL_ALIAS__"},
       false},
      {"unvalidated and failed aliases go", false, 1, kMessaging, 5,
       {aliasEntry("a@example.com", 1), aliasEntry("b@example.com", -1), aliasEntry("c@example.com", 2)},
       {"c@example.com"}, false},
      {"formatted alias goes", false, 0, kMessaging, 5, {aliasEntry("+1 (555) 010-9999", 2), aliasEntry("+15550100000")},
       {"+15550100000"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The device has to be set before the load, because the repair decision is made while the
    // account is loaded.
    setDevice(c.smsDevice, std::nullopt);
    // The first two rows leave the flag true, which would fail the later rows that expect false.
    QLSetAppBoolForKey("ReRegisterForAliasRepair", false);
    auto account = loadStored(c.aliases, c.status, c.type, c.serviceID);
    ASSERT_TRUE(account);
    EXPECT_EQ(storedAliases(*account), c.expected);
    EXPECT_EQ(QLGetAppBoolForKey("ReRegisterForAliasRepair"), c.repairFlag);
  }
}

// Status 1 keeps the sentinel out and the one alias is acceptable, so the load has nothing to mend
// and must neither emit an event nor ask for a save.
TEST_F(AccountSetupTest, IntactAccountWritesNothing) {
  auto account = loadStored({aliasEntry("a@example.com")}, 1);
  ASSERT_TRUE(account);
  EXPECT_TRUE(daemon_->events().empty());
  EXPECT_EQ(registry_->saves, 0);
}

// Only status -1 and code 2 are stored. The account reports the 2 as the reason and derives 17
// from it as the error, while the status stays -1.
TEST_F(AccountSetupTest, StoredFailureReasonGainsItsInternalError) {
  ValueDictionary stored{{k(kHVXServiceDefaultsAccountTypeKey), Value(int64_t{1})},
                         {k(kHVXServiceDefaultsRegistrationInfoKey),
                          Value(ValueDictionary{{k(kHVXServiceDefaultsRegistrationInfoStatusKey), Value(int64_t{-1})},
                                                {k(kHVXServiceDefaultsRegistrationInfoErrorCodeKey), Value(int64_t{2})}})}};
  auto account = load(stored, kMessaging);
  ASSERT_TRUE(account);
  EXPECT_EQ(account->registrationError(), 17);
  EXPECT_EQ(account->registrationErrorReason(), 2);
  EXPECT_EQ(account->registrationStatus(), -1);
}

// Codes 5000, 5032 and 5033 lead to a re-identify, 5006 and 5034 to a reregister. The first row
// has two peers failing with different codes and still expects a single call.
TEST_F(AccountSetupTest, PeerQueryErrorsDecideOneAction) {
  struct Case {
    const char* name;
    std::vector<Value> errors;
    bool deviceRegistered;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"unauthenticated and bad signature: one re-identify", {peerError(5000), peerError(5032)}, true, {"reIdentify A"}},
      {"bad push token", {peerError(5006)}, true, {"reregister A"}},
      {"requires new registration", {peerError(5034)}, true, {"reregister A"}},
      {"requires new signature", {peerError(5033)}, true, {"reIdentify A"}},
      {"other domain ignored", {peerError(5000, "OtherDomain")}, true, {}},
      {"no sender identity ignored", {peerError(5000, std::string(PXErrorDomain), false)}, true, {}},
      {"before device registration ignored", {peerError(5000)}, false, {}},
      {"unlisted code ignored", {peerError(5001)}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    side_->calls.clear();
    side_->deviceRegistered = c.deviceRegistered;
    auto account = add("A", kMessaging, 1, "someone@example.com");
    auto record = HVXVexloRegistration::init();
    // The account takes a query as its own by the URIs of its registration, so without this record
    // the first completion below would be ignored too.
    record->setUris(std::vector<std::string>{"mailto:someone@example.com"});
    account->setRegistration(record);
    ValueDictionary errors;
    int n = 0;
    // Each error needs its own peer key, since a repeated key would replace the earlier error. The
    // first row gives peer0 code 5000 and peer1 code 5032.
    for (const Value& error : c.errors) errors.set("mailto:peer" + std::to_string(n++) + "@example.com", error);
    const std::string queryService = account->service()->queryService().value_or("");
    account->peerQueryCompleted("mailto:someone@example.com", queryService, Value(errors));
    account->peerQueryCompleted("mailto:other@example.com", queryService, Value(errors));  // not its own
    EXPECT_EQ(side_->calls, c.calls);
    // Each row adds a new account under the ID "A", and a lookup by ID returns the first match, so
    // the old one must go.
    registry_->list.clear();
  }
}

// The query completes on the ad hoc account, but the registration is set on the primary "P", and
// "P" is also the one that must be reregistered.
TEST_F(AccountSetupTest, AdHocAccountMakesItsPrimaryReregister) {
  side_->deviceRegistered = true;
  auto primary = add("P", kMessaging, 1, "someone@example.com");
  auto adHoc = addAdHoc("H", kMessagingAdHoc, 1, "someone@example.com", "P");
  ASSERT_TRUE(adHoc);
  auto record = HVXVexloRegistration::init();
  record->setUris(std::vector<std::string>{"mailto:someone@example.com"});
  primary->setRegistration(record);
  adHoc->peerQueryCompleted("mailto:someone@example.com", adHoc->service()->queryService().value_or(""),
                            Value(ValueDictionary{{"mailto:x@example.com", peerError(5006)}}));
  EXPECT_EQ(side_->calls, std::vector<std::string>{"reregister P"});
}

// Warnings are tried at 0, 3599 and 3601 seconds; the first and the last are shown.
TEST_F(AccountSetupTest, ClockWarningAtMostOncePerHour) {
  side_->deviceRegistered = true;
  auto account = add("A", kMessaging, 1, "someone@example.com");
  auto record = HVXVexloRegistration::init();
  record->setUris(std::vector<std::string>{"mailto:someone@example.com"});
  account->setRegistration(record);
  const Value errors(ValueDictionary{{"mailto:x@example.com", peerError(5087)}});
  const std::string queryService = account->service()->queryService().value_or("");
  auto warn = [&] { account->peerQueryCompleted("mailto:someone@example.com", queryService, errors); };
  warn();
  engine_.advance(3599.0);
  warn();
  // Has to be an ASSERT: front() below is undefined on an empty list.
  ASSERT_EQ(notifications_->addedNotifications().size(), 1u);
  const auto shown = notifications_->addedNotifications().front();
  EXPECT_EQ(shown->identifier(), "ServerAlerts");
  EXPECT_EQ(shown->title(), "Qalmo Failed");
  EXPECT_EQ(shown->alternateButton(), std::optional<std::string>("Settings"));
  // Now 3601 seconds after the first warning but only 2 after the suppressed one, so this also
  // proves that a suppressed attempt does not restart the hour.
  engine_.advance(2.0);
  warn();
  EXPECT_EQ(notifications_->addedNotifications().size(), 2u);
  EXPECT_TRUE(side_->calls.empty());
}

}  // namespace
}  // namespace record_test
