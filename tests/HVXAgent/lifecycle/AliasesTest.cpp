// The account's aliases: the request form, the status setter's rules, adding (the sentinel with
// and without SMS, the own number, stored duplicates, candidates), removing (one re-registration
// for several registered aliases, inactive accounts), validating (the guard, the list, the
// device's state, the trust window) and unlinking (the login, phone numbers as stored, the first
// lock).
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/lifecycle/AliasAndIdentityOperations.h"
#include "tests/HVXAgent/lifecycle/AliasesFixture.h"

namespace lifecycle_test {
namespace {

using hvx::lifecycle::aliasRequestForm;
using record_test::aliasEntry;
using Strings = std::vector<std::string>;

// A std::string copy of the constant, so that rows can build expected entries by concatenation,
// such as kSentinel + " 3".
const std::string kSentinel(kHVXServiceDefaultsSentinelAlias);
// The wall clock for the trust-window test. Query dates are set relative to it, so the outcome
// does not depend on when the test runs.
constexpr double kNow = 800000000.0;

class AliasesTest : public AliasesFixture {};

// Trimming and lower-casing apply to every input, while punctuation is stripped only from what
// reads as a phone number: "Not A Number" keeps its spaces. No country code is supplied, so "
// 555.010.9999 " becomes "5550109999" without a plus. Input of nothing but whitespace gives the
// empty string.
TEST_F(AliasesTest, RequestFormTrimsLowerCasesAndCanonicalisesPhoneNumbers) {
  struct Case {
    const char* given;
    std::string form;
  };
  const Case cases[] = {
      {"  Someone@Example.COM\t", "someone@example.com"},
      {"+1 (555) 010-9999", "+15550109999"},
      {" 555.010.9999 ", "5550109999"},
      {"__HVX_Sentinel_Alias__", kSentinel},
      {"Not A Number", "not a number"},
      {" \n ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(aliasRequestForm(c.given), c.form) << c.given;
}

TEST_F(AliasesTest, SetterRules) {
  struct Case {
    const char* name;
    Value::Array stored;
    // In the rows, status -1 is a failed validation and 3 a validated alias. An error of -1 means
    // there is no code, so a failure with it is stored without an error entry.
    int64_t status;
    int64_t error;
    std::string alias;
    bool add;
    bool force;
    Strings after;
  };
  // Already carries error code 4. Its row passes 4 again together with status 3, so the code's
  // absence afterwards comes from the status and not from a missing argument.
  Value withError(ValueDictionary{{k(kHVXServiceDefaultsAliasKey), Value("a@example.com")},
                                  {k(kHVXServiceDefaultsAliasStatusKey), Value(-1)},
                                  {k(kHVXServiceDefaultsAliasValidationErrorCodeKey), Value(4)}});
  // The entries() helper would show this one as "?", so its absence from the expected list proves
  // that the write dropped it.
  Value withoutAlias(ValueDictionary{{k(kHVXServiceDefaultsAliasStatusKey), Value(3)}});
  // Appending a missing alias needs either force, with any status, or the add flag together with
  // status 3; add with status 2 leaves the list alone. The sentinel row passes status -1 and error
  // 4 yet ends as 3 without a code, and keeps its upper-case spelling, so the sentinel is
  // recognised whatever its case.
  const Case cases[] = {
      {"failure without a code stores none", {aliasEntry("a@example.com", 1)}, -1, -1, "a@example.com", false, false,
       {"a@example.com -1"}},
      {"failure with a code stores it", {aliasEntry("a@example.com", 1)}, -1, 5, "a@example.com", false, false,
       {"a@example.com -1 error 5"}},
      {"validated drops an earlier code", {withError}, 3, 4, "a@example.com", false, false, {"a@example.com 3"}},
      {"a code without a failure is not kept", {aliasEntry("a@example.com", 1)}, 1, 7, "a@example.com", false, false,
       {"a@example.com 1"}},
      {"status 2 for a missing alias without force writes nothing", {aliasEntry("a@example.com", 1)}, 2, -1,
       "b@example.com", true, false, {"a@example.com 1"}},
      {"validated and missing is appended when asked", {aliasEntry("a@example.com", 1)}, 3, -1, "b@example.com", true,
       false, {"a@example.com 1", "b@example.com 3"}},
      {"validated and missing is not appended otherwise", {aliasEntry("a@example.com", 1)}, 3, -1, "b@example.com",
       false, false, {"a@example.com 1"}},
      {"forced adds any status", {}, 0, -1, "b@example.com", false, true, {"b@example.com 0"}},
      {"matching is exact", {aliasEntry("a@example.com", 1)}, 2, -1, "A@example.com", false, false, {"a@example.com 1"}},
      {"the sentinel is always validated", {aliasEntry("__HVX_SENTINEL_ALIAS__", 0)}, -1, 4, "__HVX_SENTINEL_ALIAS__",
       false, false, {"__HVX_SENTINEL_ALIAS__ 3"}},
      {"an empty alias does nothing", {aliasEntry("a@example.com", 1)}, 3, -1, "", true, true, {"a@example.com 1"}},
      {"entries without an alias go with the write", {withoutAlias, aliasEntry("a@example.com", 1)}, 2, -1,
       "a@example.com", false, false, {"a@example.com 2"}},
  };
  for (const Case& c : cases) {
    auto account = accountWith(c.stored);
    ops()._setValidationStatusErrorForAliasInfoAddToCurrentHandlesIfNeededForceAdd(account, c.status, c.error, c.alias,
                                                                                  std::nullopt, c.add, c.force);
    EXPECT_EQ(entries(*account), c.after) << c.name;
    // Each row builds an account of its own, so the finished one leaves the registry before the
    // next is created.
    registry_->remove(account->uniqueID());
  }
}

// The second call passes no alert info, and the alert of the first must survive it: an absent
// value means unchanged, not cleared. The alert is looked up at the top level of the account info,
// not inside the alias entry.
TEST_F(AliasesTest, SetterKeepsTheLatestAlertInfo) {
  auto account = accountWith({aliasEntry("a@example.com", 1)});
  const Value alert(ValueDictionary{{"title", Value("Check your mail")}});
  ops()._setValidationStatusErrorForAliasInfoAddToCurrentHandlesIfNeededForceAdd(account, 2, -1, "a@example.com", alert,
                                                                                false, false);
  ops()._setValidationStatusErrorForAliasInfoAddToCurrentHandlesIfNeededForceAdd(account, 3, -1, "a@example.com",
                                                                                std::nullopt, false, false);
  // Held in a local because find returns a pointer into this dictionary, which must outlive the
  // checks below.
  const ValueDictionary info = account->accountInfo();
  const Value* stored = info.find(kHVXServiceDefaultsAliasValidationAlertInfoKey);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, alert);
}

TEST_F(AliasesTest, AddingMapsDropsAndMarksVettedAliases) {
  struct Case {
    const char* name;
    bool sms;
    Value::Array stored;
    Strings vetted;
    Strings requested;
    Strings after;
    Strings candidates;
  };
  const Case cases[] = {
      {"the sentinel without SMS", false, {}, {}, {kSentinel}, {}, {}},
      {"the sentinel with SMS", true, {}, {}, {"__HVX_SENTINEL_ALIAS__"}, {kSentinel + " 3"}, {kSentinel}},
      {"a stored alias once trimmed and lower-cased",
       false,
       {aliasEntry("a@example.com", 2)},
       {},
       {"  A@Example.com "},
       {"a@example.com 2"},
       {}},
      {"the device's own number", false, {}, {}, {"+15550100001"}, {}, {}},
      {"a formatted number and a vetted address",
       false,
       {},
       {"b@example.com"},
       {"+1 (555) 010-0002", "B@example.com"},
       {"+15550100002 0", "b@example.com 3"},
       {"+15550100002", "b@example.com"}},
  };
  for (const Case& c : cases) {
    setSupportsSMS(c.sms);
    // A tracked registration of type 0 is what makes +15550100001 the device's own number. The
    // last row adds +15550100002, which differs only in its final digit and is accepted.
    auto own = HVXVexloRegistration::init();
    own->setRegistrationType(0);
    own->setPhoneNumber(std::string("+15550100001"));
    controller->tracked = {own};
    auto account = accountWith(c.stored, 8, {}, true, c.vetted);
    ops().addAliases(account, c.requested);
    EXPECT_EQ(entries(*account), c.after) << c.name;
    EXPECT_EQ(account->registration()->candidateEmails().value_or(Strings{}), c.candidates) << c.name;
    // Adding must not start a registration or re-registration by itself. The message is evaluated
    // only when the check fails, that is when the list has an element, so front() is not called on
    // an empty list.
    EXPECT_TRUE(later->empty()) << c.name << ": " << later->front();
    registry_->remove(account->uniqueID());
  }
}

TEST_F(AliasesTest, AddingNothingLogsAndWritesNothing) {
  auto account = accountWith({aliasEntry("a@example.com", 2)});
  const ValueDictionary before = account->accountInfo();
  ops()._addAliases(account, {});
  EXPECT_EQ(linesWith("Empty alias, ignoring"), 1u);
  EXPECT_EQ(account->accountInfo(), before);
}

TEST_F(AliasesTest, RemovingTwoRegisteredAliasesReregistersOnce) {
  auto account = accountWith({aliasEntry("a@example.com", 3), aliasEntry("b@example.com", 3),
                              aliasEntry("c@example.com", 3), aliasEntry("a@example.com", 1)},
                             8, {"mailto:a@example.com", "mailto:b@example.com", "mailto:c@example.com"});
  account->registration()->addCandidateEmail(std::string("b@example.com"));
  ops().removeAliases(account, {"A@example.com ", "b@example.com"});
  EXPECT_EQ(entries(*account), Strings{"c@example.com 3"});
  EXPECT_EQ(account->registration()->uris().value_or(Strings{}), Strings{"mailto:c@example.com"});
  // Once the last candidate is removed the optional itself is unset, rather than holding an empty
  // list.
  EXPECT_FALSE(account->registration()->candidateEmails());
  EXPECT_EQ(count("_reregister"), 1u);
}

TEST_F(AliasesTest, RemovalEditsTheRecordOnlyForAnActiveRegistration) {
  struct Case {
    const char* name;
    bool active;
    int64_t recordStatus;
    Strings urisAfter;
    size_t reregisters;
  };
  // The alias leaves the stored list in every row. The inactive row uses record status 8, so only
  // the active flag can be what protects its URIs; the second row is active but at status 6, which
  // also leaves the URIs alone and asks for no re-registration.
  const Case cases[] = {
      {"inactive: the list only", false, 8, {"mailto:a@example.com", "mailto:b@example.com"}, 0},
      {"active, device not registered: candidates only", true, 6, {"mailto:a@example.com", "mailto:b@example.com"}, 0},
      {"active and registered", true, 8, {"mailto:b@example.com"}, 1},
  };
  for (const Case& c : cases) {
    // The recording list is shared by all rows, so without this the re-registration count would
    // include calls from earlier ones.
    later->clear();
    auto account = accountWith({aliasEntry("a@example.com", 3), aliasEntry("b@example.com", 3)}, c.recordStatus,
                               {"mailto:a@example.com", "mailto:b@example.com"}, c.active);
    ops()._removeAliases(account, {"a@example.com"});
    EXPECT_EQ(entries(*account), Strings{"b@example.com 3"}) << c.name;
    EXPECT_EQ(account->registration()->uris().value_or(Strings{}), c.urisAfter) << c.name;
    EXPECT_EQ(count("_reregister"), c.reregisters) << c.name;
    registry_->remove(account->uniqueID());
  }
}

// A removal rewrites the list even when nothing matches, and the rewrite discards entries without
// an alias. As no registered alias went, no operation may be recorded.
TEST_F(AliasesTest, RemovingAnUnknownAliasStillDropsEntriesWithoutAlias) {
  auto account = accountWith({Value(ValueDictionary{{k(kHVXServiceDefaultsAliasStatusKey), Value(1)}}),
                              aliasEntry("a@example.com", 3)});
  ops()._removeAliases(account, {"z@example.com"});
  EXPECT_EQ(entries(*account), Strings{"a@example.com 3"});
  EXPECT_TRUE(later->empty());
}

TEST_F(AliasesTest, ValidationAsksForWhatIsNeitherValidatedNorRegistered) {
  struct Case {
    const char* name;
    bool active;
    int64_t recordStatus;
    bool unlocked;
    bool starts;
    Strings requested;
    Strings requests;
    Strings after;
    size_t registers;
  };
  // Here a still needs vetting, b is validated and registered, and c is validated but missing from
  // the record's URIs, which hold only b.
  const Strings stored = {"a@example.com 0", "b@example.com 3", "c@example.com 3"};
  // Vetting marks a with status 1 before the center is asked, so the mark stays when the center
  // refuses, when the record is only at status 5 and under the first lock. c needs no vetting and
  // leads to a registration instead, but not under the first lock, where the last row requests
  // both and expects neither a request nor a registration.
  const Case cases[] = {
      {"not active", false, 8, true, true, {"a@example.com"}, {}, stored, 0},
      {"not on the list", true, 8, true, true, {"z@example.com"}, {}, stored, 0},
      {"validated and registered", true, 8, true, true, {"b@example.com"}, {}, stored, 0},
      {"validated, not registered", true, 8, true, true, {"c@example.com"}, {}, stored, 1},
      {"needs vetting", true, 8, true, true, {" A@example.com"}, {"validate a@example.com"},
       {"a@example.com 1", "b@example.com 3", "c@example.com 3"}, 0},
      {"the center refuses", true, 8, true, false, {"a@example.com"}, {"validate a@example.com"},
       {"a@example.com 1", "b@example.com 3", "c@example.com 3"}, 0},
      {"device not authenticated", true, 5, true, true, {"a@example.com"}, {},
       {"a@example.com 1", "b@example.com 3", "c@example.com 3"}, 0},
      {"under the first lock", true, 8, false, true, {"a@example.com", "c@example.com"}, {},
       {"a@example.com 1", "b@example.com 3", "c@example.com 3"}, 0},
  };
  for (const Case& c : cases) {
    later->clear();
    center->requests.clear();
    center->starts = c.starts;
    setUnlockedSinceBoot(c.unlocked);
    auto account = accountWith({aliasEntry("a@example.com", 0), aliasEntry("b@example.com", 3),
                                aliasEntry("c@example.com", 3)},
                               c.recordStatus, {"mailto:b@example.com"}, c.active);
    ops().validateAliases(account, c.requested);
    EXPECT_EQ(center->requests, c.requests) << c.name;
    EXPECT_EQ(entries(*account), c.after) << c.name;
    EXPECT_EQ(count("_registerAccount"), c.registers) << c.name;
    registry_->remove(account->uniqueID());
  }
  // The log is not cleared between rows, so a count of one over the whole table shows that exactly
  // one row took each path and the other rows did not.
  EXPECT_EQ(linesWith("Alias all already validated, registered, returning"), 1u);
  EXPECT_EQ(linesWith("Failed to start email validation for aliases"), 1u);
  EXPECT_EQ(linesWith("We're under first lock, not validating aliases"), 1u);
}

// The date of the last handles query is kept when it lies near the present in either direction and
// is cleared otherwise. The rows place the limit between 30 and 90 seconds without fixing it. The
// vetting request goes out in every row, so the window affects only the date.
TEST_F(AliasesTest, ValidationTrustsARecentHandlesQueryEitherWayRound) {
  struct Case {
    const char* name;
    double queriedAgo;
    bool keepsTheDate;
  };
  const Case cases[] = {
      {"30 s ago", 30, true},
      {"30 s ahead", -30, true},
      {"90 s ago", 90, false},
  };
  for (const Case& c : cases) {
    center->requests.clear();
    auto account = accountWith({aliasEntry("a@example.com", 0)});
    engine_.setWallClock(kNow);
    // A negative queriedAgo gives a date in the future: -30 yields 800000030, as after the clock
    // has been set back.
    account->registrationFields().dateOfLastHandlesCheck = hvx::Date{kNow - c.queriedAgo};
    ops().validateAliases(account, {"a@example.com"});
    EXPECT_EQ(account->registrationFields().dateOfLastHandlesCheck.has_value(), c.keepsTheDate) << c.name;
    EXPECT_EQ(center->requests, Strings{"validate a@example.com"}) << c.name;
    registry_->remove(account->uniqueID());
  }
}

TEST_F(AliasesTest, UnlinkingNeverTouchesTheLoginAndFindsNumbersAsStored) {
  struct Case {
    const char* name;
    Strings requested;
    bool unlocked;
    Strings requests;
    Strings after;
    Strings vettedAfter;
  };
  const Strings all = {"someone@example.com 3", "+15550100003 3", "b@example.com 3"};
  const Case cases[] = {
      {"the login, written otherwise", {" SomeOne@Example.com"}, true, {}, all,
       {"+15550100003", "b@example.com", "someone@example.com"}},
      {"a formatted number", {"+1 (555) 010-0003"}, true, {"unlink +15550100003"},
       {"someone@example.com 3", "b@example.com 3"}, {"b@example.com", "someone@example.com"}},
      {"under the first lock: local only", {"b@example.com"}, false, {},
       {"someone@example.com 3", "+15550100003 3"}, {"+15550100003", "someone@example.com"}},
  };
  for (const Case& c : cases) {
    center->requests.clear();
    setUnlockedSinceBoot(c.unlocked);
    auto account = accountWith({aliasEntry("someone@example.com", 3), aliasEntry("+15550100003", 3),
                                aliasEntry("b@example.com", 3)},
                               8, {}, true, Strings{"+15550100003", "b@example.com", "someone@example.com"});
    ops().unvalidateAliases(account, c.requested);
    EXPECT_EQ(center->requests, c.requests) << c.name;
    EXPECT_EQ(entries(*account), c.after) << c.name;
    // The comparison is sensitive to order, so the expected lists keep the order in which the
    // vetted aliases were set up above.
    EXPECT_EQ(account->vettedAliases(), c.vettedAfter) << c.name;
    registry_->remove(account->uniqueID());
  }
  // Only the login row ends with an empty list, which shows that the login is filtered out before
  // this line is logged.
  EXPECT_EQ(linesWith("Request to unlink aliases: ()"), 1u);
}

// Unlike the first lock, a record at status 5 stops the whole operation: no request is made and
// nothing is removed locally, so the account info must equal the copy taken before.
TEST_F(AliasesTest, UnlinkingWaitsForAnAuthenticatedDevice) {
  auto account = accountWith({aliasEntry("b@example.com", 3)}, 5, {}, true, Strings{"b@example.com"});
  const ValueDictionary before = account->accountInfo();
  ops().unvalidateAliases(account, {"b@example.com"});
  EXPECT_TRUE(center->requests.empty());
  EXPECT_EQ(account->accountInfo(), before);
}

}  // namespace
}  // namespace lifecycle_test
