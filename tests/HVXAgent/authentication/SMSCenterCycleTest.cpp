// The identification cycle on the test engine, over the telephony simulator: each logged state
// transition, the limits and their bag values, the watchdog's spacing of resends, the reply
// waits, bad replies, cancellation, the opt-in alert and the telephony's "stop".
#include <fstream>
#include <string>
#include <vector>

#include "platform/system/QLSystemMonitor.h"
#include "tests/HVXAgent/authentication/SMSCenterFixture.h"

namespace sms_test {
namespace {

using platform::TelephonyAnswer;

// One run from sendRegistration to the end of what the simulator answers at once.
struct CycleCase {
  const char* name;
  TelephonyAnswer answer;
  // The numbers in front of the "Setting SMS status to" log lines, in logged order. They mark
  // which transition was taken and are not status values: the retry test below finds 10 in front
  // of Idle.
  std::vector<int> transitions;
  std::vector<std::string> events;  // "<token>" stands for the carrier's signature text
  // The status of the record itself, which differs from the center's: a record whose delivery is
  // being retried stays Authenticating while the center has already gone through transition 9.
  int64_t recordStatus;
  // What numberOfSMSSent() holds at the end. It goes up with a reported delivery, not with the
  // request, so a bad reply after a delivery still leaves 1 and a failed delivery leaves 0.
  uint32_t count;
  // GoogleTest finds this by argument-dependent lookup and prints the name of a failing case
  // instead of the bytes of the struct.
  friend void PrintTo(const CycleCase& c, std::ostream* os) { *os << c.name; }
};

// SMSCenterTest is a plain fixture, so the parameter interface is mixed in here; the same pattern
// gives the other suites their own parameters without changing the shared fixture.
class SMSCycle : public SMSCenterTest, public ::testing::WithParamInterface<CycleCase> {};

// One record goes through one cycle. The log, the listener, the record and the SMS count are then
// checked separately, because a case may change one and leave the others alone, as "unreachable"
// does.
TEST_P(SMSCycle, LogsEachTransitionAndEndsAsTheTelephonyAnswers) {
  const CycleCase& c = GetParam();
  start();
  // The simulator exists only once start() has built it, so the answer is set after start() and
  // before the send that uses it.
  simulator_->setAnswer(c.answer);
  Registration record = phoneRecord();
  center_->sendRegistration(record);
  engine_.runReady();
  // The 2.5 s must also stay well under the 360 s watchdog, so that a retrying case is seen while
  // it waits and not after a second request.
  engine_.advance(2.5);  // a failed status is reported 2 s later
  EXPECT_EQ(transitions(), c.transitions);
  std::vector<std::string> expected;
  for (std::string event : c.events) {
    const size_t at = event.find("<token>");
    // The 7 is the length of "<token>". For "success +15550109999 <token>" only the tail is
    // replaced, by the text form of the bytes the immediate carrier signs with.
    if (at != std::string::npos) event.replace(at, 7, tokenFor(kNumber));
    expected.push_back(event);
  }
  EXPECT_EQ(listener_->events, expected);
  EXPECT_EQ(record->registrationStatus(), c.recordStatus);
  EXPECT_EQ(center_->numberOfSMSSent(), c.count);
}

// Transition 6 appears in the failed delivery as well as in the delivered cases, while 11 appears
// only in the cases that count an SMS. Then 12, 3 is a good reply, 2 an end with an error and 9 a
// retry. The last argument makes the case name part of the test name, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Answers, SMSCycle,
    ::testing::Values(
        CycleCase{"identified", TelephonyAnswer::normal, {7, 8, 6, 11, 12, 3},
                  {std::string("success ") + kNumber + " <token>"}, HVXDRegistrationStatusAuthenticated, 1},
        // The daemon cannot be reached: state 2 stays, no timer, nobody hears anything yet.
        CycleCase{"unreachable", TelephonyAnswer::unreachable, {7, 8}, {}, HVXDRegistrationStatusAuthenticating, 0},
        CycleCase{"stop", TelephonyAnswer::stop, {7, 8, 2}, {"failure 3"}, HVXDRegistrationStatusFailed, 0},
        CycleCase{"delivery_failed_retries", TelephonyAnswer::deliveryFailed, {7, 8, 6, 9}, {},
                  HVXDRegistrationStatusAuthenticating, 0},
        CycleCase{"number_not_text", TelephonyAnswer::replyGarbledNumber, {7, 8, 6, 11, 2}, {"failure 6"},
                  HVXDRegistrationStatusFailed, 1},
        CycleCase{"signature_not_bytes", TelephonyAnswer::replyGarbledSignature, {7, 8, 6, 11, 2}, {"failure 5"},
                  HVXDRegistrationStatusFailed, 1},
        // A failed status is a delivery failure 2 s later: retried.
        CycleCase{"failed_status_retries", TelephonyAnswer::replyFailedStatus, {7, 8, 6, 11, 9}, {},
                  HVXDRegistrationStatusAuthenticating, 1}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Several records wait for one reply. The test shows that the reply serves all of them, that a
// status above Authenticated is not lowered, and that a disabled record is filled in but not
// announced.
TEST_F(SMSCenterTest, SuccessfulReplyFillsEveryPendingRecordAndKeepsHigherStatuses) {
  start();
  // With the reply withheld the center stops in state 3, where the test can post a reply of its
  // own making.
  simulator_->setAnswer(TelephonyAnswer::replyWithheld);
  Registration first = phoneRecord();
  Registration registered = phoneRecord("Pellux");
  registered->setRegistrationStatus(HVXDRegistrationStatusRegistered);
  // URIs are set beforehand so that the check after the reply proves they were cleared and not
  // just never filled.
  registered->setUris(std::vector<std::string>{"tel:+1000"});
  Registration disabled = phoneRecord();
  disabled->setIsDisabled(true);
  center_->sendRegistration(first);
  center_->sendRegistration(registered);
  center_->sendRegistration(disabled);
  center_->sendRegistration(first);  // pending once
  engine_.runReady();
  ASSERT_EQ(center_->status(), hvx::authentication::HVXSMSIdentificationStatusWaitingSMSIdentityVerificationResponse);
  // Four sends leave three records, since a record that is already pending is not added again.
  EXPECT_EQ(center_->registrations().size(), 3u);

  const std::string signature = "signed:" + std::string(kNumber);
  // The report is what the telephony would send on a good answer, with the signature as raw bytes.
  // Text in its place would end in error 5.
  simulator_->postReport(std::string(platform::kTelephonyRegistrationResponseNotification),
                         {{"phone-number", hvx::Value(std::string(kNumber))},
                          {"signature", hvx::Value(hvx::Data(signature.begin(), signature.end()))},
                          {"status", hvx::Value(std::string("success"))}});
  engine_.runReady();
  EXPECT_EQ(first->registrationStatus(), HVXDRegistrationStatusAuthenticated);
  EXPECT_EQ(registered->registrationStatus(), HVXDRegistrationStatusRegistered);
  // The number is written and the old URIs are dropped even on the registered and the disabled
  // record; only the status and the event depend on the kind of record.
  for (const Registration& r : {first, registered, disabled}) {
    EXPECT_EQ(r->phoneNumber(), kNumber);
    EXPECT_FALSE(r->uris());
  }
  // The disabled record leaves the list without an event.
  EXPECT_EQ(listener_->events.size(), 2u);
  EXPECT_TRUE(center_->registrations().empty());
  // Nothing has called transitions() since start(), so the log still holds the whole run and the
  // check covers every line of it.
  EXPECT_FALSE(logged(signature)) << "the signature is never logged";
}

// A reply counts only in state 3. One that comes in state 2 must neither fill the record nor end
// its wait, or a stray report could complete an identification whose SMS was not yet reported as
// sent.
TEST_F(SMSCenterTest, AReplyBeforeTheDeliveryReportIsDiscarded) {
  start();
  Registration record = phoneRecord();
  center_->sendRegistration(record);  // the carrier answers on the next turn
  // The engine has not been run since the send, so the delivery report is still queued and the
  // center is in state 2.
  ASSERT_EQ(center_->status(), hvx::authentication::HVXSMSIdentificationStatusWaitingSMSIdentityVerificationDelivery);
  simulator_->postReport(std::string(platform::kTelephonyRegistrationResponseNotification),
                         {{"phone-number", hvx::Value(std::string(kNumber))}, {"signature", hvx::Value(hvx::Data{1})}});
  EXPECT_TRUE(logged("Discarding registration request response, because we are not in the correct state to accept it"));
  // The record is still pending and has no number, so the discarded reply changed nothing and the
  // cycle can go on.
  EXPECT_EQ(center_->registrations().size(), 1u);
  EXPECT_FALSE(record->phoneNumber());
}

// Each round builds a new center: first with no timeout in the delivery report, then with 600 s.
// The wait is checked from both sides, half a second before its end and at its end.
TEST_F(SMSCenterTest, ReplyWaitIs1800SecondsOrTheReportedTimeout) {
  for (std::optional<double> reported : {std::optional<double>(), std::optional<double>(600)}) {
    SCOPED_TRACE(reported ? "reported 600" : "default");
    platform::TelephonyConfiguration configuration;
    configuration.answer = TelephonyAnswer::replyWithheld;
    configuration.responseTimeout = reported;
    start({}, configuration);
    center_->sendRegistration(phoneRecord());
    engine_.runReady();
    // Called only to empty the log, so that the later call returns the transition of the timeout
    // alone.
    transitions();
    const double wait = reported.value_or(1800);
    engine_.advance(wait - 0.5);
    EXPECT_FALSE(logged("Timed out waiting for Phone Number Validation response"));
    engine_.advance(0.5);
    EXPECT_TRUE(logged("Timed out waiting for Phone Number Validation response"));
    EXPECT_EQ(transitions(), std::vector<int>({9}));  // retried as a failed delivery
    // Called by hand to drop this round's center and installed instances before the next start().
    // GoogleTest calls it once more after the test, when the pointers are already null.
    TearDown();
  }
}

// The first send and five retries make six requests. The sixth failure finds the retries used up,
// so the record fails with error 4 and the center goes back to Idle.
TEST_F(SMSCenterTest, FiveDeliveryRetriesSpacedByTheWatchdogThenError4) {
  start();
  simulator_->setAnswer(TelephonyAnswer::deliveryFailed);
  Registration record = phoneRecord();
  center_->sendRegistration(record);
  engine_.runReady();
  for (uint64_t retry = 1; retry <= 5; ++retry) {
    SCOPED_TRACE(retry);
    // The retry number goes up when a delivery fails, not when the next request leaves. In round 1
    // one request has failed, so both numbers are 1 while the resend is still pending.
    EXPECT_EQ(center_->SMSRetries(), retry);
    EXPECT_EQ(simulator_->requestCount(), retry);
    engine_.advance(359);  // the watchdog runs 360 s from the previous send
    EXPECT_EQ(simulator_->requestCount(), retry);
    // Each round takes 359 + 1 + 5 = 365 s, after which the next request has been made and has
    // failed too, ready for the next round's checks.
    engine_.advance(1 + 5);  // it fires, and the heartbeat 5 s later sends again
    EXPECT_EQ(simulator_->requestCount(), retry + 1);
  }
  EXPECT_EQ(listener_->events, std::vector<std::string>({"failure 4"}));
  // Giving up sets the retry number back to 0, so a later cycle starts with its full number of
  // retries.
  EXPECT_EQ(center_->SMSRetries(), 0u);
  EXPECT_TRUE(logged("10. Setting SMS status to: HVXSMSIdentificationStatusIdle"));
  EXPECT_EQ(record->registrationStatus(), HVXDRegistrationStatusFailed);
}

// The server bag replaces both default limits of 5. Different values, 2 and 1, show that each key
// sets its own limit.
TEST_F(SMSCenterTest, TheBagSetsTheLimits) {
  // The folder is made here because the bag is written before start(), which would otherwise be
  // the first to create it for device.plist.
  std::filesystem::create_directories(root_.path() / "conf");
  std::ofstream(root_.path() / "conf" / "server-bag.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>sms-max-retries</key><integer>2</integer>"
         "<key>sms-max-delivery-retries</key><integer>1</integer></dict></plist>\n";
  start();
  EXPECT_EQ(Center::HVXRegistrationMaxSMSRetries(), 2u);
  EXPECT_EQ(Center::HVXRegistrationMaxSMSDeliveryRetries(), 1u);
  simulator_->setAnswer(TelephonyAnswer::deliveryFailed);
  center_->sendRegistration(phoneRecord());
  engine_.runReady();
  // One round of 360 s watchdog and 5 s heartbeat delay ends at 365 s, so 366 s takes in the
  // single allowed retry and its failure.
  engine_.advance(366);
  EXPECT_EQ(listener_->events, std::vector<std::string>({"failure 4"}));  // one retry, then the end
}

// Every retry sends a text the user pays for: a bag limit past 20 counts as missing (5).
TEST_F(SMSCenterTest, TheBagsLimitsAreTakenUpToTwenty) {
  const struct {
    const char* retries;
    uint32_t limit;
  } rows[] = {{"<integer>20</integer>", 20}, {"<integer>21</integer>", 5}, {"<integer>18446744073709551615</integer>", 5},
              {"<integer>0</integer>", 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.retries);
    std::filesystem::create_directories(root_.path() / "conf");
    std::ofstream(root_.path() / "conf" / "server-bag.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>sms-max-retries</key>"
        << row.retries << "<key>sms-max-delivery-retries</key>" << row.retries << "</dict></plist>\n";
    start();
    EXPECT_EQ(Center::HVXRegistrationMaxSMSRetries(), row.limit);
    EXPECT_EQ(Center::HVXRegistrationMaxSMSDeliveryRetries(), row.limit);
    TearDown();
  }
}

// The override is a stored preference that counts only on an internal install. It touches one
// limit: the delivery retries have no override set and stay at 5.
TEST_F(SMSCenterTest, InternalBuildOverridesTheLimitsFromATrustedFile) {
  QLSetDomainIntForKey("com.vexlo.registration", "overrideMaxSMSRetries", 9);
  start(device([](DeviceShape& d) { d.internalInstall = true; }));
  EXPECT_EQ(Center::HVXRegistrationMaxSMSRetries(), 9u);
  EXPECT_EQ(Center::HVXRegistrationMaxSMSDeliveryRetries(), 5u);
  TearDown();
  // The preference is still 9 here. Only the device fact has changed, so the default of 5 shows
  // that an ordinary device ignores the override.
  start(device([](DeviceShape& d) { d.internalInstall = false; }));
  EXPECT_EQ(Center::HVXRegistrationMaxSMSRetries(), 5u);
}

// The count survives in the preferences, so a center that starts with 5 already stored must refuse
// at once. The checks follow the send without running the engine, which shows that the error is
// reported within sendRegistration().
TEST_F(SMSCenterTest, LimitOfFiveEndsWithError3) {
  // Stored before start(), so that the new center finds the count already at its limit.
  QLSetDomainIntForKey("com.vexlo.conference", "TotalSMSAttempts", 5);
  start();
  Registration record = phoneRecord();
  center_->sendRegistration(record);
  EXPECT_TRUE(logged("Already sent max number of SMSs: 5, deactivating service"));
  EXPECT_EQ(listener_->events, std::vector<std::string>({"failure 3"}));
  EXPECT_EQ(simulator_->requestCount(), 0u);
}

// Cancelling a record fails it with error 0 and takes the center back to Idle, even while another
// record is pending. Only when the last one goes is transition 13 logged as well.
TEST_F(SMSCenterTest, CancellingOneOrTheLastPendingRecord) {
  start();
  simulator_->setAnswer(TelephonyAnswer::replyWithheld);
  Registration first = phoneRecord();
  Registration second = phoneRecord();
  center_->sendRegistration(first);
  engine_.runReady();
  center_->sendRegistration(second);
  transitions();
  center_->cancelActionsForRegistrationInfo(first);
  EXPECT_EQ(transitions(), std::vector<int>({2}));
  EXPECT_EQ(center_->status(), hvx::authentication::HVXSMSIdentificationStatusIdle);
  // The second record stays pending although the center is Idle; cancelling one record does not
  // fail the others.
  EXPECT_EQ(center_->registrations(), std::vector<Registration>({second}));
  EXPECT_EQ(first->registrationStatus(), HVXDRegistrationStatusFailed);

  center_->cancelActionsForRegistrationInfo(phoneRecord());  // not pending: nothing but the state
  EXPECT_EQ(transitions(), std::vector<int>());
  center_->cancelActionsForRegistrationInfo(second);
  EXPECT_EQ(transitions(), std::vector<int>({2, 13}));
  EXPECT_EQ(listener_->events, std::vector<std::string>({"failure 0", "failure 0"}));
  // Shared pointers are compared, so this checks the very record objects. The unknown record
  // cancelled in between is in neither list.
  EXPECT_EQ(listener_->records, std::vector<Registration>({first, second}));
}

TEST_F(SMSCenterTest, OptInAlertAcceptedSendsAndDeclinedEndsWithError2) {
  QLSetDomainBoolForKey("com.vexlo.carrier", "RegistrationOptInRequired", true);
  for (QLUserNotificationResponse response :
       {QLUserNotificationResponse::defaultButton, QLUserNotificationResponse::alternateButton}) {
    const bool accepted = response == QLUserNotificationResponse::defaultButton;
    SCOPED_TRACE(accepted ? "accepted" : "declined");
    alerts_ = std::make_shared<QLUserNotificationCenter>(response);
    start();
    center_->sendRegistration(phoneRecord("Pellux"));
    center_->sendRegistration(center_->registrations().front());  // no second alert while it is up
    ASSERT_EQ(alerts_->addedNotifications().size(), 1u);
    EXPECT_EQ(alerts_->addedNotifications()[0]->title(), "Pellux");
    EXPECT_TRUE(logged("Phone Number Validation Request Notification request is up"));
    engine_.runReady();
    if (accepted) {
      EXPECT_EQ(listener_->events.size(), 1u);
      EXPECT_EQ(listener_->events[0].rfind("success", 0), 0u);
    } else {
      EXPECT_EQ(listener_->events, std::vector<std::string>({"failure 2"}));
      EXPECT_EQ(simulator_->requestCount(), 0u);
    }
    EXPECT_FALSE(center_->hasAcceptedSMSRequest());  // the next cycle asks again
    TearDown();
    listener_ = std::make_shared<RecordingSMSListener>();
    alerts_ = std::make_shared<QLUserNotificationCenter>();
  }
}

// Both records must be pending before the alert is built, or it would name only one service. The
// restore state is used to hold the center back until then.
TEST_F(SMSCenterTest, MixedServicesGetTheCombinedAlertTexts) {
  QLSetDomainBoolForKey("com.vexlo.carrier", "RegistrationOptInRequired", true);
  start();
  std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance();
  ASSERT_TRUE(monitor);
  // An unfinished setup makes the center treat the device as restoring, so it keeps the records
  // but puts up no alert.
  monitor->setSetup(false);
  engine_.runReady();
  center_->sendRegistration(phoneRecord("Qalmo"));
  center_->sendRegistration(phoneRecord("Pellux"));
  EXPECT_TRUE(logged("Restoring right now"));
  EXPECT_TRUE(alerts_->addedNotifications().empty());
  monitor->setSetup(true);  // the restore state changed: a heartbeat 5 s later
  engine_.runReady();
  engine_.advance(5);
  ASSERT_EQ(alerts_->addedNotifications().size(), 1u);
  // Qalmo was sent first, yet Pellux is named first, so the text does not follow the order of
  // sending.
  EXPECT_EQ(alerts_->addedNotifications()[0]->title(), "Pellux and Qalmo");
  EXPECT_EQ(alerts_->addedNotifications()[0]->message(),
            "Your carrier may charge for SMS messages used to activate Pellux and Qalmo.");
}

// In state 3 the reply timer already decides when to go on. A heartbeat there must only log, or a
// second timer would run beside it.
TEST_F(SMSCenterTest, HeartbeatInStateThreeSchedulesNothing) {
  start();
  simulator_->setAnswer(TelephonyAnswer::replyWithheld);
  center_->sendRegistration(phoneRecord());
  engine_.runReady();
  center_->heartbeat();
  EXPECT_TRUE(logged("Waiting for identity response"));
  EXPECT_FALSE(logged("Scheduling heartbeat"));
}

}  // namespace
}  // namespace sms_test
