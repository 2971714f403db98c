// The profile authenticate answer's table, the events' guard for disabled records, the
// waiting requests served after a success, cancelling, and the metric of each event.
#include <string>
#include <vector>

#include "HVXAgent/registration/api/messages/HVXProfileValidateHandleMessage.h"
#include "platform/delivery/URLLoadingError.h"
#include "tests/HVXAgent/authentication/CenterFixture.h"

namespace authentication_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks how the answer to an authenticate request ends an authentication and what follows from
// it: events, the record's credentials, waiting requests and metrics. The helper takes a record to
// the point where that request is out, and the test then answers it or lets its delivery fail. The
// order of the scripted answers matters, since the center asks for a password only after the token
// fetch came back empty. The center changes the record in place, so the tests read the outcome
// from the record they passed in. Other tests fill the waiting queues directly and look at what a
// success or a cancellation leaves in them.
class CenterResultsTest : public CenterTest {
 protected:
  // Starts the record and answers the fetches up to a prompt answered with a password, so that
  // an authenticate request is out.
  void sendWithPassword(const Registration& r) {
    ASSERT_TRUE(center_->authenticateRegistration(r));
    // An empty answer holds neither user nor token, which makes the center fall back to the stored
    // password.
    ASSERT_TRUE(passwords_->answerTokenFetch({}));
    ASSERT_TRUE(passwords_->answerPasswordFetch({.username = "someone@example.com",
                                                 .password = hvx::SensitiveString("stored-password")}));
  }
};

// One result code and its effects. registrationEvent is a text looked for in the log; a success
// has none.
struct ResultCase {
  int64_t resultCode;
  std::string event;                  // what the listener hears
  std::optional<std::string> registrationEvent;
  bool credentialsKept;               // profile ID, own handle and token from the answer
  bool tokenStored;                   // setAuthToken with the password manager
};

// Code 5029 is the mixed case: it fails with error 27 and status -1, yet the record takes over the
// answer's credentials, and the password manager is not given the token. The other failures wipe
// the profile ID, own handle and token.
TEST_F(CenterResultsTest, AuthenticateResultTable) {
  const std::vector<ResultCase> cases = {
      {0, "succeeded", std::nullopt, true, true},
      {5000, "failed 18", "Unauthenticated", false, false},
      {5012, "failed 18", "Invalid name or password", false, false},
      {5029, "failed 27", "Not authorized", true, false},
      {5046, "failed 21", "Account disabled for security reasons", false, false},
      {5047, "failed 20", "Password change required", false, false},
      {5048, "failed 21", "Profile Blacklsited", false, false},
      {5099, "failed 9", "Auth failed: 5099", false, false},
      {1, "failed 9", "Auth failed: 1", false, false},
  };
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(c.resultCode);
    listener_->events.clear();
    passwords_->calls.clear();
    // Cleared so that the text searched for further down comes from this row and not from an
    // earlier one.
    log_->clear();
    // The old values differ from those in the answer. Kept credentials can thus be told from
    // leftovers: D:2002 must replace D:1001, and 0a0b0c0d must replace old-token.
    Registration r = make({.profileID = "D:1001", .storedToken = "old-token"});
    r->setKSHandle("mailto:old@example.com");
    sendWithPassword(r);
    const hvx::ValueDictionary alert{{"title", hvx::Value("server says")}};
    answerAuthenticate(c.resultCode, "D:2002", "0a0b0c0d", "mailto:someone@example.com", alert);
    EXPECT_THAT(listener_->events, ElementsAre(c.event));
    EXPECT_FALSE(center_->_registrationIsAuthenticating(r));
    if (c.credentialsKept) {
      EXPECT_EQ(r->profileID(), "D:2002");
      EXPECT_EQ(r->ksHandle(), "mailto:someone@example.com");
      EXPECT_EQ(tokenOf(r), "0a0b0c0d");
    } else {
      EXPECT_FALSE(r->profileID());
      EXPECT_FALSE(r->ksHandle());
      EXPECT_FALSE(tokenOf(r));
      // Looks at the whole store, so a token left behind under another key would show as well.
      EXPECT_TRUE(tokens_->tokens.empty());
    }
    // Tests for an empty list first, since back() needs an element. Only the last call counts,
    // because the fetches made on the way are recorded in the same list.
    const bool stored = !passwords_->calls.empty() && passwords_->calls.back().starts_with("setAuthToken");
    EXPECT_EQ(stored, c.tokenStored);
    if (c.tokenStored) {
      EXPECT_EQ(passwords_->calls.back(),
                "setAuthToken D:2002 someone@example.com Qalmo 0a0b0c0d mailto:someone@example.com 0");
    }
    if (c.event != "succeeded") {
      EXPECT_EQ(r->registrationStatus(), -1);
      // The failure carries the server's alert information.
      EXPECT_EQ(listener_->infos.back().get<std::string>("title"), "server says");
    }
    if (c.registrationEvent) {
      EXPECT_TRUE(log_->containsText(*c.registrationEvent));
    }
  }
}

TEST_F(CenterResultsTest, ADeliveryErrorIsJudgedByTheResultCodeAlone) {
  Registration r = make({});
  sendWithPassword(r);
  auto request = authenticateRequests().back();
  // The error says "timed out" but the result code is 0, and the code wins: the authentication
  // succeeds.
  ASSERT_TRUE(delivery_->failMessage(request, hvx::urlLoadingError(HVXURLLoadingErrorTimedOut, "slow"), 0));
  engine_.runReady();
  EXPECT_THAT(listener_->events, ElementsAre("succeeded"));
  // And a failed delivery with the no-answer code is a server error, its code in the URL slot.
  Registration other = make({.email = "other@example.com", .profileID = "D:9"});
  sendWithPassword(other);
  // No code is given, so the delivery's default stands for "no answer", which the center reports
  // as error 9.
  ASSERT_TRUE(delivery_->failMessage(authenticateRequests().back(),
                                     hvx::urlLoadingError(HVXURLLoadingErrorCannotConnectToHost, "refused")));
  engine_.runReady();
  EXPECT_THAT(listener_->events, ElementsAre("succeeded", "failed 9"));
  const std::string wifi = connectionType();
  // The metric numbers errors differently from the event: the failure heard as 9 is written as 11,
  // and a success is written as -1. The timed-out error of the first request leaves no trace, as
  // its URL slot is null.
  EXPECT_THAT(metrics(),
              ElementsAre("PXQMTLogRegistrationProfileAuthenticate(null, 1, " + wifi + ", 0, -1, null, null, null)",
                          "PXQMTLogRegistrationProfileAuthenticate(null, 0, " + wifi + ", 0, 11, null, -1004, null)"));
}

TEST_F(CenterResultsTest, AFailureWithoutDeliveryErrorPutsZeroInTheGenericSlot) {
  EXPECT_FALSE(center_->authenticateRegistration(make({.email = ""})));
  // An empty login is heard as error 16 and written as 18, two higher, just as 9 became 11 above.
  // The 0 after it is the generic slot, which is null when a delivery error fills the URL slot.
  EXPECT_THAT(metrics(), ElementsAre("PXQMTLogRegistrationProfileAuthenticate(null, 0, " + connectionType() +
                                     ", 0, 18, 0, null, null)"));
}

TEST_F(CenterResultsTest, ADisabledRecordHearsNothingAndStaysQueuedUntilCancelled) {
  Registration r = make({});
  sendWithPassword(r);
  // Disabled while the request is under way, so the answer meets a record that may no longer
  // report events.
  r->setIsDisabled(true);
  answerAuthenticate(5000);
  EXPECT_THAT(listener_->events, IsEmpty());
  EXPECT_THAT(metrics(), IsEmpty());
  // The status stays at 4, the value set on starting, where an enabled record would have dropped
  // to -1.
  EXPECT_EQ(r->registrationStatus(), 4);
  EXPECT_TRUE(center_->_registrationIsAuthenticating(r));
  EXPECT_TRUE(log_->containsText("registration is disabled"));
  // Further calls only log: nothing is asked again.
  passwords_->calls.clear();
  // Still true, because the record counts as authenticating; the call joins the old attempt and
  // does not start another.
  EXPECT_TRUE(center_->authenticateRegistration(r));
  EXPECT_THAT(passwords_->calls, IsEmpty());
  // Cancelling its actions, as the account side does when it disables, takes it out.
  center_->cancelActionsForRegistrationInfo(r);
  EXPECT_FALSE(center_->_registrationIsAuthenticating(r));
  r->setIsDisabled(false);
  EXPECT_TRUE(center_->authenticateRegistration(r));
  // The calls were cleared earlier and the disabled record added none, so this single call is the
  // new attempt's token fetch.
  EXPECT_EQ(passwords_->calls.size(), 1u);
}

// A waiting handle request of `r`, as the profile requests park them.
std::shared_ptr<HVXProfileValidateHandleMessage> waitingRequest(const Registration& r) {
  auto request = std::make_shared<HVXProfileValidateHandleMessage>();
  // The "info" entry is what ties a waiting request to its record. Sending takes the credentials
  // from that record, and cancelling uses it to find the requests to remove.
  request->setUserInfo(HVXMessageUserInfo{{"info", r}});
  return request;
}

TEST_F(CenterResultsTest, AfterASuccessEveryWaitingRequestGoesOutWithItsOwnRecordsCredentials) {
  Registration first = make({.email = "first@example.com", .profileID = "D:11", .storedToken = "token-11"});
  Registration second = make({.email = "second@example.com", .profileID = "D:22", .storedToken = "token-22"});
  // Gives the second record a push token of its own, so the check below can tell whose token was
  // put into its request.
  second->setPushToken(hvx::Data{9, 9});
  auto a = waitingRequest(second);
  auto b = waitingRequest(first);
  auto c = waitingRequest(second);
  // The queues are filled out of sending order and across records: a and c belong to the second
  // record, b to the first.
  center_->_setQueueForKey({a}, Center::kValidationQueue);
  center_->_setQueueForKey({b}, Center::kInitialContextQueue);
  center_->_setQueueForKey({c}, Center::kProfileValidationQueue);

  center_->authenticateRegistration(first);
  StoredTokenAnswer answer;
  answer.username = "first@example.com";
  answer.profileID = "D:11";
  answer.token = hvx::SensitiveString("token-11");
  // Only the first record authenticates here. The second already has a profile ID and a token, so
  // its requests can go out too.
  passwords_->answerTokenFetch(answer);

  EXPECT_THAT(listener_->events, ElementsAre("succeeded"));
  // In list order: initial context, validation, ..., profile validation.
  ASSERT_EQ(delivery_->sentMessages().size(), 3u);
  EXPECT_EQ(delivery_->sentMessages()[0], b);
  EXPECT_EQ(delivery_->sentMessages()[1], a);
  EXPECT_EQ(delivery_->sentMessages()[2], c);
  EXPECT_EQ(b->profileID(), "D:11");
  EXPECT_EQ(b->authToken()->value(), "token-11");
  EXPECT_EQ(a->profileID(), "D:22");
  EXPECT_EQ(a->authToken()->value(), "token-22");
  EXPECT_EQ(a->pushToken(), (hvx::Data{9, 9}));
  EXPECT_TRUE(a->ksAuthID());
  // Sent requests must leave their queues, or the next success would send them again.
  for (const char* key : {Center::kInitialContextQueue, Center::kValidationQueue,
                          Center::kProfileValidationQueue}) {
    EXPECT_THAT(center_->_queueForKey(key), IsEmpty()) << key;
  }
}

TEST_F(CenterResultsTest, CancellingRemovesOnlyThatRecordsRequests) {
  Registration mine = make({});
  Registration other = make({.email = "other@example.com", .profileID = "D:9"});
  auto kept = waitingRequest(other);
  // The kept request stands between two that go, so the removal has to pass over it without losing
  // its place or skipping the one after it.
  center_->_setQueueForKey({waitingRequest(mine), kept, waitingRequest(mine)}, Center::kConfirmQueue);
  center_->_setQueueForKey({waitingRequest(mine)}, Center::kUnlinkQueue);
  center_->authenticateRegistration(mine);
  center_->cancelActionsForRegistrationInfo(mine);
  EXPECT_THAT(center_->_queueForKey(Center::kConfirmQueue), ElementsAre(kept));
  EXPECT_THAT(center_->_queueForKey(Center::kUnlinkQueue), IsEmpty());
  EXPECT_FALSE(center_->_registrationIsAuthenticating(mine));
  // A null record is accepted and must not disturb anything.
  center_->cancelActionsForRegistrationInfo(nullptr);
  // A password-manager answer still under way is processed as usual.
  passwords_->answerTokenFetch({});
  // Cancelling takes the record out of the queue but does not call off the fetch: its empty answer
  // still leads on to the password fetch.
  EXPECT_EQ(passwords_->passwordFetches.size(), 1u);
}

TEST_F(CenterResultsTest, AThrowingListenerDoesNotStopTheOthers) {
  // Overrides the success callback alone, since that is the event this test raises.
  struct Throwing final : HVXVexloIDRegistrationCenterListener {
    void centerSucceededAuthentication(::HVXVexloIDRegistrationCenter&, const Registration&) override {
      throw std::runtime_error("listener broke");
    }
  };
  auto throwing = std::make_shared<Throwing>();
  auto later = std::make_shared<RecordingListener>();
  // The order of adding matters: the throwing listener is placed before the recording one, so the
  // latter hears the event only if the loop goes on after the exception.
  center_->removeListener(listener_.get());
  center_->addListener(throwing);
  center_->addListener(later);
  Registration r = make({});
  sendWithPassword(r);
  answerAuthenticate(0);
  EXPECT_THAT(later->events, ElementsAre("succeeded"));
  EXPECT_TRUE(log_->containsText("listener broke"));
}

TEST_F(CenterResultsTest, NoLogLineCarriesThePasswordOrTheToken) {
  const std::string password = "canary-password-5f1e2d3c4b5a";
  const std::string token = "canary-token-9a8b7c6d5e4f";
  Registration r = make({});
  center_->authenticateRegistration(r);
  passwords_->answerTokenFetch({});
  // An empty password answer forces the prompt, so the password passes through the typed path as
  // well.
  passwords_->answerPasswordFetch({});
  passwords_->answerPrompt({.password = hvx::SensitiveString(password), .info = {}, .cancelled = false});
  answerAuthenticate(0, "D:2002", token);
  // Password and token must really have been used; otherwise their absence from the log would
  // prove nothing.
  ASSERT_THAT(listener_->events, ElementsAre("succeeded"));
  ASSERT_EQ(tokenOf(r), token);
  for (const hvx::LogRecord& record : log_->records()) {
    EXPECT_EQ(record.text.find(password), std::string::npos) << record.text;
    EXPECT_EQ(record.text.find(token), std::string::npos) << record.text;
  }
}

}  // namespace
}  // namespace authentication_test
