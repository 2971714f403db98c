// What the controller does with each center result: the next request, the bounded retries with
// a fresh account token, the notices, and the results it leaves alone.
#include <functional>
#include <string>
#include <vector>

#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "tests/HVXAgent/regcontroller/ControllerFixture.h"

namespace regcontroller_test {
namespace {

using Calls = std::vector<std::string>;

// Makes the controller in SetUp, so each test can hand it center results straight away by calling
// the center callbacks itself, with the scripted center as the first argument.
class ControllerResultsTest : public ControllerTest {
 protected:
  void SetUp() override {
    // The base part has to run first: it installs the centers to which the new controller adds its
    // listeners.
    ControllerTest::SetUp();
    makeController();
  }

  // An account record with its token and certificate, ready to register.
  Registration readyAccount(int64_t status = HVXDRegistrationStatusAuthenticated) {
    // The region, its phone number and an empty but present list of vetted e-mails leave nothing
    // to ask for, so a retry can go straight to hvx.sendRegistration. Without them the controller
    // would start with profile queries.
    Registration r = make({.token = true, .cert = true, .status = status, .regionID = "R:US",
                           .regionBasePhoneNumber = "+15555550100", .vettedEmails = std::vector<std::string>{}});
    // make puts the token only into the password manager; the record needs its own copy to count
    // as holding one.
    r->setAuthenticationToken(hvx::SensitiveString("account-token"));
    return r;
  }
  Registration phoneRecord() {
    // A phone record has no profile ID. Its token flag stores a signature in the keychain fake for
    // this same number instead of an account token.
    Registration r = make({.type = 0, .mainID = "+15550100", .profileID = std::nullopt, .token = true, .cert = true,
                           .status = HVXDRegistrationStatusAuthenticated});
    return r;
  }
  // Counts log records that contain the text, not occurrences, so a record holding it twice counts
  // once. It is for lines that must appear an exact number of times, where logged() would accept
  // repeats.
  size_t loggedCount(std::string_view text) const {
    size_t count = 0;
    for (const hvx::LogRecord& record : log_->records()) count += record.text.find(text) != std::string::npos;
    return count;
  }
};

// Follows the retry counter of the HVX authentication for error 18. Calls one to three raise it to
// 1, 2 and 3 and each ask for a new token; the fourth finds it at 3, asks for nothing, reports the
// failure once and sets it back to 0.
TEST_F(ControllerResultsTest, HVXAuthenticationLoginFailureRenewsTheTokenThreeTimesThenFailsOnce) {
  Registration r = readyAccount();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // Each pass drops the token, so it is put back here; otherwise the check that it is gone would
    // prove nothing after the first pass.
    r->setAuthenticationToken(hvx::SensitiveString("account-token"));
    controller_->centerFailedHVXAuthenticationErrorInfo(*hvx_, r, 18, hvx::Value());
    EXPECT_EQ(journal_.calls, Calls{"id.authenticateRegistration(newToken)"}) << "attempt " << attempt;
    EXPECT_EQ(r->retries(), attempt);
    EXPECT_EQ(r->registrationStatus(), HVXDRegistrationStatusWaitingForAuthentication);
    EXPECT_FALSE(r->authenticationToken()) << "the token is dropped before a new one is asked for";
    EXPECT_TRUE(listener_->events.empty());
    journal_.clear();
  }
  // No token is put back for this call, as the limit is reached and none will be renewed.
  controller_->centerFailedHVXAuthenticationErrorInfo(*hvx_, r, 18, hvx::Value());
  EXPECT_TRUE(journal_.calls.empty());
  EXPECT_EQ(listener_->events, Calls{"failed 18"});
  EXPECT_EQ(r->retries(), 0);
  EXPECT_EQ(r->registrationStatus(), HVXDRegistrationStatusFailed);
  EXPECT_EQ(loggedCount("Too many retries, failing"), 1u);
  EXPECT_EQ(keychain_->removals[r.get()], 1) << "a failed account record leaves the registration store";
}

// The account authentication allows one renewal more than the HVX authentication: four failures
// raise the counter to 4, and the fifth reports the failure and resets it to 0. A renewal also
// drops the registration certificate and the URIs, since the record will have to register anew.
TEST_F(ControllerResultsTest, AccountAuthenticationLoginFailureRenewsTheTokenFourTimesThenFailsOnce) {
  Registration r = readyAccount();
  r->setRegistrationCert(hvx::Data{1});
  r->setUris(std::vector<std::string>{"mailto:user@example.com"});
  // The certificate and URIs are set once before the loop, so the first failure clears them and
  // the later passes check that they stay cleared.
  for (int attempt = 1; attempt <= 4; ++attempt) {
    controller_->centerFailedAuthenticationErrorInfo(*id_, r, 18, hvx::Value());
    EXPECT_EQ(journal_.calls, Calls{"id.authenticateRegistration(newToken)"}) << "attempt " << attempt;
    EXPECT_EQ(r->retries(), attempt);
    EXPECT_FALSE(r->registrationCert());
    EXPECT_FALSE(r->uris());
    journal_.clear();
  }
  EXPECT_TRUE(listener_->events.empty());
  controller_->centerFailedAuthenticationErrorInfo(*id_, r, 18, hvx::Value(hvx::ValueDictionary{{"title", "t"}}));
  EXPECT_TRUE(journal_.calls.empty());
  EXPECT_EQ(listener_->events, Calls{"failed 18"});
  EXPECT_EQ(r->retries(), 0);
}

// Two ways past the retry: error 18 during a simple authentication, and an error other than 18
// without one. Both give a single failure notice, no request for a token and a counter still at 0.
TEST_F(ControllerResultsTest, ASimpleAuthenticationFailsAtOnceAndOtherErrorsAreNotRetried) {
  struct Case {
    const char* name;
    bool simple;
    int64_t error;
  };
  for (const Case& c : {Case{"simple", true, 18}, Case{"other error", false, 21}}) {
    SCOPED_TRACE(c.name);
    // A new record for each case, so the status and flags left by the first failure cannot affect
    // the second.
    Registration r = readyAccount();
    r->setRunningSimpleAuthentication(c.simple);
    listener_->events.clear();
    journal_.clear();
    controller_->centerFailedAuthenticationErrorInfo(*id_, r, c.error, hvx::Value());
    EXPECT_TRUE(journal_.calls.empty());
    EXPECT_EQ(listener_->events, Calls{"failed " + std::to_string(c.error)});
    EXPECT_EQ(r->retries(), 0);
  }
}

TEST_F(ControllerResultsTest, AnAuthenticationFailureBeforeSetUpChangesNothing) {
  // Replaces the monitor after the controller was made, so the controller has to look at the
  // current one when the failure arrives. Error 18 would otherwise start a token renewal.
  installMonitor({.setup = false});
  Registration r = readyAccount();
  r->setRegistrationCert(hvx::Data{1});
  controller_->centerFailedAuthenticationErrorInfo(*id_, r, 18, hvx::Value());
  EXPECT_TRUE(journal_.calls.empty());
  EXPECT_TRUE(listener_->events.empty());
  EXPECT_EQ(r->retries(), 0);
  EXPECT_TRUE(r->registrationCert());
  EXPECT_EQ(r->registrationStatus(), HVXDRegistrationStatusAuthenticated);
  EXPECT_TRUE(logged("System not setup, ignoring auth failure and not proceeding"));
}

// Listeners run inside the failure handling and may change the record. Here one sets a registering
// status during the notice, and the controller must look at the record again afterwards and
// unregister it.
TEST_F(ControllerResultsTest, AnAuthenticationFailureUnregistersARecordAListenerMovedOn) {
  struct Mover final : RecordingListener {
    void note(std::string event, Registration r) override {
      // The status is changed before the base class gets the record, because the record is moved
      // from on the next line. The null check covers notices that carry no record.
      if (r && event.starts_with("failed")) r->setRegistrationStatus(HVXDRegistrationStatusHTTPRegistering);
      RecordingListener::note(std::move(event), std::move(r));
    }
  };
  auto mover = std::make_shared<Mover>();
  controller_->addListener(mover);
  Registration r = readyAccount();
  // Together with the authentication certificate from readyAccount this makes both certificates
  // that unregistering needs; without it the controller would refuse and no deregistration would
  // be sent.
  r->setRegistrationCert(hvx::Data{1});
  controller_->centerFailedAuthenticationErrorInfo(*id_, r, 21, hvx::Value());
  // The order matters: the failure notice comes first, as it is what moves the record on, and the
  // deregistration follows.
  EXPECT_EQ(mover->events, (Calls{"failed 21", "deregistrationWillStart"}));
  EXPECT_EQ(journal_.calls, Calls{"hvx.sendDeregistration"});
}

// Errors 10 and 11 of the HVX authentication, by record type and state.
TEST_F(ControllerResultsTest, SignatureErrorsByRecord) {
  // The record is a function, not a value, because making one also writes to the shared password
  // manager and keychain. Built up front, the case that clears the tokens would take them from the
  // cases before it.
  struct Case {
    const char* name;
    int64_t error;
    std::function<Registration()> record;
    Calls calls;
    Calls events;
    std::optional<std::vector<std::string>> candidates;
  };
  const std::vector<Case> cases = {
      {"account 10 at status 6 with a token", 10, [this] { return readyAccount(); },
       Calls{"hvx.sendRegistration"}, {}, std::vector<std::string>{"user@example.com"}},
      {"account 11 at status 6 with a token", 11, [this] { return readyAccount(); },
       Calls{"hvx.sendRegistration"}, {}, std::nullopt},
      {"account 10 at status 5 with a token", 10,
       [this] { return readyAccount(HVXDRegistrationStatusAuthenticating); }, Calls{}, Calls{"failed 10"},
       std::vector<std::string>{"user@example.com"}},
      {"account 10 without a token", 10,
       [this] {
         Registration r = readyAccount();
         // The token is taken from the record and from the password manager, so none is left to
         // register with and the controller has to ask for a new one.
         r->setAuthenticationToken(std::nullopt);
         passwords_->tokens.clear();
         return r;
       },
       Calls{"id.authenticateRegistration(newToken)"}, {}, std::vector<std::string>{"user@example.com"}},
      {"account 11 after three retries", 11,
       [this] {
         Registration r = readyAccount();
         // Starts at the limit, so a single error 11 gives up; the same error on a record with no
         // retries sends the registration again.
         r->setRetries(3);
         return r;
       },
       Calls{}, Calls{"failed 11"}, std::nullopt},
      {"phone 10", 10, [this] { return phoneRecord(); }, Calls{"sms.sendRegistration"}, {}, std::nullopt},
      {"phone 11", 11, [this] { return phoneRecord(); }, Calls{"sms.sendRegistration"}, {}, std::nullopt},
      {"phone 18", 18, [this] { return phoneRecord(); }, Calls{"sms.sendRegistration"}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registration r = c.record();
    r->setUris(std::vector<std::string>{"mailto:user@example.com"});
    journal_.clear();
    listener_->events.clear();
    controller_->centerFailedHVXAuthenticationErrorInfo(*hvx_, r, c.error, hvx::Value());
    EXPECT_EQ(journal_.calls, c.calls);
    EXPECT_EQ(listener_->events, c.events);
    // The counter left on the record tells a retried account from one that gave up, and candidates
    // are compared only for the former. Phone records take the last branch: errors 10, 11 and 18
    // all send them back to the SMS center without counting a retry.
    if (r->registrationType() == kHVXRegistrationTypeAccount && r->retries() > 0) {
      EXPECT_FALSE(r->uris()) << "a retry clears the registered URIs";
      EXPECT_EQ(r->candidateEmails(), c.candidates);
    } else if (r->registrationType() == kHVXRegistrationTypeAccount) {
      EXPECT_TRUE(r->uris()) << "giving up changes nothing but the counter";
    } else {
      EXPECT_TRUE(r->uris()) << "a phone record only goes back to identification";
      EXPECT_EQ(r->retries(), 0);
    }
  }
}

// The center keeps the credential on a rate limit (30) and on an unanswered request (8) and
// authenticates again itself: the controller only logs.
TEST_F(ControllerResultsTest, NotFatalErrorsLeaveTheRecordToTheCentersRetry) {
  for (int64_t error : {30, 8}) {
    // Both records are made again for each error, so the second error also meets records in their
    // first state.
    for (Registration r : {readyAccount(), phoneRecord()}) {
      SCOPED_TRACE(std::to_string(error) + (r->registrationType() == 0 ? " phone" : " account"));
      journal_.clear();
      listener_->events.clear();
      controller_->centerFailedHVXAuthenticationErrorInfo(*hvx_, r, error, hvx::Value());
      EXPECT_TRUE(journal_.calls.empty()) << "no new identification, no new token";
      EXPECT_TRUE(listener_->events.empty());
      EXPECT_EQ(r->registrationStatus(), HVXDRegistrationStatusAuthenticated);
      // Checked for both kinds of record, although only readyAccount sets a token on the record
      // itself; phoneRecord just stores a signature in the keychain fake.
      EXPECT_TRUE(r->authenticationToken());
      EXPECT_EQ(r->retries(), 0);
    }
  }
}

TEST_F(ControllerResultsTest, AnyOtherHVXAuthenticationErrorIsAFailureWithoutTheInfo) {
  Registration r = readyAccount();
  // Error 9 is neither one of those that renew a credential (10, 11 and 18) nor one left to the
  // center (8 and 30), so it fails at once and the counter stays at 0.
  controller_->centerFailedHVXAuthenticationErrorInfo(*hvx_, r, 9, hvx::Value(hvx::ValueDictionary{{"a", "b"}}));
  EXPECT_EQ(listener_->events, Calls{"failed 9"});
  EXPECT_EQ(r->retries(), 0);
}

TEST_F(ControllerResultsTest, SucceededHVXAuthenticationRegistersAPhoneRecordDirectly) {
  Registration phone = phoneRecord();
  controller_->centerSucceededHVXAuthentication(*hvx_, phone);
  // One result for the phone record is expected to put two sendRegistration calls in the journal,
  // so a change that alters this count shows up here.
  EXPECT_EQ(journal_.calls, (Calls{"hvx.sendRegistration", "hvx.sendRegistration"}));

  journal_.clear();
  // Made without a region and without vetted e-mails, unlike readyAccount, so the controller has
  // to query before it can register.
  Registration account = make({.token = true, .cert = true, .status = HVXDRegistrationStatusAuthenticating});
  account->setAuthenticationToken(hvx::SensitiveString("account-token"));
  controller_->centerSucceededHVXAuthentication(*hvx_, account);
  EXPECT_EQ(journal_.calls, (Calls{"hvx.queryValidatedEmails(prompt)", "id.queryInitialInvitationContext"}))
      << "an account record waits for its profile queries";
}

// Success is reported in all four cases, whether or not a query goes out. The query is sent when
// the vetted e-mails were never set, or when the record registers with its own handle only and
// that handle is not known. An empty vetted list counts as an answer, as the third case shows.
TEST_F(ControllerResultsTest, SucceededRegistrationQueriesMissingHandlesThenReportsSuccess) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> vetted;
    bool ownHandleOnly;
    std::optional<std::string> ownHandle;
    bool queried;
  };
  for (const Case& c : {Case{"no vetted e-mails", std::nullopt, false, std::nullopt, true},
                        Case{"own handle empty", std::vector<std::string>{}, true, std::string(), true},
                        Case{"own handle known", std::vector<std::string>{}, true, std::string("mailto:u"), false},
                        Case{"vetted e-mails known", std::vector<std::string>{"u@example.com"}, false, std::nullopt,
                             false}}) {
    SCOPED_TRACE(c.name);
    Registration r = readyAccount(HVXDRegistrationStatusRegistered);
    r->setVettedEmails(c.vetted);
    r->setShouldRegisterUsingKSHandle(c.ownHandleOnly);
    r->setKSHandle(c.ownHandle);
    journal_.clear();
    listener_->events.clear();
    controller_->centerSucceededRegistration(*hvx_, r);
    EXPECT_EQ(journal_.calls, c.queried ? Calls{"hvx.queryValidatedEmails"} : Calls{});
    EXPECT_EQ(listener_->events, Calls{"succeeded"});
  }
}

TEST_F(ControllerResultsTest, RegistrationResultsReachTheListeners) {
  Registration first = readyAccount();
  Registration disabled = readyAccount();
  // Only this record is disabled, so the list of two given to the controller must reach the
  // listeners as a list of one.
  disabled->setIsDisabled(true);
  controller_->centerFailedRegistrationErrorInfo(*hvx_, first, 12, hvx::Value());
  controller_->centerAllSucceededRegistrations(*hvx_, {first, disabled});
  EXPECT_EQ(listener_->events, (Calls{"failed 12", "allSucceeded 1"}));
  ASSERT_EQ(listener_->allSucceeded.size(), 1u);
  // Checks which record is left as well as how many; the event text holds only the count.
  EXPECT_EQ(listener_->allSucceeded[0], std::vector<Registration>{first});
}

// An answer leads to a request when the record is authenticated, or is registered but lacks its
// authentication certificate. A registered record that has one is complete, so the answer is
// stored and nothing is sent.
TEST_F(ControllerResultsTest, ValidatedEmailAnswersMoveOnOnlyARecordThatNeedsIt) {
  struct Case {
    const char* name;
    int64_t status;
    bool cert;
    bool sends;
  };
  for (const Case& c : {Case{"authenticated", HVXDRegistrationStatusAuthenticated, true, true},
                        Case{"registered without certificate", HVXDRegistrationStatusRegistered, false, true},
                        Case{"registered with certificate", HVXDRegistrationStatusRegistered, true, false}}) {
    SCOPED_TRACE(c.name);
    Registration r = make({.token = true, .cert = c.cert, .status = c.status, .regionID = "R:US",
                           .regionBasePhoneNumber = "+15555550100"});
    r->setAuthenticationToken(hvx::SensitiveString("account-token"));
    journal_.clear();
    // The answer holds no addresses, and it must still turn the unset list into an empty one, or
    // the record would look as if its query were open.
    controller_->centerSucceededCurrentEmailsRequestEmailInfo(*hvx_, r, {});
    EXPECT_EQ(r->vettedEmails(), std::vector<std::string>{}) << "no longer waiting for them";
    // Looks only at whether something was sent, since the request may differ between a record with
    // a certificate and one without.
    const bool sent = !journal_.calls.empty();
    EXPECT_EQ(sent, c.sends);
  }
  journal_.clear();
  // A failed e-mail query is not a failed registration: no request follows and no listener hears
  // of it.
  controller_->centerFailedCurrentEmailsRequestErrorInfo(*hvx_, make({}), 9, hvx::Value());
  EXPECT_TRUE(journal_.calls.empty());
  EXPECT_TRUE(listener_->events.empty());
}

TEST_F(ControllerResultsTest, IdentificationResults) {
  Registration phone = phoneRecord();
  // phoneRecord already has its authentication certificate, so the identified number goes on to
  // hvx.sendRegistration and not to hvx.authenticateRegistration.
  controller_->centerSucceededIdentificationPhoneNumberToken(*sms_, phone, "+15550100", hvx::SensitiveString("sig"));
  EXPECT_EQ(journal_.calls, Calls{"hvx.sendRegistration"});
  controller_->centerFailedIdentificationError(*sms_, phone, 6);
  // This result names no record, so its notice stands for the SMS center as a whole and not for
  // the phone record above.
  controller_->centerNeedsNewIdentification(*sms_);
  EXPECT_EQ(listener_->events, (Calls{"failed 6", "needsNew"}));
  EXPECT_TRUE(logged("SMS agent requested new identification"));
}

TEST_F(ControllerResultsTest, AccountAuthenticationSuccessesSendTheNextRequest) {
  // Made with a token but no certificate, so the next step is the HVX authentication and not the
  // registration itself.
  Registration r = make({.token = true, .status = HVXDRegistrationStatusAuthenticating, .regionID = "R:US",
                         .regionBasePhoneNumber = "+15555550100"});
  r->setAuthenticationToken(hvx::SensitiveString("account-token"));
  // The three results arrive for the same record one after another, and each must send its own
  // authentication request; an earlier one does not hold back the next.
  controller_->centerSucceededAuthentication(*id_, r);
  controller_->centerNoteRegistrationRequired(*id_, r);
  controller_->centerSucceededLinkHandlesConfirmationEmailAddress(*id_, r, "other@example.com");
  EXPECT_EQ(journal_.calls, (Calls{"hvx.authenticateRegistration", "hvx.authenticateRegistration",
                                   "hvx.authenticateRegistration"}));
  journal_.clear();
  // A verified region alone triggers nothing, even with the region and number the record already
  // has: no request and no notice.
  controller_->centerSucceededRegionValidationRegionIDPhoneNumberExtraContextVerified(
      *id_, r, std::string("R:US"), std::string("+15555550100"), hvx::Value(), true);
  EXPECT_TRUE(journal_.calls.empty());
  EXPECT_TRUE(listener_->events.empty());
}

TEST_F(ControllerResultsTest, AnInitialRegionQueryWithoutARegionLeavesItEmptyAndTheRecordRefused) {
  // The token and the vetted e-mails are there, so the region is the one thing missing and must be
  // the reason for the refusal.
  Registration r = make({.token = true, .status = HVXDRegistrationStatusAuthenticating,
                         .vettedEmails = std::vector<std::string>{}});
  r->setAuthenticationToken(hvx::SensitiveString("account-token"));
  controller_->centerSucceededInitialRegionQuery(*id_, r);
  EXPECT_EQ(r->regionID(), std::string());
  EXPECT_TRUE(journal_.calls.empty());
  EXPECT_TRUE(logged("Missing regionID, Not sending HVX Authentication/Register for: "));
}

// Every result about a disabled record only logs its ignore line.
TEST_F(ControllerResultsTest, ResultsForADisabledRecordOnlyLog) {
  // The record is otherwise ready to register, so being disabled is the only thing that can hold
  // the controller back.
  Registration r = readyAccount();
  r->setIsDisabled(true);
  // Starts at 1 so that both a counted retry, which would make it 2, and a reset to 0 would show
  // at the end. The two failures with error 18 would normally count one.
  r->setRetries(1);
  struct Case {
    std::function<void()> deliver;
    const char* line;
  };
  auto c = controller_;
  const std::vector<Case> cases = {
      {[&] { c->centerSucceededHVXAuthentication(*hvx_, r); }, "Ignoring succeeded HVX Authentication"},
      {[&] { c->centerFailedHVXAuthenticationErrorInfo(*hvx_, r, 18, hvx::Value()); }, "Ignoring failed HVX Authentication"},
      {[&] { c->centerSucceededRegistration(*hvx_, r); }, "Ignoring succeeded registration"},
      {[&] { c->centerSucceededCurrentEmailsRequestEmailInfo(*hvx_, r, {}); }, "Ignoring succeeded current emails request"},
      {[&] { c->centerSucceededIdentificationPhoneNumberToken(*sms_, r, "+1", hvx::SensitiveString("s")); },
       "Ignoring need for new identification"},
      {[&] { c->centerFailedIdentificationError(*sms_, r, 6); }, "Ignoring failed identification"},
      {[&] { c->centerSucceededAuthentication(*id_, r); }, "Ignoring succeeded authentication"},
      {[&] { c->centerSucceededInitialRegionQuery(*id_, r); }, "Ignoring succeeded initial region query"},
      {[&] { c->centerNoteRegistrationRequired(*id_, r); }, "Ignoring note registration required"},
      {[&] { c->centerSucceededLinkHandlesConfirmationEmailAddress(*id_, r, "e@example.com"); },
       "Ignoring succeeded link handles confirmation"},
      {[&] { c->centerFailedAuthenticationErrorInfo(*id_, r, 18, hvx::Value()); }, "Ignoring failed authentication"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.line);
    // Journal and notices are not cleared between deliveries, so a single stray request or notice
    // fails its own case and the ones after it. The log is kept as well, which works because the
    // expected lines all differ.
    each.deliver();
    EXPECT_TRUE(journal_.calls.empty());
    EXPECT_TRUE(listener_->events.empty());
    EXPECT_TRUE(logged(each.line));
  }
  // Checked once at the end, after all deliveries have acted on the same record, so no result may
  // have touched its counter or status on the way.
  EXPECT_EQ(r->retries(), 1);
  EXPECT_EQ(r->registrationStatus(), HVXDRegistrationStatusAuthenticated);
}

}  // namespace
}  // namespace regcontroller_test
