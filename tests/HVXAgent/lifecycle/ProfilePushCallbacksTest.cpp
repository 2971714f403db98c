// The profile pushes heard through the account's listener, as tables of when they are acted
// on (the window around the last registration on the test engine's clock, set-up, first lock,
// profile or user ID, the own push token, each e-mail status), and the SMS identification
// taken over by phone-number accounts.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/lifecycle/AccountRegistrationListener.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/runtime/Clock.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/HVXAgent/lifecycle/ActivationFakes.h"
#include "tests/HVXAgent/regcontroller/ControllerFakes.h"
#include "tests/HVXAgent/regcontroller/fakes/StubHVXRegistrationCenter.h"

namespace lifecycle_test {
namespace {

// Equal in length and different in the last byte only, so a comparison has to look at the whole
// token to tell them apart.
const hvx::Data kOwnToken{0x0A, 0x0B, 0x0C};
const hvx::Data kOtherToken{0x0A, 0x0B, 0x0D};

// The device center: when it last registered, and the handles queries it was asked for.
class DeviceCenter final : public hvx::testing::StubHVXRegistrationCenter {
 public:
  std::optional<hvx::Date> dateLastRegistered() const override { return lastRegistered; }
  // Notes the query with its prompt setting and reports it as started. The completion is dropped,
  // so whatever would follow an answer does not happen in these tests.
  bool queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(const Registration&, bool prompt,
                                                                             ValidatedEmailsCompletion) override {
    queries.push_back(prompt ? "handlesQuery YES" : "handlesQuery NO");
    return true;
  }
  std::optional<hvx::Date> lastRegistered;
  std::vector<std::string> queries;
};

// The device's state when a push comes.
struct Moment {
  // Subtracted from the clock's present time: 5.0 gives a date 5 s ago, -5.0 one that is 5 s
  // ahead. No value means the center has no date.
  std::optional<double> secondsSinceRegistering;  // negative: the date lies ahead
  bool setUp = true;
  bool firstLock = false;
};

// Each test builds an account with accountAt(), sends a callback through ears() and reads the
// effect with outcome(). The callbacks take the center and the device's state from the installed
// instances, so accountAt() has to prepare those before the callback is sent.
class ProfilePushCallbacksTest : public LifecycleFixture {
 protected:
  void SetUp() override {
    LifecycleFixture::SetUp();
    hvx::Instances::installForTesting<::HVXVexloHVXRegistrationCenter>(center);
    hvx::Instances::installForTesting<::HVXVexloRegistrationKeychainManager>(store);
    hvx::Instances::installForTesting<hvx::registration::RegistrationPasswordManager>(
        std::make_shared<regcontroller_test::MemoryPasswords>());
    // Advances the engine's clock before any account exists; the dates in the tables are then
    // worked out from its present time.
    engine_.advance(1000);
  }

  // A fresh active account whose registered record has profile "Prof-1", main ID
  // someone@example.com and this device's push token, at `moment`.
  std::shared_ptr<Account> accountAt(const Moment& moment, bool registered = true) {
    // Tests call this once per table row and add account "A" each time, so the accounts and calls
    // of the row before must go first. `bookkeeping` and the text log are not cleared here.
    registry_->list.clear();
    later->clear();
    center->queries.clear();
    QLSystemMonitorState state;
    state.setup = moment.setUp;
    // First lock sets two things together: the device is locked now and has not been unlocked
    // since it started.
    state.unlockedSinceBoot = !moment.firstLock;
    state.locked = moment.firstLock;
    // A new monitor per call, installed over the previous one, so the state of an earlier row does
    // not carry over.
    monitor_ = QLSystemMonitor::create(state, std::make_shared<platform::SettableProtectionState>());
    hvx::Instances::installForTesting<QLSystemMonitor>(monitor_);
    // The center outlives the rows. Without the reset, "never registered" would inherit the date
    // of the row before it, 11 s ahead, and no longer test a missing date.
    center->lastRegistered.reset();
    if (moment.secondsSinceRegistering) {
      center->lastRegistered = hvx::Date{platform::Clock::now() - *moment.secondsSinceRegistering};
    }
    auto account = accountWithRecord(registered ? 8 : 6, 1,
                                     {{k(kHVXServiceDefaultsAliasesKey), Value(Value::Array{record_test::aliasEntry("a@example.com")})}});
    const auto record = account->registration();
    record->setMainID("someone@example.com");
    record->setProfileID("Prof-1");
    record->setPushToken(kOwnToken);
    record->setRegistrationCert(hvx::Data{1});
    // The callbacks for profile pushes stop early on an account without this flag, so no row would
    // get as far as its own rule.
    account->registrationFields().flags.isRegistrationActive = true;
    return account;
  }

  // The member keeps the listener alive after this returns, which the returned reference depends
  // on. The next call replaces it, so don't hold on to an earlier reference.
  hvx::lifecycle::AccountRegistrationListener& ears(const std::shared_ptr<Account>& account) {
    listener_ = side->listenerFor(account);
    return *listener_;
  }

  // What the push started or left pending, in a fixed order.
  std::vector<std::string> outcome(const Account& account) const {
    // Queries come first, then the recorded calls, then the flags, whatever order they happened
    // in. An expected list therefore shows what happened, but not whether a query came before a
    // recorded call.
    std::vector<std::string> seen = center->queries;
    for (const std::string& call : *later) {
      // Left out of the result, so a refresh neither fails a row nor is proved by one.
      if (call == "_refreshRegistration") continue;
      seen.push_back(call);
    }
    const auto& flags = account.registrationFields().flags;
    if (flags.pendingDependantCheck) seen.push_back("pendingDependantCheck");
    if (flags.pendingHandlesCheck) seen.push_back("pendingHandlesCheck");
    return seen;
  }

  // Counts log records, not occurrences: a record holding the text twice still adds 1.
  size_t linesWith(const std::string& text) const {
    size_t n = 0;
    for (const auto& record : log_->records()) n += record.text.find(text) != std::string::npos;
    return n;
  }

  std::shared_ptr<DeviceCenter> center = std::make_shared<DeviceCenter>();
  std::shared_ptr<regcontroller_test::MemoryKeychain> store = std::make_shared<regcontroller_test::MemoryKeychain>();
  // Built from the base fixture's list, which exists by then because base classes are constructed
  // before this class's members.
  RecordingSMSCenter smsCenter{bookkeeping};

 private:
  std::shared_ptr<QLSystemMonitor> monitor_;
  std::shared_ptr<hvx::lifecycle::AccountRegistrationListener> listener_;
};

using Outcome = std::vector<std::string>;
// The full reaction to a push: a handles query that may prompt, and the critical dependent check.
// The order is the one outcome() produces.
const Outcome kGathers = {"handlesQuery YES", "_issueCriticalDependantCheck"};

// The rows at 5 s and 11 s, on both sides of the registration date, place the limit of the quiet
// window between those values and show that it works in both directions. The profile may match the
// record's profile ID or its user ID, in any letter case.
TEST_F(ProfilePushCallbacksTest, DeviceUpdatedPushIsActedOnOnlyWhenItConcernsAnotherDeviceOfThisProfile) {
  struct Case {
    const char* name;
    Moment moment;
    std::optional<std::string> profile;
    std::optional<hvx::Data> token;
    bool registered;
    Outcome outcome;
  };
  // In a Moment, {} means no registration date, set up and not in first lock. The row combining
  // first lock with 5 s expects nothing, not a pending check: inside the window the push is
  // dropped, not put off.
  const Case cases[] = {
      {"5 s after registering", {5.0}, "Prof-1", std::nullopt, true, {}},
      {"5 s before a registration date ahead", {-5.0}, "Prof-1", std::nullopt, true, {}},
      {"11 s after registering", {11.0}, "Prof-1", std::nullopt, true, kGathers},
      {"11 s before a registration date ahead", {-11.0}, "Prof-1", std::nullopt, true, kGathers},
      {"never registered", {}, "Prof-1", std::nullopt, true, kGathers},
      {"not set up", {std::nullopt, false}, "Prof-1", std::nullopt, true, {"pendingDependantCheck"}},
      {"first lock", {std::nullopt, true, true}, "Prof-1", std::nullopt, true, {"pendingDependantCheck"}},
      {"first lock, 5 s after registering", {5.0, true, true}, "Prof-1", std::nullopt, true, {}},
      {"no profile", {}, std::nullopt, std::nullopt, true, {}},
      {"empty profile", {}, "", std::nullopt, true, {}},
      {"profile in other letter case", {}, "PROF-1", std::nullopt, true, kGathers},
      {"the record's user ID", {}, "Someone@Example.com", std::nullopt, true, kGathers},
      {"another profile", {}, "Prof-2", std::nullopt, true, {}},
      {"this device's own token", {}, "Prof-1", kOwnToken, true, {}},
      {"another device's token", {}, "Prof-1", kOtherToken, true, kGathers},
      {"not registered", {}, "Prof-1", std::nullopt, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto account = accountAt(c.moment, c.registered);
    // The listener is fetched anew for each row, because each row has its own account.
    ears(account).handlerProfileDeviceUpdatedService(nullptr, c.profile, c.token, std::string("com.vexlo.torvik"));
    EXPECT_EQ(outcome(*account), c.outcome);
  }
}

// Stricter than the device push in two ways: the record's user ID does not count as the profile,
// and a device that is not set up drops the push instead of leaving a check pending. First lock
// still leaves one pending, under the handles flag.
TEST_F(ProfilePushCallbacksTest, HandlesUpdatedPushIsActedOnOnlyForTheProfileID) {
  struct Case {
    const char* name;
    Moment moment;
    std::optional<std::string> profile;
    Outcome outcome;
  };
  const Case cases[] = {
      {"5 s after registering", {5.0}, "Prof-1", {}},
      {"11 s after registering", {11.0}, "Prof-1", kGathers},
      {"not set up", {std::nullopt, false}, "Prof-1", {}},
      {"first lock", {std::nullopt, true, true}, "Prof-1", {"pendingHandlesCheck"}},
      {"empty profile", {}, "", {}},
      {"profile in other letter case", {}, "prof-1", kGathers},
      {"the record's user ID", {}, "someone@example.com", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto account = accountAt(c.moment);
    // Emptied in each round, so after the loop the log holds the last row alone.
    log_->clear();
    ears(account).handlerProfileHandlesUpdatedStatus(nullptr, c.profile, int64_t{1});
    EXPECT_EQ(outcome(*account), c.outcome);
  }
  // Depends on the user ID row being last in the table. A row added after it would clear the line
  // counted here.
  EXPECT_EQ(linesWith("  Unknown profile ID ID, not proceeding for: A"), 1u) << "the user ID case";
}

// The rows for 5033 and 5034 act with a foreign profile or none, and need no alias. Those for 5051
// and 5052 need the exact profile ID, where even "prof-1" is refused, and 5051 also needs an alias
// the account has.
TEST_F(ProfilePushCallbacksTest, EmailConfirmedPushActsByStatus) {
  struct Case {
    const char* name;
    Moment moment;
    std::optional<std::string> profile;
    std::string email;
    std::optional<int64_t> status;
    Outcome outcome;
  };
  const Case cases[] = {
      {"new signature, another profile", {}, "Prof-9", "z@example.com", 5033, {"reregisterAndReidentify YES"}},
      {"new registration, no profile", {}, std::nullopt, "", 5034, {"reregisterAndReidentify NO"}},
      {"re-validate, as the push writes it", {}, "Prof-1", "A@Example.com", 5051, {"_validateAliases A@Example.com"}},
      {"re-validate, right after registering", {2.0}, "Prof-1", "a@example.com", 5051,
       {"_validateAliases a@example.com"}},
      {"remove", {}, "Prof-1", "a@example.com", 5052, {"_removeAliases a@example.com"}},
      {"another status registers again", {}, "Prof-1", "a@example.com", 7, {"reregister"}},
      {"profile in other letter case", {}, "prof-1", "a@example.com", 5051, {}},
      {"another profile", {}, "Prof-2", "a@example.com", 5052, {}},
      {"an alias the account lacks", {}, "Prof-1", "z@example.com", 5051, {}},
      {"not set up", {std::nullopt, false}, "Prof-1", "a@example.com", 5033, {}},
      {"first lock", {std::nullopt, true, true}, "Prof-1", "a@example.com", 5033, {"pendingHandlesCheck"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto account = accountAt(c.moment);
    ears(account).handlerProfileEmailConfirmedStatus(nullptr, c.profile, c.email, c.status);
    EXPECT_EQ(outcome(*account), c.outcome);
  }
}

// Re-validation trusts the local vetting state within a minute of the last handles query,
// either way round; an older date is forgotten.
TEST_F(ProfilePushCallbacksTest, ReValidationUsesTheLocalVettingStateRightAfterAHandlesQuery) {
  struct Case {
    const char* name;
    std::optional<double> secondsSinceHandlesQuery;
    std::string call;
    // Whether the field still has its date after the callback. At 61 s the expected call has no
    // local vetting and the date is gone.
    bool dateKept;
  };
  const Case cases[] = {
      {"30 s after", 30.0, "_validateAliases a@example.com (local vetting)", true},
      {"30 s before", -30.0, "_validateAliases a@example.com (local vetting)", true},
      {"61 s after", 61.0, "_validateAliases a@example.com", false},
      {"never queried", std::nullopt, "_validateAliases a@example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto account = accountAt({});
    // A reference, not a copy: the date is set through it before the callback, and the check at
    // the end reads what the callback left in the field.
    auto& lastQuery = account->registrationFields().dateOfLastHandlesCheck;
    // 30.0 gives a date 30 s back and -30.0 one 30 s ahead. With no value the field keeps the
    // state of a new account.
    if (c.secondsSinceHandlesQuery) lastQuery = hvx::Date{platform::Clock::now() - *c.secondsSinceHandlesQuery};
    ears(account).handlerProfileEmailConfirmedStatus(nullptr, std::string("Prof-1"), std::string("a@example.com"),
                                                     int64_t{5051});
    EXPECT_EQ(outcome(*account), Outcome{c.call});
    EXPECT_EQ(lastQuery.has_value(), c.dateKept);
  }
}

TEST_F(ProfilePushCallbacksTest, PushesPassTheAccountChecksFirst) {
  auto account = accountAt({});
  // The only thing that stands in the way here. With the flag set, the tables above show each of
  // these pushes starting something for this profile.
  account->registrationFields().flags.isRegistrationActive = false;
  auto& listener = ears(account);
  listener.handlerProfileDeviceUpdatedService(nullptr, std::string("Prof-1"), std::nullopt, std::nullopt);
  listener.handlerProfileHandlesUpdatedStatus(nullptr, std::string("Prof-1"), std::nullopt);
  listener.handlerProfileEmailConfirmedStatus(nullptr, std::string("Prof-1"), std::string("a@example.com"), 5033);
  EXPECT_TRUE(outcome(*account).empty());
  // One line per callback, which proves that each was stopped by this check and not by a later
  // rule that also leaves the outcome empty.
  EXPECT_EQ(linesWith("Registration is not active on account A, ignoring..."), 3u);
}

// The number and signature go to the account's own record, though the center names a different
// one. The login and the vetted aliases follow the number.
TEST_F(ProfilePushCallbacksTest, IdentifiedNumberReplacesAPhoneNumberRecordsIdentity) {
  auto account = accountAt({});
  const auto record = HVXVexloRegistration::init();
  record->setRegistrationType(0);
  record->setRegistrationStatus(4);
  record->setMainID("+15550000001");
  record->setAuthenticationToken(hvx::SensitiveString("old-signature"));
  // Takes the place of the type 1 record that accountAt() attached, since the identity is replaced
  // for a type 0 record.
  account->setRegistration(record);
  // No guard: an account that is not active takes the number too.
  account->registrationFields().flags.isRegistrationActive = false;
  // A separate, empty record, so the test would notice if the callback wrote to its argument
  // instead of the account's record.
  const auto someoneElses = HVXVexloRegistration::init();
  ears(account).centerSucceededIdentificationPhoneNumberToken(smsCenter, someoneElses, "+15557654321",
                                                             hvx::SensitiveString("signature-canary-93d1"));
  EXPECT_EQ(record->mainID(), std::optional<std::string>("+15557654321"));
  ASSERT_TRUE(record->authenticationToken());
  EXPECT_EQ(record->authenticationToken()->value(), "signature-canary-93d1");
  EXPECT_EQ(Value(account->accountInfo()).get<std::string>(kHVXServiceDefaultsLoginAsKey), "+15557654321");
  EXPECT_EQ(account->vettedAliases(), std::vector<std::string>{"+15557654321"});
  // The signature must not reach the log. Its text is distinctive, so a match could hardly come
  // from any other message.
  EXPECT_EQ(linesWith("signature-canary-93d1"), 0u);
}

// Here the center passes the account's own record, so it is the record's type 1 that keeps the
// number out and not a mismatch between records.
TEST_F(ProfilePushCallbacksTest, IdentifiedNumberLeavesAnAccountRecordAlone) {
  auto account = accountAt({});
  const auto record = account->registration();
  // Copied before the callback, so the comparison below covers the whole dictionary and not just
  // the login and aliases.
  const ValueDictionary before = account->accountInfo();
  ears(account).centerSucceededIdentificationPhoneNumberToken(smsCenter, record, "+15557654321",
                                                             hvx::SensitiveString("signature"));
  EXPECT_EQ(record->mainID(), std::optional<std::string>("someone@example.com"));
  EXPECT_EQ(account->accountInfo(), before);
  // The signature must not have been stored in the keychain either.
  EXPECT_FALSE(store->signature);
}

}  // namespace
}  // namespace lifecycle_test
