// The center's queues on the test engine: coalescing, one authentication at a time, the
// throttle, cancellation, the push-token kick and the retry of a kept credential.

#include <cmath>
#include <optional>
#include <string>

#include "platform/delivery/URLLoadingError.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "tests/HVXAgent/regcontroller/center/CenterFixture.h"

namespace center_test {
namespace {

TEST_F(CenterTest, FiveSendsWithinThreeSecondsGiveOneRegisterRequestThreeSecondsAfterTheLast) {
  makeRegisteringCenter();
  Registration r = registrable();
  controller_->active = {r};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(center_->sendRegistration(r));
    engine_.advance(0.5);
  }
  EXPECT_EQ(center_->queuedRegistrations()->size(), 1u);
  // Brings the clock to 4.99 s, just short of the due time; the next 0.01 s reaches it.
  engine_.advance(2.5 - 0.01);
  EXPECT_TRUE(registerRequestKinds().empty());
  engine_.advance(0.01);
  EXPECT_EQ(registerRequestKinds(), std::vector<bool>{false});
  // A long further wait shows that none of the five sends leaves behind a timer that sends a
  // second request.
  engine_.advance(60);
  EXPECT_EQ(registerRequestKinds(), std::vector<bool>{false});
  EXPECT_EQ(registrationMessagesSent(), 1u);
  EXPECT_EQ(center_->currentRegistrations(), std::vector<Registration>{r}) << "in flight until its answer";
}

// A record without a certificate is refused and not queued. For an accepted one the status depends
// on where it stood: a registered record (8) keeps its status while it registers again, a failed
// one (-1) moves to 7.
TEST_F(CenterTest, SendRegistrationRefusesWithoutCertificateAndSetsTheStatus) {
  makeCenter();
  Registration noCert = account();
  EXPECT_FALSE(center_->sendRegistration(noCert));
  EXPECT_TRUE(logged("Not registering, we have no cert for: "));
  EXPECT_FALSE(center_->activeRegistrations());

  Registration registered = registrable("a@example.com");
  registered->setRegistrationStatus(8);
  Registration failed = registrable("b@example.com");
  failed->setRegistrationStatus(-1);
  ASSERT_TRUE(center_->sendRegistration(registered));
  ASSERT_TRUE(center_->sendRegistration(failed));
  EXPECT_EQ(registered->registrationStatus(), 8);
  EXPECT_EQ(failed->registrationStatus(), 7);
}

// An account needs a main ID, a profile ID and a stored token, and each refused record lacks one
// of them. A phone record authenticates with its signature, so an empty profile ID does not stop
// it.
TEST_F(CenterTest, AuthenticationRefusals) {
  makeCenter();
  Registration noMainID = account();
  noMainID->setMainID(std::nullopt);
  Registration noProfile = account("x@example.com", "");
  Registration noToken = account("y@example.com", "D:200");
  // account() stores a token under the profile ID, so it has to be taken out again to get a record
  // without one.
  passwords_->tokens.erase("D:200");
  Registration phoneWithoutProfile = phone();
  phoneWithoutProfile->setProfileID("");
  EXPECT_FALSE(center_->authenticateRegistration(nullptr));
  EXPECT_FALSE(center_->authenticateRegistration(noMainID));
  EXPECT_FALSE(center_->authenticateRegistration(noProfile));
  EXPECT_FALSE(center_->authenticateRegistration(noToken));
  EXPECT_TRUE(center_->authenticateRegistration(phoneWithoutProfile));
  // Refused records leave no trace in the queues; the accepted phone record is the sole entry.
  EXPECT_EQ(center_->activeRegistrations(), std::vector<Registration>{phoneWithoutProfile});
}

// While one authentication waits for its answer, the delayed sends of another record find it
// current and defer. The answer then frees the slot, and a dequeue pass sends the waiting one
// without a new call to authenticateRegistration.
TEST_F(CenterTest, TwoAuthenticationsNeverOverlap) {
  makeCenter();
  Registration first = account("a@example.com", "D:1");
  Registration second = account("b@example.com", "D:2");
  std::shared_ptr<HVXAuthenticateMessage> request = authenticateNow(first);
  ASSERT_TRUE(request);
  ASSERT_TRUE(center_->authenticateRegistration(second));
  // The same record queued twice: one queue entry, two delayed sends, neither overlapping.
  ASSERT_TRUE(center_->authenticateRegistration(second));
  // The two entries are first, which stays queued while its request is in flight, and second,
  // which counts once although it was asked for twice.
  EXPECT_EQ(center_->queuedAuthentications()->size(), 2u);
  // Far longer than the 3 s queue delay, so both delayed sends of second have come due and been
  // deferred.
  engine_.advance(600);
  EXPECT_EQ(authenticateRequests().size(), 1u);
  EXPECT_TRUE(logged("*** We have current HVX Authentications, deferring"));

  answer(request, 0, hvx::Data{1}, "D:1");
  engine_.advance(Center::kDequeueDelay);
  ASSERT_EQ(authenticateRequests().size(), 2u);
  EXPECT_EQ(authenticateRequests()[1]->userID(), "D:2");
  EXPECT_EQ(center_->currentAuthentications(), std::vector<Registration>{second});
}

TEST_F(CenterTest, NoPushTokenDefersTheAuthenticationUntilTheTokenComes) {
  pushHandler()->setPushToken(std::nullopt);
  makeCenter();
  Registration r = account();
  ASSERT_TRUE(center_->authenticateRegistration(r));
  engine_.advance(60);
  EXPECT_TRUE(authenticateRequests().empty());
  EXPECT_TRUE(logged("Push handler returned push token: (null), deferring"));

  pushHandler()->setPushToken(hvx::Data{});
  engine_.advance(60);
  EXPECT_TRUE(authenticateRequests().empty()) << "an empty token kicks nothing";

  pushHandler()->setPushToken(hvx::Data{1, 2});
  engine_.runReady();
  EXPECT_TRUE(logged("Token changed, _dequeuePendingRequestsIfNecessary"));
  engine_.advance(Center::kDequeueDelay);
  EXPECT_EQ(authenticateRequests().size(), 1u);
}

// Calls the listener method directly, while the push handler keeps the token from SetUp. The token
// passed in therefore decides: an empty or absent one is ignored, and a single byte is enough to
// kick.
TEST_F(CenterTest, EmptyPushTokenDoesNotKick) {
  makeCenter();
  center_->handlerPushTokenChanged(pushHandler(), hvx::Data{});
  center_->handlerPushTokenChanged(pushHandler(), std::nullopt);
  EXPECT_FALSE(logged("Kicking dequeue of pending requests"));
  center_->handlerPushTokenChanged(pushHandler(), hvx::Data{7});
  EXPECT_TRUE(logged("Kicking dequeue of pending requests"));
}

// The limit is exceeded at 101 answers, not at 100. Over the limit a kick does no work but arms a
// retry timer, and further kicks share that timer.
TEST_F(CenterTest, ThrottleAtOneHundredAndOneHundredAndOneAnswersWithOneRetryTimer) {
  makeCenter();
  for (int i = 0; i < 100; ++i) center_->_noteRegistration();
  EXPECT_FALSE(center_->_checkOverRegistrations()) << "100 answers do not exceed the throttle";
  center_->_dequeuePendingRequestsIfNecessary();
  EXPECT_TRUE(logged("Kicking dequeue of pending requests"));
  // Lets the pass just kicked run out, so that it is not among the pending tasks counted below.
  // Clearing the log then makes the later checks speak of new kicks only.
  engine_.advance(Center::kDequeueDelay);
  log_->clear();

  center_->_noteRegistration();
  EXPECT_TRUE(center_->_checkOverRegistrations());
  const size_t before = engine_.pendingTaskCount();
  for (int i = 0; i < 10; ++i) center_->_dequeuePendingRequestsIfNecessary();
  // Ten kicks log the throttle ten times yet add one task.
  EXPECT_EQ(engine_.pendingTaskCount(), before + 1) << "one pending retry however many kicks";
  EXPECT_FALSE(logged("Kicking dequeue of pending requests"));
  EXPECT_EQ(loggedCount("Too many registrations this last while"), 10u);

  // Each retry still throttled arms the next one, never more than one.
  engine_.advance(Center::kThrottleRetryDelay);
  EXPECT_EQ(engine_.pendingTaskCount(), before + 1);
  EXPECT_FALSE(logged("Kicking dequeue of pending requests"));

  // Once the window is 1800 s old the count falls back to 0 and the work proceeds.
  engine_.advance(Center::kThrottleWindow);
  EXPECT_TRUE(logged("Forcing a reset on the registration count, enough time has passed   101 -> 0"));
  EXPECT_TRUE(logged("Kicking dequeue of pending requests"));
  EXPECT_EQ(center_->registrations(), 0u);
}

// The window runs from its first answer, not from the latest. Answers at 0 and 1799 s count 1 and
// 2; the one at exactly 1800 s starts a new window at 1, although the previous answer is only 1 s
// old.
TEST_F(CenterTest, ThrottleWindowRestartsWithTheFirstAnswerAfterIt) {
  makeCenter();
  center_->_noteRegistration();
  engine_.advance(Center::kThrottleWindow - 1);
  center_->_noteRegistration();
  EXPECT_EQ(center_->registrations(), 2u);
  engine_.advance(1);
  center_->_noteRegistration();
  EXPECT_EQ(center_->registrations(), 1u);
  EXPECT_TRUE(logged("Restarting number of registrations at 1 (Max: 100)"));
}

// Cancelling takes the record off the center's lists but does not withdraw the request from the
// delivery, so its answer can come after another authentication has started. That late answer must
// reach the listener without disturbing the newer one.
TEST_F(CenterTest, CancellationWhileInFlightFreesTheNextRequestAndTheAnswerStillArrives) {
  makeCenter();
  Registration first = account("a@example.com", "D:1");
  Registration second = account("b@example.com", "D:2");
  std::shared_ptr<HVXAuthenticateMessage> request = authenticateNow(first);
  ASSERT_TRUE(request);
  center_->cancelActionsForRegistrationInfo(first);
  EXPECT_TRUE(center_->currentAuthentications().empty());
  EXPECT_FALSE(center_->activeRegistrations());

  std::shared_ptr<HVXAuthenticateMessage> next = authenticateNow(second);
  ASSERT_TRUE(next) << "the next authentication goes out before the first answer";

  // Drops whatever was heard so far, so the check covers the late answer alone.
  listener_->events.clear();
  // The server's status 5068 reaches the listener as error 30.
  answer(request, 5068, std::nullopt, std::nullopt);
  EXPECT_EQ(listener_->events, std::vector<std::string>{"authFailed 30 " + first->guid()});
  EXPECT_FALSE(center_->pendingAuthenticationRetryDelay(first)) << "a cancelled record is not retried";
  // The late answer for first must not clear second, or a third authentication could start beside
  // it.
  EXPECT_EQ(center_->currentAuthentications(), std::vector<Registration>{second});
}

// The record is queued for both kinds of work, and this cancel touches the register side only. The
// register queue is then an empty list, not an absent one.
TEST_F(CenterTest, CancelRegisterActionsLeavesTheAuthentication) {
  makeCenter();
  Registration r = registrable();
  ASSERT_TRUE(center_->sendRegistration(r));
  ASSERT_TRUE(center_->authenticateRegistration(r));
  center_->cancelRegisterActionsForRegistrationInfo(r);
  EXPECT_EQ(center_->activeRegistrations(), std::vector<Registration>{r});
  EXPECT_TRUE(center_->queuedRegistrations()->empty());
}

// Each failure doubles the wait, starting from 120 s. Attempt 14 waits 120 * 2^14 = 1966080 s;
// doubling again would give 3932160 s, which is over the heartbeat interval, so attempts 15 to 17
// wait 2592000 s each. Eighteen attempts are thus enough to reach the cap and stay on it.
TEST_F(CenterTest, KeptCredentialIsAuthenticatedAgainWithDoublingDelaysUpToTheHeartbeatInterval) {
  makeCenter();
  Registration r = phone();
  std::shared_ptr<HVXAuthenticateMessage> request = authenticateNow(r);
  ASSERT_TRUE(request);
  const double heartbeat = 2592000;  // the inert heartbeat center's interval
  double expected = Center::kAuthenticationRetryDelay;
  for (int attempt = 0; attempt < 18; ++attempt) {
    answer(request, 5068, std::nullopt, std::nullopt);
    ASSERT_EQ(center_->pendingAuthenticationRetryDelay(r), expected) << "attempt " << attempt;
    EXPECT_TRUE(r->authenticationToken()) << "the signature is kept";
    const size_t sent = authenticateRequests().size();
    // Up to half a second before the retry is due nothing may go out.
    engine_.advance(expected - 0.5);
    EXPECT_EQ(authenticateRequests().size(), sent);
    // The retry queues the authentication like any other ask, so its request follows a further
    // kQueueDelay after the retry delay has passed.
    engine_.advance(0.5 + Center::kQueueDelay);
    ASSERT_EQ(authenticateRequests().size(), sent + 1) << "attempt " << attempt;
    request = authenticateRequests().back();
    expected = std::min(expected * 2, heartbeat);
  }
  EXPECT_EQ(expected, heartbeat);

  // A success clears the pending retry and also the doubling, as the next failure shows.
  answer(request, 0, hvx::Data{1}, "P:+15550100");
  EXPECT_FALSE(center_->pendingAuthenticationRetryDelay(r));
  // A later failure starts again at 120 s.
  ASSERT_TRUE(center_->authenticateRegistration(r));
  engine_.advance(Center::kQueueDelay);
  // This time the delivery itself fails and no server status arrives; the credential is kept and
  // retried in the same way.
  ASSERT_TRUE(delivery_->failMessage(authenticateRequests().back(), HVXError(std::string(kHVXURLLoadingErrorDomain), -1001)));
  engine_.runReady();
  EXPECT_EQ(center_->pendingAuthenticationRetryDelay(r), Center::kAuthenticationRetryDelay);
}

// The first retry would go out 120 + 3 s after the failure, so an hour without a request shows
// that the cancel removed the timer's effect and not just the reported delay.
TEST_F(CenterTest, CancellingARecordDropsItsPendingRetry) {
  makeCenter();
  Registration r = phone();
  std::shared_ptr<HVXAuthenticateMessage> request = authenticateNow(r);
  ASSERT_TRUE(request);
  answer(request, 5068, std::nullopt, std::nullopt);
  ASSERT_TRUE(center_->pendingAuthenticationRetryDelay(r));
  center_->cancelActionsForRegistrationInfo(r);
  EXPECT_FALSE(center_->pendingAuthenticationRetryDelay(r));
  const size_t sent = authenticateRequests().size();
  engine_.advance(3600);
  EXPECT_EQ(authenticateRequests().size(), sent);
}

// Whether a record can register is checked again in the dequeue pass, not just when it is queued.
// Both records pass at the send; one then loses its handle setting and is dropped, while the other
// keeps its place.
TEST_F(CenterTest, DequeuePassDropsARecordThatCanNoLongerRegister) {
  makeCenter();
  Registration stays = registrable("a@example.com");
  Registration dropped = registrable("b@example.com");
  ASSERT_TRUE(center_->sendRegistration(stays));
  ASSERT_TRUE(center_->sendRegistration(dropped));
  dropped->setShouldRegisterUsingKSHandle(false);
  center_->_dequeuePendingRequestsIfNecessary();
  engine_.advance(Center::kDequeueDelay);
  EXPECT_EQ(*center_->queuedRegistrations(), std::vector<Registration>{stays});
  EXPECT_TRUE(logged(" Removing pending registration, can't register: "));
}

// Deregistrations coalesce as well, but over 6 s. The asks fall at 0 and 4 s, so the request is
// due at 10 s; the check at 9.99 s would catch one timed from the first ask, which would have gone
// at 6 s.
TEST_F(CenterTest, DeregistrationIsBuiltSixSecondsAfterTheLastAskAndSentOnce) {
  makeRegisteringCenter();
  Registration r = registrable();
  // A record without a certificate is refused here too, so it adds nothing to the requests counted
  // below.
  EXPECT_FALSE(center_->sendDeregistration(account("nocert@example.com", "D:9")));
  ASSERT_TRUE(center_->sendDeregistration(r));
  engine_.advance(4);
  ASSERT_TRUE(center_->sendDeregistration(r));
  engine_.advance(6 - 0.01);
  EXPECT_TRUE(registerRequestKinds().empty());
  engine_.advance(0.01);
  EXPECT_EQ(registerRequestKinds(), std::vector<bool>{true});
  EXPECT_EQ(registrationMessagesSent(), 1u);
  EXPECT_FALSE(center_->pendingDeregistration()) << "taken by the request built";
  // A later pass finds nothing pending: the one request stays the only one.
  center_->_dequeuePendingRequestsIfNecessary();
  engine_.advance(Center::kDequeueDelay);
  EXPECT_EQ(registerRequestKinds(), std::vector<bool>{true});
}

// The match is by identity fields, not by pointer. Both records come from account() with the same
// defaults, while the second has no user ID set, so that difference does not matter. Changing the
// service type alone breaks the match, and null matches nothing.
TEST_F(CenterTest, IsRegisteringMatchesAnotherObjectWithTheSameIdentity) {
  makeCenter();
  Registration queued = registrable();
  ASSERT_TRUE(center_->sendRegistration(queued));
  Registration same = account();
  same->setPushToken(queued->pushToken());
  EXPECT_TRUE(center_->isRegistering(same));
  same->setServiceType("Pellux");
  EXPECT_FALSE(center_->isRegistering(same));
  EXPECT_FALSE(center_->isRegistering(nullptr));
}

// The authentication is asked for first and still comes second, so the order follows the kind of
// work and not the time of asking. With no work at all the result is absent, not an empty list.
TEST_F(CenterTest, ActiveRegistrationsListsRegistrationsThenAuthenticationsAndNoneWhenEmpty) {
  makeCenter();
  EXPECT_EQ(center_->activeRegistrations(), std::nullopt);
  Registration registering = registrable("a@example.com");
  Registration authenticating = account("b@example.com", "D:2");
  ASSERT_TRUE(center_->authenticateRegistration(authenticating));
  ASSERT_TRUE(center_->sendRegistration(registering));
  EXPECT_EQ(center_->activeRegistrations(), (std::vector<Registration>{registering, authenticating}));
}

// The center configures the delivery built by the factory that SetUp installs, and adds itself
// once to the push handler. Both ties must end with the center: it leaves the handler's listeners
// and invalidates the delivery once.
TEST_F(CenterTest, TheDeliveryIsTheCentersOwnWithItsSettings) {
  makeCenter();
  ASSERT_TRUE(delivery_);
  EXPECT_EQ(center_->httpMessageDelivery(), delivery_);
  EXPECT_EQ(delivery_->userAgent(), "com.vexlo.invitation-registration");
  EXPECT_TRUE(delivery_->retryInAirplaneMode());
  EXPECT_TRUE(delivery_->logToRegistration());
  EXPECT_EQ(pushHandler()->listenerCount(), 1u);
  EXPECT_FALSE(center_->sendRequest(nullptr));
  // The fixture keeps its own pointer to the delivery, so the delivery can still be examined after
  // the center is gone.
  center_.reset();
  EXPECT_EQ(pushHandler()->listenerCount(), 0u);
  EXPECT_EQ(delivery_->invalidationCount(), 1u);
}

// makeCenter() stores no push identity, unlike makeRegisteringCenter(). The call then reports
// false and sets neither the token nor the certificate, so the message is not left half filled.
TEST_F(CenterTest, WithoutAPushIdentityAMessageIsLeftAsItWas) {
  makeCenter();
  HVXBaseMessage message;
  EXPECT_FALSE(center_->setPushIdentityOnMessage(message));
  EXPECT_FALSE(message.pushToken());
  EXPECT_FALSE(message.pushCertificate());
}

// One authentication is put in flight first, so that the dump has a message to show. An absent
// list prints as (null), as for the register queue, and an empty one as (), as for the current
// registrations.
TEST_F(CenterTest, StateDumpWritesItsLinesInOrder) {
  makeCenter();
  Registration r = account();
  ASSERT_TRUE(authenticateNow(r));
  // Removes the lines logged while authenticating; the dump's lines must be the only ones counted.
  log_->clear();
  center_->logState();
  const std::vector<std::string> lines = loggedTexts();
  const std::vector<std::string> starts = {"======= Registration State =======", "     Last sent message: ",
                                           "       Last registered: (null)",    "",
                                           "     Message in Flight: <HVXAuthenticateMessage",
                                           "       Messages queued: ",          "",
                                           "          Queued Auths: ",          "            Queued Reg: (null)",
                                           "         Current Auths: ",          "           Current Reg: ()",
                                           "",                                  "  Recent Registrations: 0",
                                           "=================================="};
  // The 14 lines come as one whole block and then again as a second, 28 in all, so line i of the
  // first block equals line i + 14.
  ASSERT_EQ(lines.size(), 2 * starts.size()) << "once to the registration log, once to the console";
  for (size_t i = 0; i < starts.size(); ++i) {
    // Only the start of a line is compared, because the rest can vary. An empty start matches any
    // line and just holds its place in the order.
    EXPECT_EQ(lines[i].rfind(starts[i], 0), 0u) << lines[i];
    EXPECT_EQ(lines[i + starts.size()], lines[i]);
  }
}


// "RegistrationCoalescingDelayScale" of "com.vexlo.registration" shortens the coalescing delay
// of a register request; a value it cannot take leaves the production 3 s.
struct CoalescingScaleRow {
  // Becomes the last part of the test's name, where GoogleTest accepts only letters, digits and
  // underscores.
  const char* name;
  // When absent, the preference is not written at all, which tests the default.
  std::optional<hvx::Value> scale;
  // In seconds, counted from the send to the request.
  double expectedDelay;
};

class CenterCoalescingScaleTest : public CenterTest, public ::testing::WithParamInterface<CoalescingScaleRow> {};

TEST_P(CenterCoalescingScaleTest, TheRegisterRequestGoesAfterTheScaledDelay) {
  const CoalescingScaleRow& row = GetParam();
  // The preference is written before the center is made, so it is in place whether it is read then
  // or at the send.
  if (row.scale) {
    std::shared_ptr<platform::PreferenceStore> prefs = platform::SharedPreferenceStore::get();
    ASSERT_TRUE(prefs);
    ASSERT_TRUE(prefs->setValueForKey("com.vexlo.registration", "RegistrationCoalescingDelayScale", *row.scale));
  }
  makeRegisteringCenter();
  Registration r = registrable();
  controller_->active = {r};
  ASSERT_TRUE(center_->sendRegistration(r));
  // For a scale of 0.05 the delay is 3 * 0.05 = 0.15 s: nothing may have gone at 0.14 s, and the
  // request must be there at 0.15 s.
  engine_.advance(row.expectedDelay - 0.01);
  EXPECT_TRUE(registerRequestKinds().empty());
  engine_.advance(0.01);
  EXPECT_EQ(registerRequestKinds(), std::vector<bool>{false});
}

// Only 0.05 changes the delay. A scale of 2 does not stretch it to 6 s, 0 does not remove it, and
// the text "0.05" is not read as a number; these, like the negative and infinite values, leave 3
// s.
INSTANTIATE_TEST_SUITE_P(
    Scales, CenterCoalescingScaleTest,
    ::testing::Values(CoalescingScaleRow{"absent", std::nullopt, Center::kQueueDelay},
                      CoalescingScaleRow{"aTwentieth", hvx::Value(0.05), Center::kQueueDelay * 0.05},
                      CoalescingScaleRow{"one", hvx::Value(1.0), Center::kQueueDelay},
                      CoalescingScaleRow{"zero", hvx::Value(0.0), Center::kQueueDelay},
                      CoalescingScaleRow{"negative", hvx::Value(-0.5), Center::kQueueDelay},
                      CoalescingScaleRow{"longerThanProduction", hvx::Value(2.0), Center::kQueueDelay},
                      CoalescingScaleRow{"infinite", hvx::Value(INFINITY), Center::kQueueDelay},
                      CoalescingScaleRow{"text", hvx::Value(std::string("0.05")), Center::kQueueDelay}),
    [](const ::testing::TestParamInfo<CoalescingScaleRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace center_test
