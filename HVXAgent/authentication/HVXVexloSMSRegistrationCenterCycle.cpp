// The identification cycle: send attempts and requests, the delivery watchdog, the delivery
// reports, the reply wait, the reply and the cycle's ends.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "HVXAgent/authentication/AuthenticationLog.h"
#include "HVXAgent/authentication/HVXVexloSMSRegistrationCenter.h"
#include "HVXAgent/delivery/api/HVXQMTCodeMaps.h"
#include "HVXAgent/regcontroller/api/HVXVexloRegistrationController.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "HVXAgent/registration/api/HVXRegistrationLogEvent.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/foundation/HVXRegistrationControl.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/metrics/PXQMTRegistration.h"
#include "platform/prefs/TrustedOverrides.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/DelayedPerform.h"
#include "platform/runtime/DispatchAfter.h"
#include "platform/runtime/QLTimer.h"
#include "platform/strings/Base64Data.h"
#include "platform/strings/PhoneNumbers.h"
#include "platform/system/QLSystemMonitor.h"
#include "platform/telephony/TelephonyNames.h"
#include "platform/usernotifications/QLUserNotification.h"

namespace hvx::authentication {

namespace {

// DelayedPerform finds a pending call by object and operation name, so scheduling and cancelling
// have to use the same constant. A differing name would leave the old call pending.
constexpr const char* kHeartbeatOperation = "heartbeat";
constexpr const char* kReplyWaitOperation = "timedOutWaitingForSMS";
constexpr const char* kCycleRegistrationDomain = "com.vexlo.registration";
// A reported reply wait is taken within these bounds; anything else waits the default.
constexpr double kMinReportedReplyWait = 1;
constexpr double kMaxReportedReplyWait = 86400;

const char* statusName(int64_t status) {
  switch (status) {
    case HVXSMSIdentificationStatusIdle:
      return "HVXSMSIdentificationStatusIdle";
    case HVXSMSIdentificationStatusWaitingToBeginSMSIdentityVerification:
      return "HVXSMSIdentificationStatusWaitingToBeginSMSIdentityVerification";
    case HVXSMSIdentificationStatusWaitingSMSIdentityVerificationDelivery:
      return "HVXSMSIdentificationStatusWaitingSMSIdentityVerificationDelivery";
    case HVXSMSIdentificationStatusWaitingSMSIdentityVerificationResponse:
      return "HVXSMSIdentificationStatusWaitingSMSIdentityVerificationResponse";
    default:
      return "Unknown";
  }
}

std::string numbered(const char* text, uint32_t number) { return std::string(text) + std::to_string(number); }

// "overrideSMSTimeout" / "smsTimeout", read once per process.
std::optional<double> watchdogOverride() {
  static const std::optional<double> interval = []() -> std::optional<double> {
    if (!hvx::trustedDomainBoolForKey(kCycleRegistrationDomain, "overrideSMSTimeout")) return std::nullopt;
    return static_cast<double>(hvx::trustedDomainIntForKey(kCycleRegistrationDomain, "smsTimeout"));
  }();
  return interval;
}

std::string kindName(const std::optional<hvx::Value>& value) {
  return value ? hvx::Value::kindName(value->kind()) : "none";
}

}  // namespace

bool HVXVexloSMSRegistrationCenter::deviceIsSetUp() {
  std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance();
  return !monitor || monitor->isSetup();
}

// Changes the state and logs it, nothing more: timers, heartbeats and the queue are left to the
// caller. The line argument is only a tag for the log; each call here passes a different number,
// so the log shows which transition took place.
void HVXVexloSMSRegistrationCenter::setStatus(int64_t status, int line) {
  status_ = status;
  QLLog(kAuthenticationLog, "%d. Setting SMS status to: %@", line, std::string(statusName(status)));
}

// Ends an attempt that can't go on yet. A positive delay polls again with a heartbeat. With -1 the
// pending heartbeat is cancelled and none replaces it, so the cycle then rests until a running
// timer or an outside event calls back in.
void HVXVexloSMSRegistrationCenter::waitFor(const char* reason, double heartbeatDelay) {
  QLLog(kAuthenticationLog, "     ==> %@, waiting...", std::string(reason));
  _scheduleHeartbeat(heartbeatDelay);
}

// Keeps at most one heartbeat pending by cancelling the old one before the test, so a call with a
// delay of zero or less works as a plain cancel. While idle with no phone number check
// outstanding, nothing is scheduled and the polling dies out.
void HVXVexloSMSRegistrationCenter::_scheduleHeartbeat(double seconds) {
  platform::DelayedPerform::cancel(this, kHeartbeatOperation);
  if (seconds > 0 && (status_ != HVXSMSIdentificationStatusIdle || needsToCheckPhoneNumberState_)) {
    QLLog(kAuthenticationLog, "Scheduling heartbeat in %f seconds", seconds);
    platform::DelayedPerform::schedule(shared_from_this(), kHeartbeatOperation, seconds,
                                       [](HVXVexloSMSRegistrationCenter& center) { center.heartbeat(); });
  }
}

// Runs the gates in order and stops at the first that isn't met, so each call starts again from
// the top and nothing is remembered between calls except the state, the accepted alert and the
// counter. Unmet conditions wait and keep the queued records; a user opt-out or a spent SMS limit
// fails them.
void HVXVexloSMSRegistrationCenter::_tryToSendSMSIdentification() {
  QLLog(kAuthenticationLog, "_tryToSendSMSIdentification   state: %d", status_);
  if (status_ == HVXSMSIdentificationStatusIdle) setStatus(HVXSMSIdentificationStatusWaitingToBeginSMSIdentityVerification, 7);
  // Despite its name the call returns true when registration is supported and the attempt may go
  // on.
  if (!_failIfRegistrationIsNotSupported()) return;
  QLLog(kAuthenticationLog, "Checking if user has disabled SMS Registration");
  const RegistrationControlRead control = readRegistrationControl();
  if (!control.state) {
    // The user's choice cannot be read: no paid SMS until it can.
    return waitFor("Registration Control state is unknown", kRetrySeconds);
  }
  if (*control.state == kHVXRegistrationControlStateDisabled) {
    QLLog(kAuthenticationLog, "Phone Number Validation has been disabled by the user");
    return _notifyFailureWithErrorRegistration(kRegistrationErrorSMSDisabledByUser, nullptr);
  }
  // Idle was turned into state 1 above, so this stops states 2 and 3, where a request is already
  // out. Without it a second event during the exchange would send another SMS.
  if (status_ != HVXSMSIdentificationStatusWaitingToBeginSMSIdentityVerification) {
    return waitFor("We're not in the right state to being Phone Number Validation request identification", -1);
  }
  // These four tests are the same, in the same order, as those in firstUnmetReadiness, which the
  // heartbeat uses. Keep the two in step, or a heartbeat could pass and the attempt it starts stop
  // at once.
  if (telvaneDead_) return waitFor("Telvane is dead", -1);
  if (!_deviceCanRegisterPresently()) return waitFor("Device can't register now", -1);
  if (!::HVXVexloRegistrationController::validSIMStateForRegistration()) return waitFor("SIM is not ready to register", -1);
  if (!deviceIsSetUp()) return waitFor("Restoring right now", -1);
  // Presenting the alert ends this attempt. The answer arrives in userNotificationDidFinish, which
  // sets the flag and calls this method again, so every gate is tested afresh after the time the
  // user took. The flag lasts through the retries of one cycle, so the user is asked once per
  // cycle.
  if (!hasAcceptedSMSRequest_ && optInAlertNeeded()) return presentOptInAlert();
  // The watchdog doubles as the spacing between sends: while its timer exists nothing is sent. No
  // heartbeat is needed here because _smsDeliveryClear schedules one when the timer fires.
  if (!_canDeliverSMSNow()) {
    return waitFor("Can't send Phone Number Validation requests right now, need to wait for timeout", -1);
  }
  // This has to come before the comparison with the limit. Otherwise a count that reached the
  // limit more than 24 h ago would still fail the records.
  if (counter_.count() > 0 && counter_.coolDownPassed()) {
    QLLog(kAuthenticationLog, "The Phone Number Validation Attempt counter started over 24 h ago");
    resetSMSCounter();
  }
  const uint32_t max = HVXRegistrationMaxSMSRetries();
  // The count holds delivered requests, so with a limit of 5 the counts 0 to 4 may still send and
  // a count of 5 fails all queued records.
  if (counter_.count() >= max) {
    QLWarn(kAuthenticationLog, "Already sent max number of SMSs: %d, deactivating service", max);
    _notifyFailureWithErrorRegistration(kRegistrationErrorTooManySMS, nullptr);
    return resetSMSCounterIfCooledDown();
  }
  QLWarn(kAuthenticationLog, "Haven't sent max numbers of SMS yet %d vs. %d", counter_.count(), max);
  // Without a telephony service the result is made to look like an unreachable daemon, so it takes
  // the same failure path and is tried again after 20 s.
  const platform::TelephonySignal signal =
      telephony_ ? telephony_->signalStrength(ctServer_)
                 : platform::TelephonySignal{{platform::kTelephonyErrorDomainUnreachable, 0}, 0, 0, 0};
  if (signal.error.domain != platform::kTelephonyErrorDomainNone) return waitFor("Failed to get signal strength", kRetrySeconds);
  QLLog(kAuthenticationLog, "   Signal strength: %d", signal.grade);
  if (signal.grade <= 0) return waitFor("Signal strength too low", kRetrySeconds);
  // Set only when empty, so the duration reported at the end runs from the first attempt of the
  // cycle across all its retries. reportValidationFinished clears it.
  if (!phoneNumberValidationStartDate_) phoneNumberValidationStartDate_ = platform::Clock::now();
  setStatus(HVXSMSIdentificationStatusWaitingSMSIdentityVerificationDelivery, 8);
  // The counter goes up only on the delivery report, hence the + 1 here: with a count of 0 this
  // logs request #1, and after delivery the count is 1 and the success line also says #1.
  HVXRegistrationLogEvent(false, "Registration attempt",
                          numbered("Trying to send Phone Number Validation request #", counter_.count() + 1) +
                              " for registration",
                          0);
  QLLog(kAuthenticationLog, "Sending Phone Number Verification");
  _sendSMSVerification();
}

// Hands one request to the telephony service and starts the two timers that guard it: the
// watchdog, which holds back the next send, and the reply wait, which treats silence as a failure.
// The caller has already set state 2, so each early way out has to leave a state from which the
// cycle can go on or end.
void HVXVexloSMSRegistrationCenter::_sendSMSVerification() {
  if (!_canDeliverSMSNow()) {
    QLLog(kAuthenticationLog,
          "Still waiting on timeout to clear for next Phone Number Validation request to be delivered, waiting");
    return;
  }
  std::optional<hvx::Data> token = pushHandler_ ? pushHandler_->pushToken() : std::nullopt;
  if (!token) {
    // Back to state 1, since the heartbeat starts a send only from there. Left in state 2, the
    // beat scheduled on the next line would do nothing for this request.
    setStatus(HVXSMSIdentificationStatusWaitingToBeginSMSIdentityVerification, 4);
    return waitFor("We have no push token, bailing", kRetrySeconds);
  }
  // The attempt count is the number of requests delivered before this one, so the first request
  // carries 0.
  const hvx::ValueDictionary request{
      {std::string(platform::kTelephonyRegistrationTokenKey), hvx::Value(*token)},
      {std::string(platform::kTelephonyAttemptCountKey), hvx::Value(static_cast<int32_t>(counter_.count()))}};
  const platform::TelephonyError error =
      telephony_ ? telephony_->phoneNumberRegistrationRequest(ctServer_, request)
                 : platform::TelephonyError{platform::kTelephonyErrorDomainUnreachable, platform::kTelephonyErrorCodeNoDaemon};
  // Appended piece by piece: g++ 12 at -O3 warns wrongly about overlap in a chain of operator+.
  std::string described = "{";
  described.append(platform::kTelephonyAttemptCountKey);
  described.append(" = ");
  described.append(std::to_string(static_cast<int32_t>(counter_.count())));
  described.append("; ");
  described.append(platform::kTelephonyRegistrationTokenKey);
  described.append(" = <");
  // Only the token's length goes into the log, not its bytes.
  described.append(std::to_string(token->size()));
  described.append(" bytes>}");
  QLLog(kAuthenticationLog, "Sending phone number registration request: %@", described);
  lastSendUnreachable_ = error.domain == platform::kTelephonyErrorDomainUnreachable;
  if (lastSendUnreachable_) telvaneDead_ = true;
  // Returns before the send date, reply wait and watchdog are set, so no timer runs for a request
  // that the daemon didn't take. The state stays at 2, and lastSendUnreachable_ marks this case.
  if (telvaneDead_) {
    QLLog(kAuthenticationLog, "Telvane is dead...");
    return;
  }
  if (error.domain == platform::kTelephonyErrorDomainService && error.code == platform::kTelephonyErrorCodeStopIdentification) {
    QLLog(kAuthenticationLog, "****** CT instructed us to stop Phone Number Validations (Attempts so far: %d)",
          counter_.count());
    // The failure is reported before the counter may be reset, because reportValidationFinished
    // passes the current count on to the metrics.
    _notifyFailureWithErrorRegistration(kRegistrationErrorTooManySMS, nullptr);
    return resetSMSCounterIfCooledDown();
  }
  smsSendDate_ = platform::Clock::now();
  if (error.domain != platform::kTelephonyErrorDomainNone) {
    QLWarn(kAuthenticationLog, "Error sending phone number registration request: (%ld:%ld)", error.domain, error.code);
    // A refused request returns to state 1 but still gets the watchdog below, so the next try is
    // spaced like one after a good send: the timer fires after 360 s and its heartbeat follows 5 s
    // later.
    setStatus(HVXSMSIdentificationStatusWaitingToBeginSMSIdentityVerification, 5);
  } else {
    setStatus(HVXSMSIdentificationStatusWaitingSMSIdentityVerificationDelivery, 6);
  }
  QLLog(kAuthenticationLog, "Setting watch for Phone Number Validation request timeout");
  scheduleReplyWait(kReplyWaitSeconds);
  // _setSMSDeliveryTimeout keeps a timer that already runs, so an old one has to be cleared first
  // for the full interval to count from this send.
  _clearSMSDeliveryTimeout();
  _setSMSDeliveryTimeout(kDeliveryWatchdogSeconds);
}

// Does nothing while a watchdog is running, so repeated calls can't push back its firing. An
// override from the preferences replaces the interval passed in, and a warning is logged that
// names the key to remove.
void HVXVexloSMSRegistrationCenter::_setSMSDeliveryTimeout(double seconds) {
  if (lastSendSMSTimer_) return;
  _clearSMSDeliveryTimeout();
  double interval = seconds;
  if (std::optional<double> overridden = watchdogOverride()) {
    interval = *overridden;
    QLWarn(kAuthenticationLog,
           "Overriding Phone Number Validation Request timeout for registration with: %f   remove %@: %@    to stop this",
           interval, std::string(kCycleRegistrationDomain), std::string("overrideSMSTimeout"));
  }
  lastSendSMSTimer_ = QLTimer::initWithTimeIntervalNameShouldWakeTargetSelectorUserInfo(
      interval, kDeliveryWatchdogName, true, shared_from_this(), &HVXVexloSMSRegistrationCenter::_smsDeliveryClear);
}

// Resetting the pointer matters as much as invalidating the timer, because _canDeliverSMSNow tests
// only whether the pointer is null.
void HVXVexloSMSRegistrationCenter::_clearSMSDeliveryTimeout() {
  if (!lastSendSMSTimer_) return;
  lastSendSMSTimer_->invalidate();
  lastSendSMSTimer_.reset();
}

// Reopens sending when the watchdog fires. The timer is dropped first, so that the heartbeat 5 s
// later finds _canDeliverSMSNow true. With an invalid SIM state no heartbeat is scheduled, and the
// cycle waits for another event to resume it.
void HVXVexloSMSRegistrationCenter::_smsDeliveryClear() {
  QLLog(kAuthenticationLog, "Phone Number Validation Request Delivery clear timer fired");
  _clearSMSDeliveryTimeout();
  if (status_ == HVXSMSIdentificationStatusIdle && !needsToCheckPhoneNumberState_) {
    QLLog(kAuthenticationLog, "We're idle, bailing");
    return;
  }
  if (::HVXVexloRegistrationController::validSIMStateForRegistration()) {
    waitFor("We're in a good SIM State, checking heartbeat", 5);
  }
}

void HVXVexloSMSRegistrationCenter::scheduleReplyWait(double seconds) {
  platform::DelayedPerform::schedule(shared_from_this(), kReplyWaitOperation, seconds,
                                     [](HVXVexloSMSRegistrationCenter& center) { center.timedOutWaitingForSMS(); });
}

void HVXVexloSMSRegistrationCenter::cancelReplyWaits() { platform::DelayedPerform::cancel(this, kReplyWaitOperation); }

// Moves the cycle to state 3, the only one in which a reply is accepted. The wait begun at the
// send is cancelled and a new one counts from delivery. An empty queue means that no record wants
// the result any more, so the cycle ends as cancelled and the counter isn't raised.
void HVXVexloSMSRegistrationCenter::handleRegistrationSMSSuccessfullyDelivered(
    const std::optional<hvx::ValueDictionary>& information) {
  platform::assertMainQueue();
  cancelReplyWaits();
  QLLog(kAuthenticationLog, "Registration request successfully delivered");
  if (registrations_.empty()) {
    QLLog(kAuthenticationLog, "No registration info - we must have been cancelled");
    _notifyFailureWithErrorRegistration(kRegistrationErrorCancelled, nullptr);
    return resetSMSCounterIfCooledDown();
  }
  counter_.increment();
  HVXRegistrationLogEvent(false, "Phone Number Validation Sending",
                          numbered("Succeeded sending registration Phone Number Validation request #", counter_.count()),
                          1004);
  setStatus(HVXSMSIdentificationStatusWaitingSMSIdentityVerificationResponse, 11);
  // Delivery failures are therefore counted in a row: one that gets through gives the next request
  // its full number of retries again.
  SMSRetries_ = 0;
  double wait = kReplyWaitSeconds;
  if (information) {
    if (const hvx::Value* reported = information->find(platform::kTelephonyResponseTimeoutKey)) {
      // The value may arrive as a floating-point or a whole number, so both readings are tried. A
      // reported 600 sets a wait of 600 s; 0 or 90000 lies outside the bounds of 1 to 86400, is
      // logged, and leaves the wait at 1800 s.
      std::optional<double> seconds = reported->doubleValue();
      if (!seconds) {
        if (std::optional<int64_t> whole = reported->int64Value()) seconds = static_cast<double>(*whole);
      }
      if (seconds && std::isfinite(*seconds) && *seconds >= kMinReportedReplyWait && *seconds <= kMaxReportedReplyWait) {
        wait = *seconds;
      } else {
        QLWarn(kAuthenticationLog, "Ignoring the reported response timeout %@", reported->description());
      }
    }
  }
  QLLog(kAuthenticationLog, "Setting timeout for Phone Number Validation Request to be %f seconds", wait);
  scheduleReplyWait(wait);
}

// Serves both a reported delivery failure and a timed-out reply. With a limit of 3, the first
// three failures in a row each go back to state 1 for another send, and the fourth ends the cycle
// and fails all queued records.
void HVXVexloSMSRegistrationCenter::handleRegistrationSMSDeliveryFailed(const std::optional<hvx::ValueDictionary>&) {
  platform::assertMainQueue();
  cancelReplyWaits();
  QLLog(kAuthenticationLog, "Registration request failed delivery");
  QLLog(kAuthenticationLog, "     Phone Number Validation delivery retries so far: %d", SMSRetries_);
  QLLog(kAuthenticationLog, "     Phone Number Validation Attempts so far: %d", counter_.count());
  int64_t error = kRegistrationErrorCancelled;
  if (registrations_.empty()) {
    QLLog(kAuthenticationLog, "No registration info - we must have been cancelled");
  } else {
    const uint32_t max = HVXRegistrationMaxSMSDeliveryRetries();
    if (SMSRetries_ < max) {
      QLLog(kAuthenticationLog, "   Retrying, we're currently at %d vs. %d max retries", SMSRetries_, max);
      HVXRegistrationLogEvent(false, "Failed Sending Phone Number Validation",
                              numbered("Failed sending registration Phone Number Validation request #", counter_.count()) +
                                  ", trying again",
                              1073);
      ++SMSRetries_;
      setStatus(HVXSMSIdentificationStatusWaitingToBeginSMSIdentityVerification, 9);
      // The beat comes after 20 s, but a running watchdog still holds back the send. If delivery
      // fails 30 s after the request, the beat at 50 s stops at that gate, the watchdog fires at
      // 360 s and the next send is tried at about 365 s.
      return _scheduleHeartbeat(kRetrySeconds);
    }
    QLLog(kAuthenticationLog, "   Already retried, marking as a fail");
    setStatus(HVXSMSIdentificationStatusIdle, 10);
    SMSRetries_ = 0;
    HVXRegistrationLogEvent(false, "Failed Phone Number Validation",
                            numbered("Failed sending registration Phone Number Validation request #", counter_.count()) +
                                ", giving up",
                            1073);
    error = kRegistrationErrorTooManyDeliveryFailures;
  }
  _notifyFailureWithErrorRegistration(error, nullptr);
}

// Silence is handled as a failed delivery. Since a delivery report sets the retry count to 0,
// requests that are delivered but not answered don't add up there; what bounds them is the SMS
// counter, checked before each send.
void HVXVexloSMSRegistrationCenter::timedOutWaitingForSMS() {
  QLLog(kAuthenticationLog, "Timed out waiting for Phone Number Validation response");
  QLLog(kAuthenticationLog, "Sending another");
  HVXRegistrationLogEvent(false, "Phone Number Validation Timeout",
                          numbered("Timed out waiting for Phone Number Validation request #", counter_.count()), 1073);
  handleRegistrationSMSDeliveryFailed(std::nullopt);
}

// Checks the reply, then finishes in a dispatched block instead of within the telephony callback.
// The blocks hold a weak pointer, so a center destroyed in between is skipped, and they capture
// copies because the arguments are references that may be gone by then.
void HVXVexloSMSRegistrationCenter::handleIncomingSMSForPhoneNumberSignature(const std::optional<hvx::Value>& phoneNumber,
                                                                             const std::optional<hvx::Value>& signature) {
  platform::assertMainQueue();
  cancelReplyWaits();
  QLLog(kAuthenticationLog, "Received registration request response SMS");
  const std::string* numberText = phoneNumber ? phoneNumber->stringValue() : nullptr;
  // The number is shortened for the log, and of the signature only its kind is shown.
  QLLog(kAuthenticationLog, "   Phone number: %@ (%@)   Signature: (%@)",
        numberText ? QLTruncatedLoggingStringForString(*numberText) : std::string("(null)"), kindName(phoneNumber),
        kindName(signature));
  HVXRegistrationLogEvent(false, "Registration SMS", "Received registration SMS", 1007);
  PXQMTLogRegistrationPhoneNumberReceivedSMS(std::nullopt, smsSendDate_ ? platform::Clock::now() - *smsSendDate_ : 0);
  smsSendDate_.reset();
  // State 3 is set by the delivery report alone. A reply that comes after the cycle has ended, or
  // after a timeout has put it back to state 1 for a resend, is dropped here.
  if (status_ != HVXSMSIdentificationStatusWaitingSMSIdentityVerificationResponse) {
    QLLog(kAuthenticationLog, "Discarding registration request response, because we are not in the correct state to accept it");
    return;
  }
  std::weak_ptr<HVXVexloSMSRegistrationCenter> weak = weak_from_this();
  // Only a plausible phone number becomes the records' identity and URI.
  if (!numberText || !QLStringIsPhoneNumber(*numberText)) {
    const std::string shown = numberText ? QLTruncatedLoggingStringForString(*numberText) : std::string("(null)");
    ql_dispatch_after(
        [weak, shown, kind = kindName(phoneNumber)] {
          auto center = weak.lock();
          if (!center) return;
          QLLog(kAuthenticationLog, "Invalid number provided: %@   Class: %@", shown, kind);
          center->_notifyFailureWithErrorRegistration(kRegistrationErrorGarbagePhoneNumber, nullptr);
        },
        0);
    return;
  }
  const hvx::Data* bytes = signature ? signature->dataValue() : nullptr;
  if (!bytes || bytes->empty()) {
    ql_dispatch_after(
        [weak, kind = kindName(signature)] {
          auto center = weak.lock();
          if (!center) return;
          QLLog(kAuthenticationLog, "Invalid signature provided, class: %@", kind);
          center->_notifyFailureWithErrorRegistration(kRegistrationErrorGarbageSignature, nullptr);
        },
        0);
    return;
  }
  // Idle is set now, before the block runs, so that a second reply arriving in between fails the
  // state test above and isn't applied as well.
  setStatus(HVXSMSIdentificationStatusIdle, 12);
  ql_dispatch_after(
      [weak, number = *numberText, token = *bytes] {
        if (auto center = weak.lock()) center->applyReply(hvx::Value(number), token);
      },
      0);
}

// The number has to be a string value, as it is read without a check; the caller builds it from
// text that has passed the phone number test. Every queued record gets the same number and token,
// while its old certificates and URIs are cleared, as they belong to the earlier identity.
void HVXVexloSMSRegistrationCenter::applyReply(const hvx::Value& phoneNumber, const hvx::Data& signature) {
  const std::string number = *phoneNumber.stringValue();
  const hvx::SensitiveString token(hvx::_PXStringFromBaseData(signature));
  for (const Registration& registration : registrations_) {
    registration->setAuthenticationCert(std::nullopt);
    registration->setPhoneNumber(number);
    registration->setMainID(number);
    registration->setAuthenticationToken(token);
    registration->setRegistrationCert(std::nullopt);
    registration->setUris(std::nullopt);
    QLLog(kAuthenticationLog, "Updating registration info: %@", registration);
  }
  // The queue can have been emptied between the reply's arrival and this block. The listeners are
  // still told, with a null registration.
  if (registrations_.empty()) QLLog(kAuthenticationLog, "No registration info present, we must have been cancelled");
  _notifySuccessToken(number, token);
}

// Ends the cycle in failure. With a null registration all queued records fail and the queue is
// emptied. The watchdog is left running on purpose of spacing: a new cycle started soon after
// still has to wait for it before it can send.
void HVXVexloSMSRegistrationCenter::_notifyFailureWithErrorRegistration(int64_t error, const Registration& registration) {
  if (registration &&
      std::find(registrations_.begin(), registrations_.end(), registration) != registrations_.end()) {
    return;
  }
  setStatus(HVXSMSIdentificationStatusIdle, 2);
  hasAcceptedSMSRequest_ = false;
  platform::DelayedPerform::cancel(this, kHeartbeatOperation);
  std::vector<Registration> failed;
  if (registration) {
    failed.push_back(registration);
  } else {
    // Swapping empties the queue before any listener runs, so a listener that hands in a new
    // registration doesn't change the vector being walked, and its record isn't failed along with
    // the old ones.
    failed.swap(registrations_);
  }
  for (const Registration& record : failed) {
    // A disabled record is marked as failed too; only the call to the listeners is left out for
    // it.
    record->setRegistrationStatus(HVXDRegistrationStatusFailed);
    if (record->isDisabled()) {
      QLLog(kAuthenticationLog, "Not reflecting back failed identification, registration is disabled: %@", record);
      continue;
    }
    handlers_.forEach("centerFailedIdentificationError", [&](HVXVexloSMSRegistrationCenterListener& listener) {
      listener.centerFailedIdentificationError(*this, record, error);
    });
  }
  reportValidationFinished(error);
}

// Ends the cycle in success, with the state and the queue cleared before the listeners are called,
// as in the failure case. The SMS counter isn't touched, since a proven number is not yet a
// completed registration.
void HVXVexloSMSRegistrationCenter::_notifySuccessToken(const std::string& phoneNumber, const hvx::SensitiveString& token) {
  if (registrations_.empty()) {
    handlers_.forEach("centerSucceededIdentificationPhoneNumberToken", [&](HVXVexloSMSRegistrationCenterListener& listener) {
      listener.centerSucceededIdentificationPhoneNumberToken(*this, nullptr, phoneNumber, token);
    });
    return;
  }
  setStatus(HVXSMSIdentificationStatusIdle, 3);
  hasAcceptedSMSRequest_ = false;
  platform::DelayedPerform::cancel(this, kHeartbeatOperation);
  std::vector<Registration> succeeded;
  succeeded.swap(registrations_);
  for (const Registration& record : succeeded) {
    if (record->isDisabled()) {
      QLLog(kAuthenticationLog, "Not reflecting back succeeded identification, registration is disabled: %@", record);
      continue;
    }
    // Only lifts the status: a record already past authenticating keeps its own. Disabled records
    // were skipped above and stay unchanged.
    if (record->registrationStatus() <= HVXDRegistrationStatusAuthenticating) {
      record->setRegistrationStatus(HVXDRegistrationStatusAuthenticated);
    }
    handlers_.forEach("centerSucceededIdentificationPhoneNumberToken", [&](HVXVexloSMSRegistrationCenterListener& listener) {
      listener.centerSucceededIdentificationPhoneNumberToken(*this, record, phoneNumber, token);
    });
  }
  // The success path passes -1 where the failure path passes its error code.
  reportValidationFinished(-1);
}

// The registration serves only to suppress the call when it is disabled. The listeners aren't told
// which record it was, and a null one still notifies them.
void HVXVexloSMSRegistrationCenter::_notifyNeedsNewIdentification(const Registration& registration) {
  if (registration && registration->isDisabled()) {
    QLLog(kAuthenticationLog, "Not reflecting back need for new identification, registration is disabled: %@",
          registration);
    return;
  }
  handlers_.forEach("centerNeedsNewIdentification",
                    [&](HVXVexloSMSRegistrationCenterListener& listener) { listener.centerNeedsNewIdentification(*this); });
}

// The duration is 0 when the cycle ended before an attempt had passed all the gates, for example
// after a user opt-out. Clearing the start date lets the next cycle measure its own time.
void HVXVexloSMSRegistrationCenter::reportValidationFinished(int64_t error) {
  const double seconds = phoneNumberValidationStartDate_ ? platform::Clock::now() - *phoneNumberValidationStartDate_ : 0;
  PXQMTLogRegistrationPhoneNumberValidationFinished(std::nullopt, HVXQMTRegistrationErrorFromRegistrationError(error),
                                                    seconds, counter_.count());
  phoneNumberValidationStartDate_.reset();
}

void HVXVexloSMSRegistrationCenter::userNotificationDidFinish(const std::shared_ptr<QLUserNotification>& notification) {
  platform::assertMainQueue();
  isSMSWarningUp_ = false;
  // Any outcome other than the default button, a null notification included, counts as a refusal
  // and fails all queued records.
  if (notification && notification->response() == QLUserNotificationResponse::defaultButton) {
    QLLog(kAuthenticationLog, "User notification allowed Phone Number Validation delivery, sending");
    hasAcceptedSMSRequest_ = true;
    return _tryToSendSMSIdentification();
  }
  QLLog(kAuthenticationLog, "User notification denied Phone Number Validation delivery, not sending");
  hasAcceptedSMSRequest_ = false;
  _notifyFailureWithErrorRegistration(kRegistrationErrorDeniedByUser, nullptr);
}

// Resumes the cycle from whatever state it is in. State 1 starts a send, state 3 is left to the
// reply or its timeout, and state 2 sends nothing. Cancelling first means that a direct call takes
// the place of the pending beat instead of adding to it.
void HVXVexloSMSRegistrationCenter::heartbeat() {
  QLLog(kAuthenticationLog, "Heartbeat");
  platform::DelayedPerform::cancel(this, kHeartbeatOperation);
  switch (status_) {
    case HVXSMSIdentificationStatusIdle:
      QLLog(kAuthenticationLog, "    State: Idle");
      break;
    case HVXSMSIdentificationStatusWaitingToBeginSMSIdentityVerification:
      QLLog(kAuthenticationLog, "    State: Waiting to begin Phone Number Validation request identity verification");
      break;
    case HVXSMSIdentificationStatusWaitingSMSIdentityVerificationDelivery:
      QLLog(kAuthenticationLog, "    State: Waiting for Phone Number Validation request identity delivery");
      break;
    case HVXSMSIdentificationStatusWaitingSMSIdentityVerificationResponse:
      QLLog(kAuthenticationLog, "    State: Waiting for Phone Number Validation request identity response");
      break;
    default:
      QLLog(kAuthenticationLog, "    State: Unknown: %d", status_);
  }
  if (status_ == HVXSMSIdentificationStatusWaitingSMSIdentityVerificationResponse) {
    return waitFor("Waiting for identity response", -1);
  }
  if (status_ == HVXSMSIdentificationStatusIdle && !needsToCheckPhoneNumberState_) {
    QLLog(kAuthenticationLog, "     ==> We're idle, ending this heartbeat madness now");
    return;
  }
  // No new beat is scheduled for these conditions, as polling wouldn't change them; the event that
  // lifts one has to call in again.
  if (const char* reason = firstUnmetReadiness()) return waitFor(reason, -1);
  if (!_failIfRegistrationIsNotSupported()) {
    QLLog(kAuthenticationLog, "     ==> Registration is not supported, skipping heartbeat");
    return;
  }
  if (status_ == HVXSMSIdentificationStatusWaitingToBeginSMSIdentityVerification) {
    QLLog(kAuthenticationLog, "     ==> Waiting to begin SMS, starting now");
    // The pending check is dropped because the identification about to start asks for the number
    // anew.
    needsToCheckPhoneNumberState_ = false;
    return _tryToSendSMSIdentification();
  }
  if (needsToCheckPhoneNumberState_) {
    QLLog(kAuthenticationLog, "     ==> Checking phone number state of affairs");
    _checkRegistrationStatus();
  }
}

// Returns a string literal that the caller logs, or null when all four conditions hold. The
// dead-daemon test comes first, so the others aren't asked when it already decides.
const char* HVXVexloSMSRegistrationCenter::firstUnmetReadiness() {
  if (telvaneDead_) return "Telvane is dead";
  if (!_deviceCanRegisterPresently()) return "Device can't register now";
  if (!::HVXVexloRegistrationController::validSIMStateForRegistration()) return "SIM is not ready to register";
  if (!deviceIsSetUp()) return "Restoring right now";
  return nullptr;
}

}  // namespace hvx::authentication
