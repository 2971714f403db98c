// The mended points of the identification center: a telephony restart in states 1 and 2, the
// SMS count that no trigger resets before 24 h, hostile reply numbers, the phone-change
// equivalence table as written, each read of the user's opt-out; and hostile telephony
// reports through the simulator.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/foundation/HVXRegistrationControl.h"
#include "platform/keychain/KeychainStatus.h"
#include "platform/keychain/QLKeychain.h"
#include "platform/keychain/SharedCredentialStore.h"
#include "platform/runtime/Clock.h"
#include "platform/strings/VZIDs.h"
#include "tests/HVXAgent/authentication/SMSCenterFixture.h"

namespace sms_test {
namespace {

using platform::TelephonyAnswer;
using State = int64_t;

// Adds a telephony restart and a look at the stored count to the shared fixture; the parameterized
// suites in these tests build on it too.
class SMSMendsTest : public SMSCenterTest {
 protected:
  // The telephony daemon restarts; true once its ready notification reached the center.
  bool restartTelephony() {
    simulator_->restartDaemon();
    // The log line is the sign that the center has handled the notification. An older line of the
    // same kind would satisfy the wait at once, so clear the log before a second restart in one
    // test.
    return engine_.runUntil([&] { return logged("Telephony daemon ready notification: com.vexlo.telephony.daemon-ready"); },
                            5);
  }
  // Reads the preference itself and not the center's number, so a test can tell whether a change
  // was also stored.
  std::optional<hvx::Value> storedCount() { return QLGetDomainValueForKey("com.vexlo.conference", "TotalSMSAttempts"); }
};

// F19: a send that found the daemon unreachable resumes when the daemon is back.
TEST_F(SMSMendsTest, RestartInStateTwoAfterAnUnreachableSendSendsAgain) {
  start();
  // An unreachable daemon leaves the center in state 2 with no timer, so without the ready
  // notification nothing would send again.
  simulator_->setAnswer(TelephonyAnswer::unreachable);
  Registration record = phoneRecord();
  center_->sendRegistration(record);
  engine_.runReady();
  ASSERT_EQ(center_->status(), hvx::authentication::HVXSMSIdentificationStatusWaitingSMSIdentityVerificationDelivery);
  ASSERT_TRUE(center_->telvaneDead());
  transitions();
  // Set before the restart, because the center sends again as soon as it hears that the daemon is
  // back.
  simulator_->setAnswer(TelephonyAnswer::normal);
  ASSERT_TRUE(restartTelephony());
  engine_.runReady();
  EXPECT_FALSE(center_->telvaneDead());
  // 14 is the resumption; from 8 on the run is the same as in an ordinary identification, without
  // the 7 that begins a new one.
  EXPECT_EQ(transitions(), std::vector<int>({14, 8, 6, 11, 12, 3}));
  EXPECT_EQ(record->registrationStatus(), HVXDRegistrationStatusAuthenticated);
}

// In state 1 nothing has been sent yet, so a restart only needs a new connection and a heartbeat,
// here 20 s later, to try the send again.
TEST_F(SMSMendsTest, RestartInStateOneReconnectsAndBeatsIn20Seconds) {
  start();
  // Without a signal the center does not send and stays in state 1, which is the state this test
  // needs.
  simulator_->setSignalGrade(0);
  center_->sendRegistration(phoneRecord());
  ASSERT_EQ(center_->status(), hvx::authentication::HVXSMSIdentificationStatusWaitingToBeginSMSIdentityVerification);
  log_->clear();
  ASSERT_TRUE(restartTelephony());
  EXPECT_TRUE(logged("Unregistering <HVXVexloSMSRegistrationCenter"));
  EXPECT_TRUE(logged("Registering <HVXVexloSMSRegistrationCenter"));
  EXPECT_TRUE(logged("We're not idle, let's move along"));
  EXPECT_TRUE(logged("Scheduling heartbeat in 20"));
  // The signal is back before the heartbeat is due, so the request at 20 s shows that the
  // heartbeat itself takes up the waiting record.
  simulator_->setSignalGrade(3);
  engine_.advance(20);
  EXPECT_EQ(simulator_->requestCount(), 1u);
}

// With no record waiting there is nothing to resume: the center connects again and must not start
// a timer.
TEST_F(SMSMendsTest, RestartWhileIdleOnlyReconnects) {
  start();
  ASSERT_TRUE(restartTelephony());
  EXPECT_TRUE(logged("Registering <HVXVexloSMSRegistrationCenter"));
  EXPECT_FALSE(logged("Scheduling heartbeat"));
  EXPECT_EQ(simulator_->state().find("connections")->int64Value(), 2);
}

// F20: stop and limit keep the count for 24 h; a registration's success resets it.
TEST_F(SMSMendsTest, StopAndLimitKeepTheCountUntil24HoursOrASuccess) {
  QLSetDomainIntForKey("com.vexlo.conference", "TotalSMSAttempts", 2);
  start();
  simulator_->setAnswer(TelephonyAnswer::stop);
  for (int trigger = 0; trigger < 3; ++trigger) {
    // Each trigger ends in a stop, which neither adds to the count nor clears it, so it stays at
    // the stored 2.
    center_->sendRegistration(phoneRecord());
    EXPECT_EQ(center_->numberOfSMSSent(), 2u);
  }
  // No engine time has been advanced here, so the 24 hours are not over and the call must leave
  // the count alone.
  center_->resetSMSCounterAfterCoolDown();
  center_->handleRegistrationSMSSuccessfullyDelivered(std::nullopt);  // nobody waits: no reset either
  EXPECT_EQ(center_->numberOfSMSSent(), 2u);
  EXPECT_EQ(storedCount(), hvx::Value(int64_t{2}));
  // The test stored only the count, so this date was written during the run. It is what the 24
  // hours are measured from.
  EXPECT_TRUE(QLGetDomainValueForKey("com.vexlo.conference", "TotalSMSAttemptsStartDate"));

  center_->resetSMSCounter();  // a phone-number record registered
  // An explicit reset works at once: the center's number, the stored number and the start date are
  // cleared together, so the next count gets a new start.
  EXPECT_EQ(center_->numberOfSMSSent(), 0u);
  EXPECT_EQ(storedCount(), hvx::Value(int64_t{0}));
  EXPECT_FALSE(QLGetDomainValueForKey("com.vexlo.conference", "TotalSMSAttemptsStartDate"));
}

// At the limit every trigger fails with error 3 and sends nothing, and the failures themselves do
// not raise the count above 5.
TEST_F(SMSMendsTest, TheLimitHoldsForADayThenTheCountStartsOver) {
  QLSetDomainIntForKey("com.vexlo.conference", "TotalSMSAttempts", 5);
  start();
  for (int trigger = 0; trigger < 3; ++trigger) {
    center_->sendRegistration(phoneRecord());
    engine_.advance(3600);
  }
  EXPECT_EQ(listener_->events, std::vector<std::string>(3, "failure 3"));
  EXPECT_EQ(simulator_->requestCount(), 0u);
  EXPECT_EQ(center_->numberOfSMSSent(), 5u);
  // Three hours have passed in the loop, so the clock now stands 27 hours after the first trigger
  // and the day is over whichever trigger it is counted from.
  engine_.advance(86400);
  center_->sendRegistration(phoneRecord());
  engine_.runReady();
  EXPECT_EQ(simulator_->requestCount(), 1u);
  // The count went back to 0 and this one delivery made it 1; a count that had merely been let
  // through would read 6.
  EXPECT_EQ(center_->numberOfSMSSent(), 1u);
}

// A stored count that is not a u32 counts as the limit reached.
TEST_F(SMSMendsTest, AStoredCountOutOfRangeIsTheLimit) {
  for (const hvx::Value& stored : {hvx::Value(int64_t{-1}), hvx::Value(int64_t{1} << 32),
                                   hvx::Value(std::numeric_limits<uint64_t>::max()), hvx::Value(std::string("3"))}) {
    SCOPED_TRACE(stored.description());
    QLSetDomainValueForKey("com.vexlo.conference", "TotalSMSAttempts", stored);
    start();
    center_->sendRegistration(phoneRecord());
    EXPECT_EQ(listener_->events, std::vector<std::string>({"failure 3"}));
    EXPECT_EQ(simulator_->requestCount(), 0u);
    TearDown();
    // The listener outlives TearDown(), so a new one is needed for the next round to see exactly
    // one event.
    listener_ = std::make_shared<RecordingSMSListener>();
  }
}

// F21: only a plausible phone number becomes the records' identity.
struct ReplyCase {
  const char* name;
  // A null value, here and in the signature, means that the key is left out of the report
  // altogether.
  hvx::Value number;
  hvx::Value signature;
  // Compared as a prefix, so "success" is enough and the number and token after it need not be
  // spelled out.
  std::string event;  // "success" or "failure N"
  friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
};

class HostileReply : public SMSMendsTest, public ::testing::WithParamInterface<ReplyCase> {};

// The center is brought to state 3 with the reply withheld, then gets a made-up reply. A refused
// reply must leave no trace in the record, not even the part that was valid by itself.
TEST_P(HostileReply, OnlyAPlausibleNumberAndBytesAreTaken) {
  const ReplyCase& c = GetParam();
  start();
  simulator_->setAnswer(TelephonyAnswer::replyWithheld);
  Registration record = phoneRecord();
  center_->sendRegistration(record);
  engine_.runReady();
  // The status says success in every case, so a failure can come only from the number or the
  // signature.
  hvx::ValueDictionary reply{{"status", hvx::Value(std::string("success"))}};
  if (!c.number.isNull()) reply.set("phone-number", c.number);
  if (!c.signature.isNull()) reply.set("signature", c.signature);
  simulator_->postReport(std::string(platform::kTelephonyRegistrationResponseNotification), reply);
  engine_.runReady();
  ASSERT_EQ(listener_->events.size(), 1u);
  EXPECT_EQ(listener_->events[0].substr(0, c.event.size()), c.event);
  if (c.event == "success") {
    // The number is kept as it was sent: "+1 (555) 010-9999" passes the check and stays formatted
    // in the record.
    EXPECT_EQ(record->phoneNumber(), *c.number.stringValue());
  } else {
    // This also holds for the cases with a bad signature, whose number is good: the number is not
    // taken until both parts have passed.
    EXPECT_FALSE(record->phoneNumber());
    EXPECT_FALSE(record->authenticationToken());
  }
}

const hvx::Value kSignature(hvx::Data{1, 2, 3});

// Number faults give error 6 and signature faults error 5. Some cases are right in content but
// wrong in type: the integer has the digits of a valid number, and "AQID" is the Base64 text of
// the very bytes 1, 2, 3 used as the good signature.
INSTANTIATE_TEST_SUITE_P(
    Replies, HostileReply,
    ::testing::Values(ReplyCase{"plain", hvx::Value(std::string(kNumber)), kSignature, "success"},
                      ReplyCase{"formatted", hvx::Value(std::string("+1 (555) 010-9999")), kSignature, "success"},
                      ReplyCase{"empty", hvx::Value(std::string()), kSignature, "failure 6"},
                      ReplyCase{"letters", hvx::Value(std::string("+1555CALLME")), kSignature, "failure 6"},
                      ReplyCase{"uri", hvx::Value(std::string("tel:+15550109999")), kSignature, "failure 6"},
                      ReplyCase{"too_long", hvx::Value(std::string(30, '5')), kSignature, "failure 6"},
                      ReplyCase{"path", hvx::Value(std::string("../../+15550109999")), kSignature, "failure 6"},
                      ReplyCase{"integer", hvx::Value(int64_t{15550109999}), kSignature, "failure 6"},
                      ReplyCase{"missing", hvx::Value(), kSignature, "failure 6"},
                      ReplyCase{"signature_text", hvx::Value(std::string(kNumber)), hvx::Value(std::string("AQID")),
                                "failure 5"},
                      ReplyCase{"signature_empty", hvx::Value(std::string(kNumber)), hvx::Value(hvx::Data{}),
                                "failure 5"},
                      ReplyCase{"signature_missing", hvx::Value(std::string(kNumber)), hvx::Value(), "failure 5"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// F22, as written: one normalised number inside the other counts as the same.
struct SameNumberCase {
  const char* normalizedNew;
  const char* normalizedOld;
  bool same;
};

// The table holds the behaviour as it is, including its wide reach: a short number such as "1"
// matches any number that contains it. Numbers of equal length match only when identical, so
// 15550109998 and 15550109999 differ.
TEST(PhoneChangeEquivalence, ContainmentEitherWayCountsAsTheSameNumber) {
  const SameNumberCase cases[] = {
      {"15550109999", "15550109999", true},
      {"5550109999", "15550109999", true},   // the old number contains the new one
      {"15550109999", "5550109999", true},   // the new number contains the old one
      {"1", "15550109999", true},            // as written: "1" is inside every such number
      {"15550109998", "15550109999", false},
      {"44207946000", "15550109999", false},
  };
  for (const SameNumberCase& c : cases) {
    EXPECT_EQ(Center::phoneNumbersCountAsSame(c.normalizedNew, c.normalizedOld), c.same)
        << c.normalizedNew << " / " << c.normalizedOld;
  }
  // The first two tests are the ID helper's own.
  EXPECT_TRUE(PXAreIDsEquivalent("15550109999", "1 555 010 9999"));
  // The ID helper ignores the formatting of a number but does not accept containment, so the
  // center's own test is the one that treats a missing country code as the same number.
  EXPECT_FALSE(PXAreIDsEquivalent("5550109999", "15550109999"));
}

// F23: only "not found" reads the opt-out as off; any other failure is unknown: no SMS.
struct OptOutCase {
  const char* name;
  std::optional<hvx::Data> item;                  // none: no item
  std::optional<platform::KeychainStatus> failure;  // a failed read
  bool upgrading;
  const char* outcome;  // "sends", "disabled" or "waits"
  friend void PrintTo(const OptOutCase& c, std::ostream* os) { *os << c.name; }
};

class OptOutRead : public SMSMendsTest, public ::testing::WithParamInterface<OptOutCase> {};

// Sending an SMS needs a definite answer. A missing item is one, but an unreadable item or a store
// that cannot be read is not, and then the center has to wait without failing the record.
TEST_P(OptOutRead, OnlyNotFoundMeansNotSwitchedOff) {
  const OptOutCase& c = GetParam();
  // The device must have registration control; without it the store is not consulted and all rows
  // would send.
  start(device([](DeviceShape& d) { d.registrationControl = true; }));
  if (c.item) {
    ASSERT_TRUE(QLSetKeychainData(*c.item, std::string(HVXRegistrationControlKeychainServiceName),
                                  HVXRegistrationControlKeychainAccountForIndex(0),
                                  std::string(HVXRegistrationControlKeychainAccessGroup)));
  }
  std::shared_ptr<platform::CredentialStore> store = platform::SharedCredentialStore::get();
  ASSERT_TRUE(store);
  // Set after the item has been written, so that the failure meets the center's read and not the
  // preparation above.
  if (c.failure) store->failNextRead(*c.failure);
  store->setUpgrading(c.upgrading);
  center_->sendRegistration(phoneRecord());
  engine_.runReady();
  // The store is shared, so the upgrade state is taken back before the checks.
  store->setUpgrading(false);
  const std::string outcome(c.outcome);
  if (outcome == "sends") {
    EXPECT_EQ(simulator_->requestCount(), 1u);
  } else if (outcome == "disabled") {
    EXPECT_EQ(listener_->events, std::vector<std::string>({"failure 35"}));
    EXPECT_EQ(simulator_->requestCount(), 0u);
  } else {
    // Waiting shows as neither an event nor a request: the record is not failed, because the read
    // may succeed later.
    EXPECT_TRUE(listener_->events.empty());
    EXPECT_EQ(simulator_->requestCount(), 0u);
    EXPECT_TRUE(logged("Registration Control state is unknown, waiting..."));
  }
}

// Only state 1 switches the SMS off. The single byte '1' is not an archive and must not be read as
// state 1, so it waits. In "store_failure" a valid item exists, but the failed read hides it, and
// the center must not guess.
INSTANTIATE_TEST_SUITE_P(
    Reads, OptOutRead,
    ::testing::Values(
        OptOutCase{"not_found", std::nullopt, std::nullopt, false, "sends"},
        OptOutCase{"state_1", hvx::encodeRegistrationControlArchive(1), std::nullopt, false, "disabled"},
        OptOutCase{"state_2", hvx::encodeRegistrationControlArchive(2), std::nullopt, false, "sends"},
        OptOutCase{"state_3", hvx::encodeRegistrationControlArchive(3), std::nullopt, false, "sends"},
        OptOutCase{"not_an_archive", hvx::Data{'1'}, std::nullopt, false, "waits"},
        OptOutCase{"upgrading", std::nullopt, std::nullopt, true, "waits"},
        OptOutCase{"store_failure", hvx::encodeRegistrationControlArchive(0), platform::KeychainStatus::storeFailure,
                   false, "waits"},
        OptOutCase{"class_unavailable", std::nullopt, platform::KeychainStatus::classUnavailable, false, "waits"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The store is set to upgrading, which makes the center wait in the "upgrading" row above. The
// definite "not disabled" here therefore shows that the device fact settles the question before
// any read.
TEST_F(SMSMendsTest, WithoutRegistrationControlTheStoreIsNotRead) {
  start(device([](DeviceShape& d) { d.registrationControl = false; }));
  platform::SharedCredentialStore::get()->setUpgrading(true);
  EXPECT_FALSE(center_->userHasDisabledSMSRegistration());
  platform::SharedCredentialStore::get()->setUpgrading(false);
}

// Hostile "finished" reports through the simulator: whatever they hold, the center acts on a
// YES only, and a reported wait outside 1 s to 1 day is the default 1800 s.
struct FinishedCase {
  const char* name;
  hvx::ValueDictionary report;
  // Where the report leaves the center: 3 when it counts as a delivery and the reply is awaited, 1
  // when it counts as a failure and the send is to be tried again.
  State state;
  double replyWait;  // 0: no reply wait
  friend void PrintTo(const FinishedCase& c, std::ostream* os) { *os << c.name; }
};

class HostileFinished : public SMSMendsTest, public ::testing::WithParamInterface<FinishedCase> {};

// The report is posted by hand while the center is in state 2. Its status is checked straight
// after, since the center acts on the report within postReport().
TEST_P(HostileFinished, OnlyABooleanYesIsADelivery) {
  const FinishedCase& c = GetParam();
  start();
  // An unreachable daemon leaves the center in state 2 without a report from the simulator, so the
  // posted one is the only one it gets.
  simulator_->setAnswer(TelephonyAnswer::unreachable);
  center_->sendRegistration(phoneRecord());
  simulator_->setAnswer(TelephonyAnswer::normal);
  simulator_->postReport(std::string(platform::kTelephonyRegistrationRequestFinishedNotification), c.report);
  EXPECT_EQ(center_->status(), c.state);
  // The wait is pinned from both sides: for 90 s there is no timeout at 89.5 s and there is one at
  // 90 s. Rows with 0 skip this, as no reply is awaited.
  if (c.replyWait > 0) {
    engine_.advance(c.replyWait - 0.5);
    EXPECT_FALSE(logged("Timed out waiting"));
    engine_.advance(0.5);
    EXPECT_TRUE(logged("Timed out waiting"));
  }
}

// The result must be a real boolean: the integer 1 and the text "YES" count as failures. For the
// wait any number type will do, so the integer 90 is taken, while text is not parsed. NaN needs
// its row because every ordering comparison with it is false, so a check for "too small" or "too
// large" alone would let it through.
INSTANTIATE_TEST_SUITE_P(
    Reports, HostileFinished,
    ::testing::Values(
        FinishedCase{"yes", {{"result", hvx::Value(true)}}, 3, 1800},
        FinishedCase{"integer_one", {{"result", hvx::Value(int64_t{1})}}, 1, 0},
        FinishedCase{"text_yes", {{"result", hvx::Value(std::string("YES"))}}, 1, 0},
        FinishedCase{"empty", {}, 1, 0},
        FinishedCase{"negative_wait", {{"result", hvx::Value(true)}, {"response-timeout", hvx::Value(-5.0)}}, 3, 1800},
        FinishedCase{"zero_wait", {{"result", hvx::Value(true)}, {"response-timeout", hvx::Value(int64_t{0})}}, 3, 1800},
        FinishedCase{"nan_wait", {{"result", hvx::Value(true)}, {"response-timeout", hvx::Value(std::nan(""))}}, 3, 1800},
        FinishedCase{"huge_wait", {{"result", hvx::Value(true)}, {"response-timeout", hvx::Value(1e300)}}, 3, 1800},
        FinishedCase{"text_wait", {{"result", hvx::Value(true)}, {"response-timeout", hvx::Value(std::string("60"))}}, 3,
                     1800},
        FinishedCase{"integer_wait", {{"result", hvx::Value(true)}, {"response-timeout", hvx::Value(int64_t{90})}}, 3,
                     90}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The reports are handed to the center directly, without the simulator. The second carries a valid
// YES, which must have no effect because the name decides what a report means.
TEST_F(SMSMendsTest, UnknownAndNamelessReportsAreDropped) {
  start();
  center_->telephonyReport("", {});
  center_->telephonyReport("com.vexlo.telephony.something-else", {{"result", hvx::Value(true)}});
  EXPECT_TRUE(logged("Telephony event name is empty"));
  EXPECT_TRUE(logged("Unhandled event: com.vexlo.telephony.something-else"));
  EXPECT_TRUE(listener_->events.empty());
}

// The cached answer is 1 for yes and -1 for not yet asked. A carrier change sets it back to -1, so
// the next question reads the settings again.
TEST_F(SMSMendsTest, CarrierChangeWhileIdleOnlyResetsTheCachedAnswer) {
  start();
  EXPECT_TRUE(center_->carrierSupportsShortCode());
  EXPECT_EQ(center_->carrierShortcodeSupported(), 1);
  QLSetDomainBoolForKey("com.vexlo.carrier", "RegistrationOptInRequired", true);
  // The preference has already changed, but the old answer holds until the center is told of the
  // change.
  EXPECT_TRUE(center_->carrierSupportsShortCode());  // cached
  center_->carrierSettingsChanged("NewCarrierNotification");
  EXPECT_EQ(center_->carrierShortcodeSupported(), -1);
  EXPECT_TRUE(logged("   Registration is supported, but we're idle..."));
  // Asked anew, the carrier now requires an opt-in, and the answer turns to false.
  EXPECT_FALSE(center_->carrierSupportsShortCode());
}

// Both conditions are checked before anything is sent. They differ in reach: airplane mode stops
// the attempt, while an unsupported device does not even connect to the telephony.
TEST_F(SMSMendsTest, AirplaneModeAndAnUnsupportedDeviceStopTheAttempt) {
  start(device([](DeviceShape& d) { d.airplaneMode = true; }));
  center_->sendRegistration(phoneRecord());
  EXPECT_TRUE(logged("Airplane mode is enabled, we shouldn't even bother trying"));
  EXPECT_EQ(simulator_->requestCount(), 0u);
  TearDown();
  start(device([](DeviceShape& d) { d.smsIdentification = false; }));
  center_->sendRegistration(phoneRecord());
  EXPECT_TRUE(logged("Registration is not supported on this device"));
  // No connection at all, although a record was sent.
  EXPECT_EQ(simulator_->state().find("connections")->int64Value(), 0);
}

}  // namespace
}  // namespace sms_test
