// The record's upkeep: the rebuild decision, the registration check and its overrides, vetted
// aliases, caller ID and ad hoc names.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/foundation/HVXProtocolVersion.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/TrustedOverrides.h"
#include "tests/HVXAgent/lifecycle/LifecycleFixture.h"

namespace lifecycle_test {
namespace {

using hvx::lifecycle::RegistrationInfoMaintenance;

// Runs the side's own upkeep code against the recorders. Requests it makes show up in `later` as
// text and are not carried out, so an account may still hold an alias after its removal was
// recorded.
class RecordUpkeepTest : public LifecycleFixture {
 protected:
  RegistrationInfoMaintenance& upkeep() { return side->recordUpkeep(); }

  // A Vexlo ID account whose type-1 record carries every version of today and the key pair's
  // signature: nothing makes the check force a registration.
  std::shared_ptr<Account> currentAccount() {
    // Status 8 and, by default, record type 1. Tests start from this state and spoil one part of
    // it, so a forced registration can be traced to that part.
    auto account = accountWithRecord(8);
    const auto record = account->registration();
    record->setEmail("someone@example.com");
    record->setServiceType(account->serviceType());
    record->setHVXVersion(Value(HVXIDProtocolVersionNumber()));
    record->setIdentityVersion(Value(HVXIdentityVersionNumber()));
    record->setApplicationVersion(Value(HVXQalmoProtocolVersionNumber()));
    // Taken from the installed key manager, so it matches what the check compares with. A fixed
    // text here would break if the stub's signature changed.
    record->setKeyPairSignature(keys->signature);
    return account;
  }

  // True for exactly one registration. Asking twice fails a test that expects one, but also reads
  // as false where none is expected.
  bool registered() const { return std::count(later->begin(), later->end(), "_registerAccount") == 1; }

  // Reads both shapes of stored list: plain strings, as in the vetted aliases, and dictionaries
  // with an alias entry, as in the aliases. A missing key or a value that is no array gives an
  // empty result.
  std::vector<std::string> stored(const Account& account, std::string_view key) {
    std::vector<std::string> out;
    // Kept in a local because `value` points into it and must stay valid through the loop.
    const ValueDictionary info = account.accountInfo();
    const Value* value = info.find(key);
    if (!value || !value->arrayValue()) return out;
    for (const Value& item : *value->arrayValue()) {
      if (const std::string* text = item.stringValue()) out.push_back(*text);
      if (auto alias = item.get<std::string>(kHVXServiceDefaultsAliasKey)) out.push_back(*alias);
    }
    return out;
  }
};

// With NO the decision is only read: the record object, its type and status stay.
TEST_F(RecordUpkeepTest, RebuildDecisionWithNoNeverChangesTheRecord) {
  struct Case {
    const char* name;
    int64_t accountType;
    bool withRecord;
    int64_t recordType;
    const char* recordEmail;
    bool needed;
  };
  // In the row without a record, the record's type and e-mail are not used. The last row shows
  // that e-mails are compared without regard to letter case and that a missing push token alone is
  // no reason to rebuild.
  const Case cases[] = {
      {"Local account", 2, true, 1, "someone@example.com", false},
      {"no record", 1, false, 1, "", true},
      {"record of the wrong type", 1, true, 0, "someone@example.com", true},
      {"another e-mail", 1, true, 1, "other@example.com", true},
      {"same e-mail in other case, no push token yet", 1, true, 1, "SomeOne@Example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row adds an account named "A" again, so the one before has to go.
    registry_->list.clear();
    bookkeeping->calls.clear();
    auto account = add("A", record_test::kMessaging, c.accountType, "someone@example.com");
    ASSERT_TRUE(account);
    std::shared_ptr<HVXVexloRegistration> record;
    if (c.withRecord) {
      record = HVXVexloRegistration::init();
      record->setRegistrationType(c.recordType);
      record->setRegistrationStatus(8);
      record->setEmail(std::string(c.recordEmail));
      record->setServiceType(account->serviceType());
      account->setRegistration(record);
    }
    EXPECT_EQ(upkeep().rebuildRegistrationInfo(account, false), c.needed);
    // Compares pointers, so swapping in an equal record would fail too. Without a record both
    // sides are null, which shows that none was created.
    EXPECT_EQ(account->registration(), record);
    if (record) {
      EXPECT_EQ(record->registrationType(), c.recordType);
      EXPECT_EQ(record->registrationStatus(), 8);
    }
    // The text after << is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(bookkeeping->calls.empty()) << bookkeeping->calls.front();
  }
}

// The ad hoc account names "A" as its primary, so that account has to exist first. The answer is
// no with either value of the flag, even though the ad hoc account was given no record here.
TEST_F(RecordUpkeepTest, RebuildDecisionOfAnAdHocAccountIsNo) {
  auto primary = currentAccount();
  auto adHoc = addAdHoc("B", record_test::kMessagingAdHoc, 1, "someone@example.com", "A");
  ASSERT_TRUE(adHoc);
  EXPECT_FALSE(upkeep().rebuildRegistrationInfo(adHoc, false));
  EXPECT_FALSE(upkeep().rebuildRegistrationInfo(adHoc, true));
}

// The first rule that applies forces the registration (and the next handles query); a record
// of today's versions and signature is left alone.
TEST_F(RecordUpkeepTest, CheckRulesForceARegistrationByTheFirstThatApplies) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Each one changes a
    // record that would otherwise pass the check.
    void (*spoil)(HVXVexloRegistration&);
    bool forced;
    // Only the signature rows expect this: a certificate is dropped when the key pair's signature
    // is missing or different, and kept when just a version is out of date.
    bool certCleared;
  };
  // The "new install" row lacks both the application and protocol versions, while later rows
  // remove one at a time, so each absence is also tested alone.
  const Case cases[] = {
      {"current", [](HVXVexloRegistration&) {}, false, false},
      {"new install", [](HVXVexloRegistration& r) { r.setApplicationVersion(std::nullopt), r.setHVXVersion(std::nullopt); }, true, false},
      {"no protocol version", [](HVXVexloRegistration& r) { r.setHVXVersion(std::nullopt); }, true, false},
      {"old protocol version", [](HVXVexloRegistration& r) { r.setHVXVersion(Value(int64_t{-7})); }, true, false},
      {"old identity version", [](HVXVexloRegistration& r) { r.setIdentityVersion(Value(int64_t{-7})); }, true, false},
      {"no application version", [](HVXVexloRegistration& r) { r.setApplicationVersion(std::nullopt); }, true, false},
      {"old application version", [](HVXVexloRegistration& r) { r.setApplicationVersion(Value(int64_t{-7})); }, true, false},
      {"no signature", [](HVXVexloRegistration& r) { r.setKeyPairSignature(std::nullopt); }, true, true},
      {"another signature", [](HVXVexloRegistration& r) { r.setKeyPairSignature(std::string("old")); }, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry_->list.clear();
    later->clear();
    auto account = currentAccount();
    // currentAccount() sets no certificate. Without this line the record would look cleared in
    // each row, including those that expect it to be kept.
    account->registration()->setRegistrationCert(hvx::Data{1});
    c.spoil(*account->registration());
    upkeep().checkRegistration(account);
    EXPECT_EQ(registered(), c.forced);
    // The flag follows the forced registration exactly: set in the rows that force one and unset
    // in the row that is current.
    EXPECT_EQ(account->registrationFields().flags.shouldRequeryHandles, c.forced);
    EXPECT_EQ(!account->registration()->registrationCert(), c.certCleared);
  }
}

// "ForceSMSRegistration" strips what the record registered with, forces, and reads NO after;
// "ForceRegistration" forces alone.
TEST_F(RecordUpkeepTest, OverridesForceOnceAndAreCleared) {
  const char* domain = RegistrationInfoMaintenance::kOverridesDomain;
  for (const char* override : {RegistrationInfoMaintenance::kForceSMSRegistrationKey,
                               RegistrationInfoMaintenance::kForceRegistrationKey}) {
    SCOPED_TRACE(override);
    // Selects the expected result below: the SMS key strips the certificate and URIs, the other
    // key leaves both in place.
    const bool sms = std::string(override) == RegistrationInfoMaintenance::kForceSMSRegistrationKey;
    registry_->list.clear();
    later->clear();
    auto account = currentAccount();
    const auto record = account->registration();
    record->setRegistrationCert(hvx::Data{1});
    record->setUris(std::vector<std::string>{"mailto:someone@example.com"});
    // The record is current, so nothing but this override can cause the registration that follows.
    QLSetDomainBoolForKey(domain, override, true);
    upkeep().checkRegistration(account);
    EXPECT_TRUE(registered());
    // Checked by reading the preference back, as an override left on would force a registration at
    // each later check.
    EXPECT_FALSE(hvx::trustedDomainBoolForKey(domain, override));
    EXPECT_EQ(!record->registrationCert(), sms);
    EXPECT_EQ(!record->uris(), sms);
    // Emptied so that registered() judges the second check alone. Otherwise the first check's
    // entry would still count.
    later->clear();
    upkeep().checkRegistration(account);
    EXPECT_FALSE(registered()) << "acted on once";
  }
}

TEST_F(RecordUpkeepTest, VettedAliasesApplyOnAnyChangeOfOrderAndNoneRemovesAllButTheSentinel) {
  auto account = accountWithRecord(8, 1,
                                   {{k(kHVXServiceDefaultsAliasesKey),
                                     Value(Value::Array{record_test::aliasEntry("old@example.com"),
                                                        record_test::aliasEntry(std::string(kHVXServiceDefaultsSentinelAlias))})}});
  // Given out of order on purpose: the calls should follow this order, the stored list the sorted
  // one.
  const std::vector<std::string> vetted = {"b@example.com", "a@example.com"};
  upkeep().updateVettedAliasesEmailInfoAddToCurrentHandlesIfNeeded(account, vetted, std::nullopt, true);
  // The old alias is not among the vetted ones and is removed, then b and a get their status in
  // the order given. The sentinel isn't vetted either, yet no removal is asked for it.
  EXPECT_EQ(*later, (std::vector<std::string>{"_removeAliases old@example.com", "_setValidationStatus b@example.com 3 -1",
                                              "_setValidationStatus a@example.com 3 -1"}));
  EXPECT_EQ(stored(*account, kHVXServiceDefaultsVettedAliasesKey),
            (std::vector<std::string>{"a@example.com", "b@example.com"}));

  // The stored list is the sorted one: the same handles in the order given are a change again.
  later->clear();
  // Stored is {a, b} and given is {b, a}. The comparison is by position, so this counts as a
  // change and the same three calls come again.
  upkeep().updateVettedAliasesEmailInfoAddToCurrentHandlesIfNeeded(account, vetted, std::nullopt, true);
  EXPECT_EQ(later->size(), 3u);
  later->clear();
  // Now the order equals the stored one, so there is no change and no call.
  upkeep().updateVettedAliasesEmailInfoAddToCurrentHandlesIfNeeded(
      account, std::vector<std::string>{"a@example.com", "b@example.com"}, std::nullopt, true);
  EXPECT_TRUE(later->empty()) << later->front();

  // No list at all is not the same as an unchanged one: the remaining alias is removed, the
  // sentinel is spared, and the stored key disappears instead of becoming an empty list.
  upkeep().updateVettedAliasesEmailInfoAddToCurrentHandlesIfNeeded(account, std::nullopt, std::nullopt, true);
  EXPECT_EQ(*later, (std::vector<std::string>{"_removeAliases old@example.com"}));
  EXPECT_FALSE(account->accountInfo().find(kHVXServiceDefaultsVettedAliasesKey));
}

// Runs once with the number already among the aliases and once with a foreign alias in its place.
// Login, display name and vetted alias end up as the number both times; only the removal of the
// other alias differs.
TEST_F(RecordUpkeepTest, CallerIDKeepsAValidatedNumberAndReplacesOtherAliasesByANewOne) {
  const std::string number = "+15555550100";
  for (const bool validated : {true, false}) {
    SCOPED_TRACE(validated ? "validated" : "new number");
    registry_->list.clear();
    later->clear();
    const std::string alias = validated ? number : std::string("other@example.com");
    auto account = accountWithRecord(8, 0, {{k(kHVXServiceDefaultsAliasesKey), Value(Value::Array{record_test::aliasEntry(alias)})}});
    // The source of the caller ID. accountWithRecord() gives the account an e-mail address as its
    // login, so the login seen below must come from this number.
    account->registration()->setPhoneNumber(number);
    upkeep().updatePhoneNumberCallerID(account);
    EXPECT_EQ(account->loginID(), number);
    EXPECT_EQ(Value(account->accountInfo()).get<std::string>(kHVXServiceDefaultsDisplayNameKey), number);
    // The number becomes the one vetted alias (validated): the others go, the number stays.
    EXPECT_EQ(account->vettedAliases(), std::vector<std::string>{number});
    // Looks for the complete text of a call anywhere in the list, so the order of the calls is not
    // checked here.
    const auto calledWith = [&](const std::string& call) {
      return std::find(later->begin(), later->end(), call) != later->end();
    };
    EXPECT_EQ(calledWith("_removeAliases other@example.com"), !validated);
    EXPECT_TRUE(calledWith("_setValidationStatus " + number + " 3 -1"));
    EXPECT_FALSE(calledWith("_addAliases " + number)) << "a vetted number counts as validated already";
    // Where the number was already an alias, the stored list must still hold it exactly once. The
    // other round is judged by its recorded calls alone.
    if (validated) {
      EXPECT_EQ(stored(*account, kHVXServiceDefaultsAliasesKey), std::vector<std::string>{number});
    }
  }
}

// The record has no phone number, while the account starts with a login and a display name. Both
// must be removed, not left at their old values, and no alias operation may be asked for.
TEST_F(RecordUpkeepTest, CallerIDWithoutANumberRemovesLoginAndDisplayName) {
  auto account = accountWithRecord(8, 0, {{k(kHVXServiceDefaultsDisplayNameKey), Value("shown")}});
  upkeep().updatePhoneNumberCallerID(account);
  EXPECT_EQ(account->loginID(), std::nullopt);
  EXPECT_FALSE(account->accountInfo().find(kHVXServiceDefaultsDisplayNameKey));
  EXPECT_TRUE(later->empty());
}

TEST_F(RecordUpkeepTest, AdHocNamesFollowTypeTopicPairingAndLocalSetup) {
  using namespace record_test;
  struct Case {
    const char* service;
    bool localSetup;
    int64_t accountType;
    std::vector<std::string> names;
  };
  // The names depend on the service first. For kMultiplex, no local setup gives none, and with
  // local setup, account type 2 gets kVelith on top of the names that types 0 and 1 get.
  const Case cases[] = {
      {kMessaging, false, 1, {kMessagingAdHoc}},
      {kMultiplex, false, 1, {}},
      {kMultiplex, true, 1, {kGlimmerkey, kPairedOnly}},
      {kMultiplex, true, 0, {kGlimmerkey, kPairedOnly}},
      {kMultiplex, true, 2, {kGlimmerkey, kVelith, kPairedOnly}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + std::to_string(c.accountType) + (c.localSetup ? " local" : ""));
    registry_->list.clear();
    // Set in each round before the names are refreshed, as the registry is shared and would
    // otherwise keep the value of the row before.
    registry_->localSetup = c.localSetup;
    auto account = add("A", c.service, c.accountType, "someone@example.com");
    ASSERT_TRUE(account);
    // The names are written to the record, so the account needs one. A bare record also shows that
    // they come from the account and the registry, not from the record's earlier contents.
    account->setRegistration(HVXVexloRegistration::init());
    upkeep().refreshAdHocServiceNames(account);
    // A record with no list counts as one with an empty list, so the row that expects no names
    // accepts either.
    std::vector<std::string> names = account->registration()->adHocServiceNames().value_or(std::vector<std::string>{});
    std::vector<std::string> expected = c.names;
    // Both sides are sorted because the order of the names doesn't matter here. A duplicate or an
    // extra name still fails the comparison.
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
  }
}

}  // namespace
}  // namespace lifecycle_test
