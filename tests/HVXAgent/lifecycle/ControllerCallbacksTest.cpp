// What an account does with the registration controller's reports: the guard in front of
// them, the status they derive, the aliases a success confirms, and each failure code's retry
// or shutdown with its alerts, client events, disabling and removal.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/authentication/api/HVXVexloIDRegistrationCenter.h"
#include "HVXAgent/authentication/api/HVXVexloSMSRegistrationCenter.h"
#include "HVXAgent/lifecycle/AccountRegistrationListener.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/system/QLSystemMonitor.h"
#include "platform/urlopening/QLURLOpeningService.h"
#include "platform/usernotifications/QLUserNotificationCenter.h"
#include "platform/weaklink/WeakLinkRegistry.h"
#include "tests/HVXAgent/authentication/fakes/QuietIDRegistrationCenter.h"
#include "tests/HVXAgent/authentication/fakes/QuietSMSRegistrationCenter.h"
#include "tests/HVXAgent/lifecycle/LifecycleFixture.h"
#include "tests/HVXAgent/regcontroller/fakes/StubHVXRegistrationCenter.h"

namespace lifecycle_test {
namespace {

using Record = std::shared_ptr<HVXVexloRegistration>;

// The identification center and the account authentication center, noting what the retries
// ask of them.
class NotingSMSCenter final : public hvx::authentication::testing::QuietSMSRegistrationCenter {
 public:
  // The centers call back through listeners, but these tests deliver the reports themselves, so
  // nothing has to be remembered here.
  void addListener(const std::shared_ptr<HVXVexloSMSRegistrationCenterListener>&) override {}
  void removeListener(const HVXVexloSMSRegistrationCenterListener*) override {}
  void sendRegistration(const Registration&) override { calls.push_back("sms.sendRegistration"); }
  // Not noted, so a cancelled action does not show up in the expected calls of the failure table.
  void cancelActionsForRegistrationInfo(const Registration&) override {}
  void resetSMSCounter() override { calls.push_back("sms.resetSMSCounter"); }
  // Noted under a name of its own, because the failure table expects this reset for codes 3 and 4
  // and would not accept the immediate one in its place.
  void resetSMSCounterAfterCoolDown() override { calls.push_back("sms.resetSMSCounterAfterCoolDown"); }
  std::vector<std::string> calls;
};

class NotingIDCenter final : public hvx::authentication::testing::QuietIDRegistrationCenter {
 public:
  void addListener(const std::shared_ptr<HVXVexloIDRegistrationCenterListener>&) override {}
  void removeListener(const HVXVexloIDRegistrationCenterListener*) override {}
  // The comma operator notes the call and then returns true, which tells the caller that the
  // authentication was started.
  bool authenticateRegistration(const Registration&) override { return calls.push_back("id.authenticate"), true; }
  bool authenticateRegistrationForceNewToken(const Registration&, bool force) override {
    // The flag becomes part of the noted text, so a test can tell a retry that asks for a new
    // token from an ordinary authentication.
    calls.push_back(force ? "id.authenticate forceNewToken" : "id.authenticate");
    return true;
  }
  void queryInitialInvitationContextForRegistration(const Registration&) override {}
  void cancelActionsForRegistrationInfo(const Registration&) override {}
  std::vector<std::string> calls;
};

// The device center: counts handles queries and fails each at once.
class HandlesQueryCenter final : public hvx::testing::StubHVXRegistrationCenter {
 public:
  bool queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(
      const Registration& record, bool, ValidatedEmailsCompletion completion) override {
    // Counted before the completion runs. The completion is called within this method, so a caller
    // that started another query from it would be counted as well.
    ++queries;
    if (completion) completion(record, 1, false, hvx::Value());
    return true;
  }
  int queries = 0;
};

// Keeps each URL it is asked to open and reports success without opening anything.
class RecordingURLOpener final : public QLURLOpeningService {
 public:
  bool openSensitiveURLWithOptions(const std::string& url, const hvx::ValueDictionary&) override {
    opened.push_back(url);
    return true;
  }
  std::vector<std::string> opened;
};

// Puts noting centers, a notification center and a URL opener where the account's callbacks look
// for them, then calls those callbacks as the controller would. What followed is read from the
// `later` list, the registry's calls, the daemon's events and the log.
class ControllerCallbacksTest : public LifecycleFixture {
 protected:
  void SetUp() override {
    LifecycleFixture::SetUp();
    hvx::Instances::installForTesting<::HVXVexloSMSRegistrationCenter>(sms);
    hvx::Instances::installForTesting<::HVXVexloIDRegistrationCenter>(id);
    hvx::Instances::installForTesting<::HVXVexloHVXRegistrationCenter>(deviceCenter);
    hvx::Instances::installForTesting<QLUserNotificationCenter>(alerts);
    QLSystemMonitorState state;
    state.unlockedSinceBoot = true;
    state.setup = true;
    hvx::Instances::installForTesting<QLSystemMonitor>(QLSystemMonitor::create(state, nullptr));
    // The opener is found by library and class name in a registry that the whole process shares.
    // It is registered under the service's own names, so a lookup by those names finds this
    // recorder.
    hvx::WeakLinkRegistry::shared()->registerClass(std::string(QLURLOpeningService::kLibraryName),
                                                   std::string(QLURLOpeningService::kClassName), opener);
  }
  void TearDown() override {
    // Undoes the registration before the fixture goes, so that a later test does not find this
    // test's opener in the shared registry.
    hvx::WeakLinkRegistry::shared()->unregisterClass(QLURLOpeningService::kLibraryName, QLURLOpeningService::kClassName);
    LifecycleFixture::TearDown();
  }

  // Calls the operations directly with the account as an argument, bypassing the listener. The
  // tests that are about the listener go through side->listenerFor() instead.
  hvx::lifecycle::ControllerCallbackOperations& callbacks() { return *side->parts().controllerCallbacks; }

  // An active messaging account whose record has the type, status and retries given.
  std::shared_ptr<Account> activeAccount(int64_t recordStatus, int64_t recordType = 1, int32_t retries = 0) {
    // The status and type go in when the record is made. The active flag is added here because
    // without it the guard would stop each report with a warning.
    auto account = accountWithRecord(recordStatus, recordType);
    account->registrationFields().flags.isRegistrationActive = true;
    account->registration()->setRetries(retries);
    account->registration()->setMainID(recordType == 0 ? "+15550100001" : "someone@example.com");
    return account;
  }

  // Writes both lists on each call. Leaving out `vetted` stores an empty vetted list and does not
  // keep the one the account had.
  void setAliases(Account& account, const std::vector<std::pair<std::string, int64_t>>& aliases,
                  const std::vector<std::string>& vetted = {}) {
    Value::Array entries;
    for (const auto& [alias, status] : aliases) entries.push_back(record_test::aliasEntry(alias, status));
    account.setObjectForKey(Value(entries), k(kHVXServiceDefaultsAliasesKey));
    Value::Array vettedList;
    for (const std::string& alias : vetted) vettedList.push_back(Value(alias));
    account.setObjectForKey(Value(vettedList), k(kHVXServiceDefaultsVettedAliasesKey));
  }

  // The registrationFailedForAccount:needsDeletion: events sent, as "<topic> <unique ID> <YES|NO>".
  std::vector<std::string> failureEvents() const {
    // Events with other selectors are passed over. A matching one must carry its arguments in the
    // order unique ID, then the deletion flag; account "A" without removal gives "<topic> A NO".
    std::vector<std::string> found;
    for (const auto& event : daemon_->events()) {
      if (event.selector != "registrationFailedForAccount:needsDeletion:") continue;
      const Value::Array* arguments = event.message.find(hvx::kCallArgumentsKey)->arrayValue();
      found.push_back(event.audience.topic.value_or("") + " " + (*arguments)[0].as<std::string>().value_or("") + " " +
                      ((*arguments)[1].as<bool>().value_or(false) ? "YES" : "NO"));
    }
    return found;
  }

  std::vector<std::string> alertIdentifiers() const {
    std::vector<std::string> identifiers;
    for (const auto& alert : alerts->addedNotifications()) identifiers.push_back(alert->identifier());
    return identifiers;
  }

  // Looks at all log records of any level and counts each at most once. Records from earlier cases
  // are included, so a loop has to compare with the count taken before its own calls.
  size_t warningsWith(const std::string& text) const {
    size_t n = 0;
    for (const auto& record : log_->records()) n += record.text.find(text) != std::string::npos;
    return n;
  }

  std::shared_ptr<NotingSMSCenter> sms = std::make_shared<NotingSMSCenter>();
  std::shared_ptr<NotingIDCenter> id = std::make_shared<NotingIDCenter>();
  std::shared_ptr<HandlesQueryCenter> deviceCenter = std::make_shared<HandlesQueryCenter>();
  // Notifications collect in the center, so tests that loop replace it for each case. The new one
  // must be installed again as well, since changing this pointer alone does not change the
  // installed instance.
  std::shared_ptr<QLUserNotificationCenter> alerts = std::make_shared<QLUserNotificationCenter>();
  std::shared_ptr<RecordingURLOpener> opener = std::make_shared<RecordingURLOpener>();
};

TEST_F(ControllerCallbacksTest, TheGuardStopsEveryReportThatIsNotForAnActivePrimaryAccountsOwnRecord) {
  struct Case {
    const char* name;
    const char* warning;  // null: silent
  };
  // Each row breaks one condition of the guard. A foreign record is passed over silently, because
  // such reports may well belong to another account; the other three are expected to leave a
  // warning.
  const Case cases[] = {
      {"another account's record", nullptr},
      {"not active", "Registration is not active on account"},
      {"ad hoc", "Ad hoc account"},
      {"Local", "Local account"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The registry is not emptied between these cases, so each account gets an ID of its own, G0
    // to G3.
    const std::string uniqueID = "G" + std::to_string(n++);
    std::shared_ptr<Account> account;
    if (std::string(c.name) == "ad hoc") {
      // The ad hoc account added next names "A" as its primary account, so that account has to be
      // there first.
      activeAccount(HVXDRegistrationStatusFailed);
      account = addAdHoc(uniqueID, record_test::kMessagingAdHoc, 1, "someone@example.com", "A");
      account->setRegistration(HVXVexloRegistration::init());
    } else if (std::string(c.name) == "Local") {
      account = add(uniqueID, record_test::kMessaging, 2, "local");
      account->setRegistration(HVXVexloRegistration::init());
    } else {
      account = add(uniqueID, record_test::kMessaging, 1, "someone@example.com");
      account->setRegistration(HVXVexloRegistration::init());
    }
    // The flag is set for all but the "not active" row, so each of the other rows is stopped by
    // its own reason and not by this one.
    account->registrationFields().flags.isRegistrationActive = std::string(c.name) != "not active";
    Record record = std::string(c.name) == "another account's record" ? HVXVexloRegistration::init() : account->registration();
    // Failed is the telling status: a starting registration that got past the guard would lift it,
    // as the next test shows. Finding it unchanged below means the report was stopped before
    // touching the record.
    record->setRegistrationStatus(HVXDRegistrationStatusFailed);
    later->clear();
    registry_->calls.clear();
    // The log is kept across cases, so the warnings and lines present now are subtracted later.
    const size_t warningsBefore = c.warning ? warningsWith(c.warning) : 0;
    const size_t linesBefore = log_->records().size();

    callbacks().registrationControllerRegistrationWillStart(account, record);
    callbacks().registrationControllerRegistrationUpdated(account, record);
    callbacks().registrationControllerRegistrationSucceeded(account, record);
    // Code 1 has the widest effect, shutting the account down and removing it. If it slipped
    // through, the registry's calls and the failure events would both show it.
    callbacks().registrationControllerRegistrationFailedErrorInfo(account, record, 1, std::nullopt);
    callbacks().registrationControllerDeregistrationWillStart(account, record);
    callbacks().registrationControllerDeregistrationSucceeded(account, record);

    EXPECT_EQ(record->registrationStatus(), HVXDRegistrationStatusFailed);
    EXPECT_TRUE(later->empty());
    EXPECT_TRUE(registry_->calls.empty());
    EXPECT_TRUE(failureEvents().empty());
    if (c.warning) {
      // One warning for each of the six reports sent above, so no report skips the guard or warns
      // twice.
      EXPECT_EQ(warningsWith(c.warning) - warningsBefore, 6u);
    } else {
      EXPECT_EQ(log_->records().size(), linesBefore);
    }
  }
}

TEST_F(ControllerCallbacksTest, ARegistrationStartingLiftsOnlyAFailedRecordBeforeTheStatusIsDerived) {
  auto failed = activeAccount(HVXDRegistrationStatusFailed);
  callbacks().registrationControllerRegistrationWillStart(failed, failed->registration());
  // The record must be lifted before the account's status is derived from it. Waiting for
  // authentication gives account status 2; derived first, the still failed record would have shown
  // the account as failed while it starts again.
  EXPECT_EQ(failed->registration()->registrationStatus(), HVXDRegistrationStatusWaitingForAuthentication);
  EXPECT_EQ(failed->registrationStatus(), 2);

  registry_->list.clear();
  auto authenticated = activeAccount(HVXDRegistrationStatusAuthenticated);
  callbacks().registrationControllerRegistrationWillStart(authenticated, authenticated->registration());
  // A record that has not failed keeps its progress. An authenticated one stays authenticated and
  // gives account status 3, so a new start does not send it back to the beginning.
  EXPECT_EQ(authenticated->registration()->registrationStatus(), HVXDRegistrationStatusAuthenticated);
  EXPECT_EQ(authenticated->registrationStatus(), 3);
}

TEST_F(ControllerCallbacksTest, SuccessOfAnAccountRecordValidatesTheRegisteredURIsAndResetsTheOthers) {
  // Registered: A and B. The account's aliases: A validated, C waiting for confirmation (2),
  // D validated but no longer registered, and the sentinel alias.
  auto account = activeAccount(HVXDRegistrationStatusRegistered);
  account->registration()->setUris(HVXVexloRegistration::StringList{"mailto:a@example.com", "mailto:b@example.com"});
  setAliases(*account, {{"a@example.com", 3}, {"c@example.com", 2}, {"d@example.com", 3},
                        {std::string(kHVXServiceDefaultsSentinelAlias), 0}});
  callbacks().registrationControllerRegistrationSucceeded(account, account->registration());

  // The success also makes calls that have nothing to do with aliases. Filtering by prefix keeps
  // the alias calls in their original order, so the next comparison checks their sequence too.
  std::vector<std::string> aliasCalls;
  for (const std::string& call : *later) {
    if (call.rfind("_set", 0) == 0 || call.rfind("_add", 0) == 0 || call.rfind("_remove", 0) == 0 ||
        call.rfind("_validate", 0) == 0) {
      aliasCalls.push_back(call);
    }
  }
  EXPECT_EQ(aliasCalls, (std::vector<std::string>{
                            "_setValidationStatus a@example.com 3 -1",
                            "_addAliases b@example.com",
                            "_setValidationStatus b@example.com 3 -1",
                            "_setValidationStatus d@example.com 1 -1",
                            "_setValidationStatus " + std::string(kHVXServiceDefaultsSentinelAlias) + " 3 -1",
                        }));
  EXPECT_EQ(Value(account->accountInfo()).get<std::string>(k(kHVXServiceDefaultsLoginAsKey)), "someone@example.com");
  EXPECT_EQ(Value(account->accountInfo()).get<bool>(k(kHVXServiceDefaultsHasEverRegistered)), true);
  EXPECT_EQ(account->registrationStatus(), 5);
  // The other devices are fetched again at once, after the aliases.
  EXPECT_EQ(std::count(later->begin(), later->end(), "_issueCriticalDependantCheck"), 1);
  // Compares positions in the list of calls. Both calls are known to be there from the checks
  // above, so neither find() can return the end and make the comparison meaningless.
  EXPECT_GT(std::find(later->begin(), later->end(), "_issueCriticalDependantCheck") - later->begin(),
            std::find(later->begin(), later->end(), "_setValidationStatus d@example.com 1 -1") - later->begin());
}

TEST_F(ControllerCallbacksTest, SuccessOfAPhoneRecordValidatesUnvalidatedAddressesAndDropsOtherUnvalidatedAliases) {
  auto account = activeAccount(HVXDRegistrationStatusRegistered, 0);
  // Four different situations: an e-mail address with status 1 is to be validated, a second phone
  // number with status 0 is to be dropped, an alias waiting with status 2 is to be left alone, and
  // the record's own number is already validated and vetted.
  setAliases(*account, {{"new@example.com", 1}, {"+15550100002", 0}, {"kept@example.com", 2}, {"+15550100001", 3}},
             {"+15550100001"});
  callbacks().registrationControllerRegistrationSucceeded(account, account->registration());

  EXPECT_NE(std::find(later->begin(), later->end(), "_validateAliases new@example.com"), later->end());
  EXPECT_NE(std::find(later->begin(), later->end(), "_removeAliases +15550100002"), later->end());
  // A phone record's success does not set a validation status on any alias, unlike that of an
  // account record, and no call at all may name the waiting address.
  for (const std::string& call : *later) {
    EXPECT_NE(call.rfind("_setValidationStatus", 0), 0u) << call;
    EXPECT_EQ(call.find("kept@example.com"), std::string::npos) << call;
  }
  EXPECT_EQ(Value(account->accountInfo()).get<std::string>(k(kHVXServiceDefaultsLoginAsKey)), "+15550100001");
}

TEST_F(ControllerCallbacksTest, ARequestedHandlesQueryRunsOnceAfterTheNextSuccess) {
  auto account = activeAccount(HVXDRegistrationStatusRegistered);
  setAliases(*account, {{"someone@example.com", 3}});
  // The request is kept as a flag on the account until a registration succeeds. The flag has to be
  // cleared with the first query, or each later success would ask again.
  account->registrationFields().flags.shouldRequeryHandles = true;
  callbacks().registrationControllerRegistrationSucceeded(account, account->registration());
  EXPECT_EQ(deviceCenter->queries, 1);
  // The center fails the query at once, and the flag is down all the same, so a failed query is
  // not repeated at the next success.
  EXPECT_FALSE(account->registrationFields().flags.shouldRequeryHandles);
  callbacks().registrationControllerRegistrationSucceeded(account, account->registration());
  EXPECT_EQ(deviceCenter->queries, 1);
}

TEST_F(ControllerCallbacksTest, EachFailureCodeRetriesOrShutsTheAccountDown) {
  struct Case {
    const char* name;
    int64_t error;
    int64_t recordType;
    int32_t retries;
    bool notifySMS;
    // What follows: the shutdown (disabled, clients told), with removal for code 1.
    bool shutDown;
    bool removed;
    std::vector<std::string> alerts;
    std::vector<std::string> centerCalls;  // sms.* then id.*
    int64_t recordStatus;                  // after
    // A retry of an account record counts one up, a retry of a phone record leaves the number as
    // it was, and a shutdown ends with 0.
    int32_t retriesAfter;
  };
  const int64_t failed = HVXDRegistrationStatusFailed;
  // Codes 10 and 11 are retried, the others shut the account down. A phone record is sent for
  // identification again even with retries at 3. An account record authenticates again while
  // retries are 0, 1 or 2, going 2 to 3 on the last attempt; at 3 it is shut down and the number
  // returns to 0. Codes 3 and 4 show the "Disabled" alert just when NotifySMS is on, but reset the
  // SMS counter either way.
  const Case cases[] = {
      {"1 not supported", 1, 1, 0, false, true, true, {}, {}, failed, 0},
      {"3 without NotifySMS", 3, 0, 0, false, true, false, {}, {"sms.resetSMSCounterAfterCoolDown"}, failed, 0},
      {"3 with NotifySMS", 3, 0, 0, true, true, false, {"Disabled"}, {"sms.resetSMSCounterAfterCoolDown"}, failed, 0},
      {"4 without NotifySMS", 4, 0, 0, false, true, false, {}, {"sms.resetSMSCounterAfterCoolDown"}, failed, 0},
      {"4 with NotifySMS", 4, 0, 0, true, true, false, {"Disabled"}, {"sms.resetSMSCounterAfterCoolDown"}, failed, 0},
      {"5 garbage signature", 5, 0, 0, false, true, false, {}, {}, failed, 0},
      {"12 bad push token", 12, 1, 0, false, true, false, {}, {}, failed, 0},
      {"30 rate limited", 30, 1, 0, false, true, false, {}, {}, failed, 0},
      {"35 SMS switched off", 35, 0, 0, false, true, false, {}, {}, failed, 0},
      {"2 not listed", 2, 1, 0, false, true, false, {}, {}, failed, 0},
      {"32 not listed", 32, 1, 0, false, true, false, {}, {}, failed, 0},
      {"10 phone record", 10, 0, 0, false, false, false, {}, {"sms.sendRegistration"},
       HVXDRegistrationStatusWaitingForAuthenticationResponse, 0},
      {"11 phone record", 11, 0, 3, false, false, false, {}, {"sms.sendRegistration"},
       HVXDRegistrationStatusWaitingForAuthenticationResponse, 3},
      {"10 account record, retries 0", 10, 1, 0, false, false, false, {}, {"id.authenticate forceNewToken"},
       HVXDRegistrationStatusWaitingForAuthentication, 1},
      {"11 account record, retries 1", 11, 1, 1, false, false, false, {}, {"id.authenticate forceNewToken"},
       HVXDRegistrationStatusWaitingForAuthentication, 2},
      {"11 account record, retries 2", 11, 1, 2, false, false, false, {}, {"id.authenticate forceNewToken"},
       HVXDRegistrationStatusWaitingForAuthentication, 3},
      {"10 account record, retries 3", 10, 1, 3, false, true, false, {}, {}, failed, 0},
      {"11 account record, retries 3", 11, 1, 3, false, true, false, {}, {}, failed, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry_->list.clear();
    registry_->calls.clear();
    daemon_->clear();
    sms->calls.clear();
    id->calls.clear();
    alerts = std::make_shared<QLUserNotificationCenter>();
    hvx::Instances::installForTesting<QLUserNotificationCenter>(alerts);
    // Written in each row, also when false, because the preference outlasts the row that set it.
    QLSetDomainBoolForKey("com.vexlo.conference", "NotifySMS", c.notifySMS);
    auto account = activeAccount(failed, c.recordType, c.retries);
    const std::string uniqueID = account->uniqueID();
    Record record = account->registration();
    // A different token per row, token-0, token-1 and so on, so that one left over from an earlier
    // row cannot pass for this row's.
    record->setAuthenticationToken(hvx::SensitiveString("token-" + std::to_string(n++)));
    // Certificates and URIs are filled in so that the checks after a retry can see them being
    // cleared. On an empty record those checks would pass without anything having happened.
    record->setAuthenticationCert(hvx::Data{1, 2, 3});
    record->setRegistrationCert(hvx::Data{4, 5, 6});
    record->setUris(HVXVexloRegistration::StringList{"mailto:someone@example.com"});

    callbacks().registrationControllerRegistrationFailedErrorInfo(account, record, c.error, std::nullopt);

    std::vector<std::string> registryCalls;
    // The order is part of the expectation: the account is disabled first and removed second, and
    // with a retry the registry is not called at all.
    if (c.shutDown) registryCalls.push_back("_disablePrimaryAccountWithUniqueID " + uniqueID);
    if (c.removed) registryCalls.push_back("removeAccount " + uniqueID);
    EXPECT_EQ(registry_->calls, registryCalls);
    // The flag in the event agrees with the removal, so the clients hear YES for code 1 and NO for
    // the other shutdowns. A retry sends no failure event, since the account may still recover.
    EXPECT_EQ(failureEvents(), c.shutDown ? std::vector<std::string>{std::string(record_test::kMessaging) + " " +
                                                                     uniqueID + (c.removed ? " YES" : " NO")}
                                          : std::vector<std::string>{});
    EXPECT_EQ(std::count(later->begin(), later->end(), "stopRegistrationAgent"), c.shutDown ? 1 : 0);
    // Emptied after the count, so that the next row counts only its own calls.
    later->clear();
    EXPECT_EQ(alertIdentifiers(), c.alerts);
    // The calls of both centers are joined, SMS first. Their order between the two centers is
    // therefore not checked, which does no harm here because no row expects calls to both.
    std::vector<std::string> centerCalls = sms->calls;
    centerCalls.insert(centerCalls.end(), id->calls.begin(), id->calls.end());
    EXPECT_EQ(centerCalls, c.centerCalls);
    EXPECT_EQ(record->registrationStatus(), c.recordStatus);
    EXPECT_EQ(record->retries(), c.retriesAfter);
    if (!c.shutDown && c.recordType == 0) {
      // A phone record starts over from a new identification: nothing of the old one is kept.
      EXPECT_FALSE(record->mainID());
      EXPECT_FALSE(record->authenticationToken());
      EXPECT_FALSE(record->authenticationCert());
      EXPECT_EQ(account->registrationStatus(), 2);
    }
    if (!c.shutDown && c.recordType == 1) {
      // An account record authenticates again for a new token and its confirmed address waits
      // as a candidate; no registration certificate or URIs are kept.
      EXPECT_FALSE(record->authenticationToken());
      EXPECT_FALSE(record->registrationCert());
      EXPECT_FALSE(record->uris());
      EXPECT_EQ(record->candidateEmails(), HVXVexloRegistration::StringList{"someone@example.com"});
      EXPECT_EQ(account->registrationStatus(), 2);
    }
    if (c.shutDown) {
      EXPECT_EQ(account->registrationStatus(), -1);
      // The clients get the code exactly as the controller reported it, also after the retries
      // have run out, for example 10 with status -1.
      EXPECT_EQ(account->registrationError(), c.error);
    }
  }
}

TEST_F(ControllerCallbacksTest, ServerRefusalShowsItsAlertAndOpensOnlyAnHttpsActionURLOnTheActionButton) {
  const ValueDictionary action{{"button", "Contact Support"}, {"url", "https://support.example.com/help"}};
  const ValueDictionary withTexts{{"title", "Can't set up"}, {"message", "Contact support."}, {"button", "Close"},
                                  {"action", Value(action)}};
  struct Case {
    const char* name;
    ValueDictionary info;
    QLUserNotificationResponse response;
    bool alert;
    std::vector<std::string> opened;
  };
  ValueDictionary insecure = withTexts;
  insecure.set("action", Value(ValueDictionary{{"button", "Contact Support"}, {"url", "http://support.example.com/"}}));
  ValueDictionary notAURL = withTexts;
  notAURL.set("action", Value(ValueDictionary{{"button", "Contact Support"}, {"url", "https://exa mple.com/"}}));
  const Case cases[] = {
      {"action button", withTexts, QLUserNotificationResponse::defaultButton, true,
       {"https://support.example.com/help"}},
      {"close button", withTexts, QLUserNotificationResponse::otherButton, true, {}},
      {"dismissed", withTexts, QLUserNotificationResponse::cancelled, true, {}},
      {"only an action", ValueDictionary{{"action", Value(action)}}, QLUserNotificationResponse::defaultButton, false,
       {}},
      {"plain http", insecure, QLUserNotificationResponse::defaultButton, true, {}},
      {"no URL", notAURL, QLUserNotificationResponse::defaultButton, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry_->list.clear();
    registry_->calls.clear();
    opener->opened.clear();
    alerts = std::make_shared<QLUserNotificationCenter>(c.response);
    hvx::Instances::installForTesting<QLUserNotificationCenter>(alerts);
    auto account = activeAccount(HVXDRegistrationStatusFailed);
    callbacks().registrationControllerRegistrationFailedErrorInfo(account, account->registration(), 31,
                                                                 Value(c.info));
    engine_.runReady();

    const auto added = alerts->addedNotifications();
    ASSERT_EQ(added.size(), c.alert ? 1u : 0u);
    if (c.alert) {
      EXPECT_EQ(added[0]->identifier(), "ServerAlerts");
      EXPECT_EQ(added[0]->title(), "Can't set up");
      EXPECT_EQ(added[0]->message(), "Contact support.");
      EXPECT_EQ(added[0]->defaultButton(), "Contact Support");
      EXPECT_FALSE(added[0]->alternateButton());
      EXPECT_EQ(added[0]->otherButton(), "Close");
    }
    EXPECT_EQ(opener->opened, c.opened);
    // The alert, or none, changes nothing of the shutdown.
    EXPECT_EQ(registry_->calls, std::vector<std::string>{"_disablePrimaryAccountWithUniqueID A"});
    // The server's alert stays with the account for its clients.
    const auto stored = Value(account->accountInfo()).get<ValueDictionary>(k(kHVXServiceDefaultsRegistrationInfoKey));
    ASSERT_TRUE(stored);
    EXPECT_EQ(Value(*stored).get<ValueDictionary>(k(kHVXServiceDefaultsRegistrationInfoAlertInfoKey)), c.info);
  }
}

TEST_F(ControllerCallbacksTest, ShutdownTellsTheClientsOfTheAccountAndOfItsAdHocAccounts) {
  auto account = activeAccount(HVXDRegistrationStatusFailed);
  // Account "H" hangs on "A" and belongs to another service, so its clients listen on a different
  // topic and would not hear an event sent for "A" alone.
  addAdHoc("H", record_test::kMessagingAdHoc, 1, "someone@example.com", "A");
  callbacks().registrationControllerRegistrationFailedErrorInfo(account, account->registration(), 1, std::nullopt);
  // Each on the topic of its own service.
  std::vector<std::string> topics;
  for (const auto& event : daemon_->events()) {
    if (event.selector == "registrationFailedForAccount:needsDeletion:") topics.push_back(event.audience.topic.value_or(""));
  }
  EXPECT_EQ(topics, (std::vector<std::string>{record_test::kMessaging, record_test::kMessagingAdHoc}));
  // The registry is asked to disable and remove "A" only. The ad hoc account is told of the
  // failure but gets no registry call of its own.
  EXPECT_EQ(registry_->calls, (std::vector<std::string>{"_disablePrimaryAccountWithUniqueID A", "removeAccount A"}));
}

TEST_F(ControllerCallbacksTest, ANewIdentificationIsStartedOnlyForAnEnabledPhoneRecord) {
  struct Case {
    const char* name;
    int64_t recordType;
    bool disabled;
    bool reidentified;
  };
  // Each of the last two rows changes one condition of the first: the type of the record or its
  // disabled flag. Either one alone is enough to prevent the new identification.
  const Case cases[] = {
      {"phone record", 0, false, true},
      {"account record", 1, false, false},
      {"disabled phone record", 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry_->list.clear();
    later->clear();
    auto account = activeAccount(HVXDRegistrationStatusRegistered, c.recordType);
    account->registration()->setIsDisabled(c.disabled);
    // No record is named: the request is the same for every listening account.
    side->listenerFor(account)->registrationControllerNeedsNewRegistration(*controller);
    // The YES is part of the noted text, so a call that passed NO would not be counted.
    EXPECT_EQ(std::count(later->begin(), later->end(), "reregisterAndReidentify YES"), c.reidentified ? 1 : 0);
  }
}

TEST_F(ControllerCallbacksTest, TheListenerPassesTheControllersReportsOnWithoutAnEmptyInfo) {
  auto account = activeAccount(HVXDRegistrationStatusFailed);
  auto listener = side->listenerFor(account);
  // The listener receives a null Value where the operations take an optional. It must pass that on
  // as "no info", so that no empty alert entry ends up in the account's stored info.
  listener->registrationControllerRegistrationFailedErrorInfo(*controller, account->registration(), 30, Value());
  const auto stored = Value(account->accountInfo()).get<ValueDictionary>(k(kHVXServiceDefaultsRegistrationInfoKey));
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->contains(k(kHVXServiceDefaultsRegistrationInfoAlertInfoKey)));
  // The report itself still arrives: code 30 disables the account without removing it, just as
  // when the operations are called directly.
  EXPECT_EQ(registry_->calls, std::vector<std::string>{"_disablePrimaryAccountWithUniqueID A"});
}

}  // namespace
}  // namespace lifecycle_test
