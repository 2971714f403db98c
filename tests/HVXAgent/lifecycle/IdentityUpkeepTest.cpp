// Identity upkeep: the guard of the purge and the profile check, the profile written while a
// region check runs, the replay after the first unlock (through the account's listener), the
// clients' refresh with and without registration clients, the credential check's answer and
// the reports handed to the registration controller with the account's record.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/lifecycle/AccountRegistrationListener.h"
#include "HVXAgent/registration/api/messages/HVXValidateCredentialsMessage.h"
#include "tests/HVXAgent/lifecycle/AliasesFixture.h"
#include "tests/HVXAgent/regcontroller/fakes/StubHVXRegistrationCenter.h"

namespace lifecycle_test {
namespace {

using Strings = std::vector<std::string>;

// Counts purges in place of the real key manager, so the guard test can tell a purge that ran from
// one that was held back. The test sets the count to zero before each case.
class CountingKeys final : public hvx::testing::StubKeyManager {
 public:
  void purgeCryptoneIdentity() override { ++purges; }
  int purges = 0;
};

// Flattens each report into one line of text and keeps the record it came with in a parallel list.
// The text shows which arguments arrived, and the records show on whose behalf.
class ReportingController final : public hvx::testing::StubRegistrationController {
 public:
  void reportSpamWithMessagesToURIRegistration(const Value::Array& messages, const std::string& toURI,
                                               const Registration& record) override {
    // Only the number of messages is kept, so two messages read as "spam 2" followed by the URI.
    reports.push_back("spam " + std::to_string(messages.size()) + " " + toURI);
    records.push_back(record);
  }
  void reportQalmoUnknownSenderMessageIDMessageServerTimestampToURIRegistration(const std::string& sender,
                                                                               const std::string& messageID,
                                                                               const Value& timestamp,
                                                                               const std::string& toURI,
                                                                               const Registration& record) override {
    reports.push_back("unknown " + sender + " " + messageID + " " + timestamp.description() + " " + toURI);
    records.push_back(record);
  }
  // Returns no list at all, which a caller can tell apart from an empty one.
  std::optional<RegistrationList> trackedRegistrations() const override { return std::nullopt; }
  std::vector<std::string> reports;
  std::vector<Registration> records;
};

// Answers each credential check at once with the response the test sets.
class AnsweringDeviceCenter final : public hvx::testing::StubHVXRegistrationCenter {
 public:
  // The completion runs before this method returns, so a caller has its answer as soon as the call
  // is over and needs no engine turn.
  void sendValidateCredentialWithDeliveryCompletionBlock(const Registration& record,
                                                         HVXMessageCompletion completion) override {
    checked.push_back(record);
    auto message = std::make_shared<HVXValidateCredentialsMessage>();
    // The response goes through the real message class, so the test also covers how the
    // dictionary's keys become the message's values.
    message->handleResponseDictionary(response);
    completion(message, std::nullopt, 0, response);
  }
  // Reports the query as started but drops the completion. Tests see that a query was sent, for
  // which record and with which prompt setting, and no handles answer follows.
  bool queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(const Registration& record,
                                                                             bool allowPrompt,
                                                                             ValidatedEmailsCompletion) override {
    queried.push_back(record);
    prompts.push_back(allowPrompt);
    return true;
  }
  ValueDictionary response;
  std::vector<Registration> checked;
  std::vector<Registration> queried;
  std::vector<bool> prompts;
};

// Swaps in the counting key manager and the answering device center after the base set-up, so they
// take the place of whatever was installed there. Both are members, which lets a test read what
// they recorded.
class IdentityUpkeepTest : public AliasesFixture {
 protected:
  void SetUp() override {
    AliasesFixture::SetUp();
    hvx::Instances::installForTesting<::HVXVexloRegistrationKeyManager>(purgingKeys);
    hvx::Instances::installForTesting<::HVXVexloHVXRegistrationCenter>(deviceCenter);
  }

  // Gives a null value when the account has no profile, so a comparison fails with a readable
  // difference. The local dictionary must outlive the pointer that find returns into it; the value
  // is copied out before it goes.
  static Value profileOf(const Account& account) {
    const ValueDictionary info = account.accountInfo();
    const Value* found = info.find(kHVXServiceDefaultsProfileKey);
    return found ? *found : Value();
  }

  std::shared_ptr<CountingKeys> purgingKeys = std::make_shared<CountingKeys>();
  std::shared_ptr<AnsweringDeviceCenter> deviceCenter = std::make_shared<AnsweringDeviceCenter>();
};

// Holds a server context and status 3 on purpose. A started check must drop the first and change
// the second, while a check that does not start must leave both alone.
const ValueDictionary kStoredProfile{{k(kHVXServiceDefaultsProfileRegionIDKey), Value("R:GB")},
                                     {k(kHVXServiceDefaultsProfileBaseNumberKey), Value("+447700900123")},
                                     {k(kHVXServiceDefaultsProfileServerContextKey), Value("context-from-before")},
                                     {k(kHVXServiceDefaultsProfileValdationStatusKey), Value(3)}};

TEST_F(IdentityUpkeepTest, PurgeAndProfileCheckPassTheRegistrationGuard) {
  struct Case {
    const char* name;
    bool active;
    int64_t accountType;
    bool adHoc;
    bool runs;
  };
  // The rows after the first each break one condition of the passing row: the active flag, the
  // account type, or being a plain account. One refusal thus points at one condition.
  const Case cases[] = {
      {"active", true, 1, false, true},
      {"not active", false, 1, false, false},
      {"Local", true, 2, false, false},
      {"ad hoc", true, 1, true, false},
  };
  for (const Case& c : cases) {
    later->clear();
    center->requests.clear();
    purgingKeys->purges = 0;
    // The ad hoc account names "P" as its parent, so that account has to exist first.
    if (c.adHoc) add("P", record_test::kMessaging, 1, "someone@example.com");
    std::shared_ptr<Account> account =
        c.adHoc ? addAdHoc("H", record_test::kMessagingAdHoc, c.accountType, "someone@example.com", "P")
                : add("A", record_test::kMessaging, c.accountType, "someone@example.com",
                      {{k(kHVXServiceDefaultsProfileKey), Value(kStoredProfile)}});
    ASSERT_TRUE(account) << c.name;
    account->registrationFields().flags.isRegistrationActive = c.active;
    ops().deactivateAndPurgeIdentify(account);
    ops().validateProfile(account);
    // Unregistering and purging the keys both come from the purge call, and the region request
    // comes from the profile check. All three must agree, which shows that both operations apply
    // the same guard.
    EXPECT_EQ(count("_unregisterAccount"), c.runs ? 1u : 0u) << c.name;
    EXPECT_EQ(purgingKeys->purges, c.runs ? 1 : 0) << c.name;
    EXPECT_EQ(center->requests.size(), c.runs ? 1u : 0u) << c.name;
    // Frees the identifier, since the next row adds an account under "A" again.
    registry_->remove(account->uniqueID());
  }
}

TEST_F(IdentityUpkeepTest, AStartedProfileCheckStoresExactlyTheRequest) {
  auto account = add("A", record_test::kMessaging, 1, "someone@example.com",
                     {{k(kHVXServiceDefaultsProfileKey), Value(kStoredProfile)}});
  account->registrationFields().flags.isRegistrationActive = true;
  ops().validateProfile(account);
  // Region and number are both taken from the stored profile, so nothing has to be passed in by
  // the caller.
  EXPECT_EQ(center->requests, Strings{"region R:GB +447700900123"});
  // Compares the whole dictionary, so a leftover key fails the test: the server context must be
  // gone. Region and number stay, the status goes from 3 to 2, and the error code starts at -1.
  // The keys are spelled out, so a changed constant would show up too.
  const Value expected(ValueDictionary{{"RegionID", Value("R:GB")},
                                       {"BaseNumber", Value("+447700900123")},
                                       {"ValidationStatus", Value(2)},
                                       {"ValidationErrorCode", Value(-1)}});
  EXPECT_EQ(profileOf(*account), expected) << profileOf(*account).description();
}

TEST_F(IdentityUpkeepTest, AProfileCheckTheCenterDoesNotStartLeavesTheProfile) {
  // Makes the center turn the request down. The profile must then keep status 3 and its server
  // context, which means the request is not recorded unless the check has started.
  center->starts = false;
  auto account = add("A", record_test::kMessaging, 1, "someone@example.com",
                     {{k(kHVXServiceDefaultsProfileKey), Value(kStoredProfile)}});
  account->registrationFields().flags.isRegistrationActive = true;
  ops().validateProfile(account);
  EXPECT_EQ(profileOf(*account), Value(kStoredProfile));
}

TEST_F(IdentityUpkeepTest, FirstUnlockReplaysWhatWaited) {
  struct Case {
    const char* name;
    bool handles;
    bool dependents;
    bool reidentify;
    bool reregister;
    Strings calls;
  };
  // A waiting handles query and a waiting dependent check each bring both calls. Re-identify and
  // re-register together give one call with YES, not two, and re-register alone gives NO.
  const Case cases[] = {
      {"nothing waited", false, false, false, false, {}},
      {"a dependent check alone", false, true, false, false, {"updateHandles", "issueDependantCheck"}},
      {"a handles query alone", true, false, false, false, {"updateHandles", "issueDependantCheck"}},
      {"both re-identify and re-register", false, false, true, true, {"reregisterAndReidentify YES"}},
      {"re-register alone", false, false, false, true, {"reregisterAndReidentify NO"}},
      {"everything", true, true, true, true, {"updateHandles", "issueDependantCheck", "reregisterAndReidentify YES"}},
  };
  for (const Case& c : cases) {
    later->clear();
    deviceCenter->queried.clear();
    auto account = accountWith({}, 8);
    // A reference, not a copy, so the check after the replay sees the flags as the replay left
    // them.
    hvx::accounts::AccountWorkingFlags& flags = account->registrationFields().flags;
    flags.pendingHandlesCheck = c.handles;
    flags.pendingDependantCheck = c.dependents;
    flags.pendingReIdentify = c.reidentify;
    flags.pendingReRegister = c.reregister;
    // Enters through the listener, so its hand-over to the upkeep code is tested along with the
    // replay itself.
    side->listenerFor(account)->systemDidLeaveFirstDataProtectionLock();
    // The handles query is the real one: it reaches the device center.
    Strings calls = *later;
    // The query leaves its mark in another list than the other calls, so it is put in front by
    // hand. Its position in the result is therefore fixed by the test, and several queries would
    // still count as one.
    if (!deviceCenter->queried.empty()) calls.insert(calls.begin(), "updateHandles");
    EXPECT_EQ(calls, c.calls) << c.name;
    // Each flag must be cleared, including one whose work was folded into another call. A flag
    // left set would cause the same work to be replayed again.
    EXPECT_FALSE(flags.pendingHandlesCheck || flags.pendingDependantCheck || flags.pendingReIdentify ||
                 flags.pendingReRegister)
        << c.name;
    registry_->remove(account->uniqueID());
  }
}

TEST_F(IdentityUpkeepTest, RefreshTellsTheRegistrationClientsAndAlwaysUpdatesTopics) {
  auto account = add("P", record_test::kMessaging, 1, "someone@example.com");
  // Hangs an ad hoc account under "P", so a refresh of the parent has to reach a second account on
  // a different service.
  addAdHoc("H", record_test::kMessagingAdHoc, 1, "someone@example.com", "P");
  ops()._refreshRegistration(account);
  Strings told;
  for (const auto& event : daemon_->events()) {
    if (event.selector != "refreshRegistrationForAccount:") continue;
    const Value* arguments = event.message.find(hvx::kCallArgumentsKey);
    // The first call argument is the account's identifier. A missing topic or argument becomes an
    // empty string, so a malformed event appears as a mismatch in the list and does not crash the
    // test.
    told.push_back(event.audience.topic.value_or("") + " " +
                   (arguments && arguments->arrayValue() && !arguments->arrayValue()->empty()
                        ? (*arguments->arrayValue())[0].as<std::string>().value_or("")
                        : std::string()));
  }
  // Each account is announced on its own service's topic, the parent before its ad hoc account.
  EXPECT_EQ(told, (Strings{std::string(record_test::kMessaging) + " P", std::string(record_test::kMessagingAdHoc) + " H"}));
  EXPECT_EQ(daemon_->updateTopicsCount(), 1);

  daemon_->clear();
  // With broadcasts refused no event goes out, but the topics must still be updated. The update
  // may not hang on whether there was anyone to tell.
  daemon_->setRefusesBroadcasts(true);
  ops()._refreshRegistration(account);
  EXPECT_TRUE(daemon_->events().empty());
  EXPECT_EQ(daemon_->updateTopicsCount(), 1);
}

TEST_F(IdentityUpkeepTest, CredentialCheckAnswersOnceWithTheServersValues) {
  auto account = accountWith({}, 8);
  deviceCenter->response = ValueDictionary{{"message", Value("fine")},
                                           {"user-id", Value("D:1234")},
                                           {"status", Value(0)},
                                           {"origin", Value(2)}};
  std::vector<hvx::accounts::ValidateCredentialsAnswer> answers;
  // The callback writes to a local by reference, which works because the device center answers
  // before validateCredentials returns.
  ops().validateCredentials(account, [&](const hvx::accounts::ValidateCredentialsAnswer& a) { answers.push_back(a); });
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].message, "fine");
  EXPECT_EQ(answers[0].userID, "D:1234");
  EXPECT_EQ(answers[0].status, 0);
  EXPECT_EQ(answers[0].origin, 2);
  ASSERT_EQ(deviceCenter->checked.size(), 1u);
  // Records are compared as pointers, so the check must be sent with the account's own record and
  // not with an equal copy.
  EXPECT_EQ(deviceCenter->checked[0], account->registration());
}

TEST_F(IdentityUpkeepTest, VettedHandlesAreAskedForOnlyByAnAuthenticatedDevice) {
  auto authenticated = accountWith({}, 8);
  ops().refreshVettedAliases(authenticated);
  ASSERT_EQ(deviceCenter->queried.size(), 1u);
  EXPECT_EQ(deviceCenter->queried[0], authenticated->registration());
  // The query allows a password prompt.
  EXPECT_EQ(deviceCenter->prompts, std::vector<bool>{true});
  registry_->remove(authenticated->uniqueID());

  auto authenticating = accountWith({}, 5);
  ops().refreshVettedAliases(authenticating);
  // The count is still the 1 left by the first account, so the second refresh sent nothing and
  // only wrote the log line checked next.
  EXPECT_EQ(deviceCenter->queried.size(), 1u);
  EXPECT_EQ(linesWith("Request to refresh valid aliases, but device is not authenticated"), 1u);
}

TEST_F(IdentityUpkeepTest, ReportsGoToTheControllerWithTheRecord) {
  auto reporting = std::make_shared<ReportingController>();
  // Replaces the controller for this test before any report is made, so both reports reach the
  // recorder.
  hvx::Instances::installForTesting<::HVXVexloRegistrationController>(reporting);
  auto account = accountWith({}, 8);
  account->registrationFields().flags.isRegistrationActive = false;  // no guard applies
  ops().reportSpamWithMessagesToURI(account, {Value("m1"), Value("m2")}, "mailto:someone@example.com");
  ops().reportQalmoUnknownSenderMessageIDMessageServerTimestampToURI(account, "tel:+15550100009", "ID-1", Value(1234),
                                                                     "mailto:someone@example.com");
  EXPECT_EQ(reporting->reports, (Strings{"spam 2 mailto:someone@example.com",
                                         "unknown tel:+15550100009 ID-1 1234 mailto:someone@example.com"}));
  // Pointer comparison again: both reports must carry the very record the account holds, even
  // though the account is marked inactive.
  EXPECT_EQ(reporting->records, (std::vector<std::shared_ptr<HVXVexloRegistration>>{account->registration(),
                                                                           account->registration()}));
}

}  // namespace
}  // namespace lifecycle_test
