// The identification center's set-up and its triggers: the telephony connection and its
// recovery, the telephony reports, the carrier, radio, SIM, set-up and key-migration events, and
// the phone-number check.
#include <string>
#include <utility>

#include "HVXAgent/authentication/AuthenticationLog.h"
#include "HVXAgent/authentication/HVXVexloSMSRegistrationCenter.h"
#include "HVXAgent/regcontroller/api/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/regcontroller/api/HVXVexloHeartbeatCenter.h"
#include "HVXAgent/regcontroller/api/HVXVexloRegistrationController.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/api/HVXVexloRegistrationKeyManager.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/device/PXEntitlementSupport.h"
#include "platform/device/QLMobileNetworkManager.h"
#include "platform/foundation/HVXNotificationNames.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/runtime/DispatchAfter.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/VZIDs.h"
#include "platform/system/QLSystemMonitor.h"
#include "platform/telephony/TelephonyNames.h"

namespace hvx::authentication {

namespace {

constexpr const char* kNewCarrierNotification = "NewCarrierNotification";
constexpr const char* kNewOperatorNotification = "NewOperatorNotification";
constexpr const char* kDaemonShutdownNotification = "HVXDaemonShutdownNotification";
constexpr const char* kConferenceDomain = "com.vexlo.conference";
// How long telephonyReport waits between a reply with a failed status and the call to the
// delivery-failure handler.
constexpr double kFailedStatusDelaySeconds = 2;

using Center = HVXVexloSMSRegistrationCenter;

const char* yesNo(bool value) { return value ? "YES" : "NO"; }

// A missing key manager counts as no migration pending, so it does not hold up
// _checkRegistrationStatus or _keychainMigrationComplete.
bool keychainMigrationPending() {
  std::shared_ptr<HVXVexloRegistrationKeyManager> keys = HVXVexloRegistrationKeyManager::sharedInstance();
  return keys && keys->requiresKeychainMigration();
}

// Removes every plus sign in the string, not just a leading one; "+15550100" becomes "15550100".
// The argument is a copy, so the caller's string is untouched.
std::string withoutPlus(std::string number) {
  std::erase(number, '+');
  return number;
}

// The number comparison logs its phone numbers through this helper, so the log gets the shortened
// form.
std::string shown(const std::string& number) { return QLTruncatedLoggingStringForString(number); }

// The plain callbacks between the platform's notification centres and the center; each forwards
// nothing once the center is gone.
void HVXVexloRegistrationCTCallback(const std::weak_ptr<Center>& observer, const std::string& name,
                                    const hvx::ValueDictionary& information) {
  if (auto center = observer.lock()) center->telephonyReport(name, information);
}

void HVXVexloRegistrationCTPhoneNumberChangedCallback(const std::weak_ptr<Center>& observer, const std::string& name,
                                                      const hvx::ValueDictionary& information) {
  if (auto center = observer.lock()) center->handlePhoneNumberChangedNotification(name, information);
}

void HVXVexloRegistrationCTPhoneNumberRegistrationStateChangedCallback(const std::weak_ptr<Center>& observer,
                                                                       const std::string& name,
                                                                       const hvx::ValueDictionary& information) {
  if (auto center = observer.lock()) center->handlePhoneNumberRegistrationStateChangedNotification(name, information);
}

// Takes no dictionary, because the ready signal comes through SystemNotify and not through the
// telephony observers. The strong pointer keeps the center alive until _telvaneAlive returns, even
// though the reconnection in there replaces this very registration.
void HVXVexloRegistrationTelvaneReadyCallback(const std::weak_ptr<Center>& observer, const std::string& name) {
  auto center = observer.lock();
  if (!center) return;
  QLLog(kAuthenticationLog, "Telephony daemon ready notification: %@", name);
  center->_telvaneAlive();
}

}  // namespace

// Must run on a center that a shared_ptr already owns, since shared_from_this and the weak
// pointers below depend on it; that rules out calling it from the constructor. The counter is
// loaded before its count is logged, and the cached carrier answer starts as unread.
void HVXVexloSMSRegistrationCenter::init() {
  if (std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance()) {
    monitor->addListener(std::weak_ptr<QLSystemMonitorListener>(shared_from_this()));
  }
  carrierShortcodeSupported_ = -1;
  counter_.load();
  setStatus(HVXSMSIdentificationStatusIdle, 1);
  QLLog(kAuthenticationLog, "Phone Number Validation registration agent has sent %d SMSs", counter_.count());

  std::weak_ptr<Center> weak = weak_from_this();
  // Each observer holds the center weakly and gets it back as a reference when the notification
  // arrives on the main queue. The captured this is used only while init runs, to store the result
  // in observers_; the stored callback carries just the member pointer.
  auto observe = [this, weak](std::string_view name, void (Center::*handler)()) {
    observers_.push_back(platform::NotificationCenter::defaultCenter().addObserver(
        weak, std::string(name), {}, platform::Queue::main(),
        std::function<void(Center&, const platform::Notification&)>(
            [handler](Center& center, const platform::Notification&) { (center.*handler)(); })));
  };
  observe(HVXVexloRegistrationKeyManagerKeychainMigrationComplete, &Center::_keychainMigrationComplete);
  _registerForDeviceCenterNotifications();
  _registerForCarrierNotifications();
  _startupTelephony();
  observe(kDaemonShutdownNotification, &Center::_daemonShuttingDown);
  HVXSetPhoneNumberChangeNotificationEnabled(true);
  HVXFetchPhoneNumber();
}

// Only logs: no state is saved and no observer is removed here.
void HVXVexloSMSRegistrationCenter::_daemonShuttingDown() { QLLog(kAuthenticationLog, "Daemon shutting down"); }

void HVXVexloSMSRegistrationCenter::_registerForDeviceCenterNotifications() {
  std::weak_ptr<Center> weak = weak_from_this();
  const std::pair<std::string_view, void (Center::*)()> observed[] = {
      {PelluxDeviceRegistrationStateChangedNotification, &Center::_deviceIDChangedNotification},
      {PXCTRegistrationStatusChangedNotification, &Center::_registrationStateChangedNotification},
      {QLMobileNetworkManagerAirplaneModeChangedNotification, &Center::_airplaneModeChangedNotification},
  };
  for (const auto& [name, handler] : observed) {
    observers_.push_back(platform::NotificationCenter::defaultCenter().addObserver(
        weak, std::string(name), {}, platform::Queue::main(),
        std::function<void(Center&, const platform::Notification&)>(
            [handler = handler](Center& center, const platform::Notification&) { (center.*handler)(); })));
  }
}

// Both notifications end in carrierSettingsChanged, on the main queue, and differ only in the
// logged text and the name passed on. The tokens are kept so that
// _unregisterForCarrierNotifications can cancel them.
void HVXVexloSMSRegistrationCenter::_registerForCarrierNotifications() {
  QLLog(kAuthenticationLog, "Registering %@ for carrier changes", description());
  std::shared_ptr<platform::SystemNotify> notify = platform::SystemNotify::shared();
  if (!notify) return;
  std::weak_ptr<Center> weak = weak_from_this();
  for (const char* name : {kNewCarrierNotification, kNewOperatorNotification}) {
    // Converting one side to std::string makes this a comparison of contents, not of pointers. The
    // raw name may be captured by the callback below because it points to a string literal, which
    // lives as long as the program.
    const std::string changed = name == std::string(kNewCarrierNotification) ? "Carrier Changed" : "Operator Changed";
    carrierTokens_.push_back(notify->registerDispatch(name, platform::Queue::main(), [weak, name, changed](int32_t) {
      auto center = weak.lock();
      if (!center) return;
      QLLog(kAuthenticationLog, "%@", changed);
      center->carrierSettingsChanged(name);
    }));
  }
}

void HVXVexloSMSRegistrationCenter::_unregisterForCarrierNotifications() {
  std::shared_ptr<platform::SystemNotify> notify = platform::SystemNotify::shared();
  // Tokens that never became valid are skipped, and the list is emptied even if the notification
  // service is absent, so a second call finds nothing left to cancel.
  for (platform::SystemNotify::Token token : carrierTokens_) {
    if (notify && token != platform::SystemNotify::kInvalidToken) notify->cancel(token);
  }
  carrierTokens_.clear();
}

void HVXVexloSMSRegistrationCenter::_startupTelephony() {
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  // Called for its side effects: the first call opens the connection and registers the telephony
  // and daemon-ready observers. The returned pointer is not needed here.
  if (device && device->supportsSMSIdentification()) ctServer();
}

// Opens the connection on first use and hands back the same one afterwards. The support test comes
// before the cached pointer, so an unsupported device gets null in either case. A failed attempt
// leaves the pointer null, so the next call tries again.
std::shared_ptr<platform::TelephonyConnection> HVXVexloSMSRegistrationCenter::ctServer() {
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  if (!device || !device->supportsSMSIdentification()) return nullptr;
  if (ctServer_) return ctServer_;
  ctServer_ = telephony_ ? telephony_->createServerConnection(description()) : nullptr;
  // Old observers are dropped before new ones are added. Since this path runs again after every
  // reset or failed attempt, leaving this out would pile up registrations and deliver each
  // telephony report more than once.
  _unregisterForTelephonyNotifications();
  _registerForTelephonyNotifications();
  telvaneDead_ = false;
  return ctServer_;
}

void HVXVexloSMSRegistrationCenter::_registerForTelephonyNotifications() {
  if (telephony_ && telephony_->hasNotificationCenter()) {
    QLLog(kAuthenticationLog, "Registering %@ for CT Notifications", description());
    std::weak_ptr<Center> weak = weak_from_this();
    // The lambda captures locals by reference, which is fine because it is used only within this
    // block. The inner callback outlives the block, so it copies the weak pointer and the function
    // pointer instead.
    auto add = [&](std::string_view name, void (*callback)(const std::weak_ptr<Center>&, const std::string&,
                                                           const hvx::ValueDictionary&)) {
      const uint64_t token = telephony_->addObserver(
          std::string(name),
          [weak, callback](const std::string& posted, const hvx::ValueDictionary& information) {
            callback(weak, posted, information);
          });
      // A zero token is taken to mean that no observer was added, so it is not kept for later
      // removal.
      if (token) telephonyObservers_.push_back(token);
    };
    add(platform::kTelephonyRegistrationRequestFinishedNotification, HVXVexloRegistrationCTCallback);
    add(platform::kTelephonyRegistrationResponseNotification, HVXVexloRegistrationCTCallback);
    add(platform::kTelephonyPhoneNumberChangedNotification, HVXVexloRegistrationCTPhoneNumberChangedCallback);
    add(platform::kTelephonyPhoneNumberRegistrationStateChangedNotification,
        HVXVexloRegistrationCTPhoneNumberRegistrationStateChangedCallback);
  }
  // Done even when telephony offers no notification center, so a daemon that comes up later can
  // still trigger a reconnection. There is room for one ready token only; registering without
  // cancelling first would overwrite it and leave the old registration impossible to cancel.
  _unregisterForTelvaneReadyNotifications();
  _registerForTelvaneReadyNotifications();
}

// Also cancels the daemon-ready watch, so after this call nothing reports the daemon's return
// until _registerForTelephonyNotifications runs again.
void HVXVexloSMSRegistrationCenter::_unregisterForTelephonyNotifications() {
  QLLog(kAuthenticationLog, "Unregistering %@ for CT Notifications", description());
  for (uint64_t token : telephonyObservers_) {
    if (telephony_) telephony_->removeObserver(token);
  }
  telephonyObservers_.clear();
  _unregisterForTelvaneReadyNotifications();
}

void HVXVexloSMSRegistrationCenter::_registerForTelvaneReadyNotifications() {
  std::shared_ptr<platform::SystemNotify> notify = platform::SystemNotify::shared();
  if (!notify) return;
  std::weak_ptr<Center> weak = weak_from_this();
  const std::string name(platform::kTelephonyDaemonReadyNotification);
  readyToken_ = notify->registerDispatch(name, platform::Queue::main(),
                                         [weak, name](int32_t) { HVXVexloRegistrationTelvaneReadyCallback(weak, name); });
}

void HVXVexloSMSRegistrationCenter::_unregisterForTelvaneReadyNotifications() {
  // Makes repeated calls harmless. The path through ctServer gets here twice, once from the
  // unregister step and once from the register step, and the second call finds the token already
  // invalid.
  if (readyToken_ == platform::SystemNotify::kInvalidToken) return;
  if (std::shared_ptr<platform::SystemNotify> notify = platform::SystemNotify::shared()) notify->cancel(readyToken_);
  readyToken_ = platform::SystemNotify::kInvalidToken;
}

// Runs when the daemon announces itself: it rebuilds the connection and then picks up whatever was
// in progress. One of four things follows: a heartbeat when reconnecting fails, an immediate new
// send, nothing when idle, or a wait before the next step.
void HVXVexloSMSRegistrationCenter::_telvaneAlive() {
  platform::assertMainQueue();
  QLLog(kAuthenticationLog, "Telephony daemon is back up");
  // Without this reset ctServer would return the connection made before the daemon came back, and
  // the observers would not be registered anew.
  ctServer_.reset();
  carrierShortcodeSupported_ = -1;
  const bool connected = ctServer() != nullptr;
  if (!connected) {
    QLLog(kAuthenticationLog, "     ==> %@, waiting...", std::string("Reconnecting to the telephony daemon failed"));
    return _scheduleHeartbeat(-1);
  }
  // A send that found the daemon unreachable left state 2 with no timer: send again now.
  if (lastSendUnreachable_ && status_ == HVXSMSIdentificationStatusWaitingSMSIdentityVerificationDelivery) {
    // Cleared before sending, so that another ready signal does not repeat the send unless the
    // flag has been raised again. The status also steps back to waiting-to-begin first, as the
    // delivery it was waiting for never started.
    lastSendUnreachable_ = false;
    setStatus(HVXSMSIdentificationStatusWaitingToBeginSMSIdentityVerification, 14);
    return _tryToSendSMSIdentification();
  }
  if (status_ == HVXSMSIdentificationStatusIdle) return;
  waitFor("We're not idle, let's move along", kRetrySeconds);
}

void HVXVexloSMSRegistrationCenter::lookUpResponseStatusNames() {
  // The names are looked up once and the result is kept, even if it is empty. Without a telephony
  // object the flag stays down, so a later call can still do the lookup.
  if (responseStatusLookedUp_ || !telephony_) return;
  responseStatusLookedUp_ = true;
  responseStatusKey_ = telephony_->responseStatusKey();
  responseStatusSuccess_ = telephony_->responseStatusSuccessValue();
}

// Sorts two telephony events. A finished request goes to the delivered or the failed handler; a
// response goes to the incoming-message handler unless its status shows a failure. Other names are
// only logged. Must be called on the main queue.
void HVXVexloSMSRegistrationCenter::telephonyReport(const std::string& name, const hvx::ValueDictionary& information) {
  platform::assertMainQueue();
  if (name.empty()) {
    QLLog(kAuthenticationLog, "Telephony event name is empty");
    return;
  }
  if (name == platform::kTelephonyRegistrationRequestFinishedNotification) {
    const hvx::Value* result = information.find(platform::kTelephonyResultKey);
    QLLog(kAuthenticationLog, "Result: %@         UserInfo:%@", result ? result->description() : std::string("(null)"),
          hvx::Value(information).description());
    // Only a boolean true counts as sent. A missing result, or a value of another kind such as the
    // number 1, takes the failure path.
    if (result && result->kind() == hvx::Value::Kind::Bool && result->boolValue() == true) {
      QLLog(kAuthenticationLog, "Successfully sent registration request");
      return handleRegistrationSMSSuccessfullyDelivered(information);
    }
    QLLog(kAuthenticationLog, "Failed to send registration request");
    return handleRegistrationSMSDeliveryFailed(information);
  }
  if (name == platform::kTelephonyRegistrationResponseNotification) {
    const hvx::Value* number = information.find(platform::kTelephonyPhoneNumberKey);
    const hvx::Value* signature = information.find(platform::kTelephonySignatureKey);
    lookUpResponseStatusNames();
    if (responseStatusKey_) {
      const hvx::Value* status = information.find(*responseStatusKey_);
      // An absent status cannot be judged: the reply's own checks decide.
      if (status && responseStatusSuccess_ && !(status->stringValue() && *status->stringValue() == *responseStatusSuccess_)) {
        QLLog(kAuthenticationLog, "   Failed status: %@", status->description());
        QLLog(kAuthenticationLog, "  Result failed with status: %@", status->description());
        std::weak_ptr<Center> weak = weak_from_this();
        ql_dispatch_after(
            [weak, information] {
              if (auto center = weak.lock()) center->handleRegistrationSMSDeliveryFailed(information);
            },
            kFailedStatusDelaySeconds);
        return;
      }
    }
    // A missing number or signature is passed on as an empty optional and not rejected here, so
    // the handler has to deal with absent values.
    return handleIncomingSMSForPhoneNumberSignature(number ? std::optional<hvx::Value>(*number) : std::nullopt,
                                                    signature ? std::optional<hvx::Value>(*signature) : std::nullopt);
  }
  QLLog(kAuthenticationLog, "Unhandled event: %@", name);
}

void HVXVexloSMSRegistrationCenter::handlePhoneNumberChangedNotification(const std::string& name,
                                                                         const hvx::ValueDictionary& information) {
  // Set before the check, because _checkRegistrationStatus clears it only after passing its gates.
  // If the device is not ready yet, the flag stays up as a record that a check is still owed.
  needsToCheckPhoneNumberState_ = true;
  QLLog(kAuthenticationLog,
        "****** CT Phone number changed: %@ userInfo: %@ this may re-register via Phone Number Validation **********",
        name, hvx::Value(information).description());
  HVXFetchPhoneNumber();
  _checkRegistrationStatus();
}

void HVXVexloSMSRegistrationCenter::handlePhoneNumberRegistrationStateChangedNotification(
    const std::string& name, const hvx::ValueDictionary& information) {
  needsToCheckPhoneNumberState_ = true;
  QLLog(kAuthenticationLog,
        "****** CT Phone number registration state changed: %@ userInfo: %@ this may re-register via Phone Number "
        "Validation **********",
        name, hvx::Value(information).description());
  // Unlike the number-changed handler, this one goes straight to the check without fetching the
  // phone number first.
  _checkRegistrationStatus();
}

// Compares the number of the last known phone registration with the number the device reports now,
// and asks for a new identification when they differ or either is missing. Four gates come first:
// airplane mode and SIM, the telephony daemon, device set-up, and key migration.
void HVXVexloSMSRegistrationCenter::_checkRegistrationStatus() {
  if (!_deviceCanRegisterPresently()) {
    QLLog(kAuthenticationLog, "****** Device isn't in a state that can register right now, bailing");
    return;
  }
  if (telvaneDead_) {
    QLLog(kAuthenticationLog, "****** Telvane is dead, bailing");
    return;
  }
  if (!deviceIsSetUp()) {
    QLLog(kAuthenticationLog, "****** Device is not configured yet, bailing");
    return;
  }
  if (keychainMigrationPending()) {
    QLLog(kAuthenticationLog, "****** Under first lock and keychain upgrade pending, bailing");
    return;
  }
  // Cleared ahead of the round-trip test below, so an event that arrives in the middle of a round
  // trip is dropped and not kept for later.
  needsToCheckPhoneNumberState_ = false;
  if (status_ == HVXSMSIdentificationStatusWaitingSMSIdentityVerificationDelivery ||
      status_ == HVXSMSIdentificationStatusWaitingSMSIdentityVerificationResponse) {
    QLLog(kAuthenticationLog,
          "****** We're not idle, so we're currently mid Phone Number Validation round trip, we'll just ignore this");
    return;
  }
  // Searches from the back, so the most recently listed phone-number registration wins. An absent
  // list and null entries are tolerated and simply yield no match.
  auto lastPhoneRecord = [](const std::optional<std::vector<Registration>>& list) -> Registration {
    if (!list) return nullptr;
    for (auto it = list->rbegin(); it != list->rend(); ++it) {
      if (*it && (*it)->registrationType() == kHVXRegistrationTypePhoneNumber) return *it;
    }
    return nullptr;
  };
  Registration record;
  if (auto controller = ::HVXVexloRegistrationController::sharedInstance()) {
    record = lastPhoneRecord(controller->trackedRegistrations());
  }
  // The device center's active registrations are consulted only when the controller tracks no
  // phone-number registration, so a tracked one takes precedence.
  if (!record) {
    if (auto devices = ::HVXVexloHVXRegistrationCenter::sharedInstance()) record = lastPhoneRecord(devices->activeRegistrations());
  }
  if (!record) {
    QLLog(kAuthenticationLog, "** Found no tracked Phone Number registration");
    return;
  }
  QLLog(kAuthenticationLog, "** Found Tracked Phone Number registration: %@", record);
  const std::string oldNumber = record->phoneNumber().value_or(std::string());
  std::string newNumber;
  if (std::shared_ptr<PXEntitlementSupport> entitlements = PXEntitlementSupport::sharedInstance()) {
    const hvx::ValueDictionary state = entitlements->registrationState();
    if (const hvx::Value* number = state.find(PXCTRegistrationStatusPhoneNumberKey); number && number->stringValue()) {
      newNumber = *number->stringValue();
    }
  }
  if (!newNumber.empty() && newNumber.front() == '+') {
    QLLog(kAuthenticationLog, "** Removing prefix");
    newNumber = withoutPlus(newNumber);
  }
  QLLog(kAuthenticationLog, "** Old number: %@", shown(oldNumber));
  QLLog(kAuthenticationLog, "** New number: %@", shown(newNumber));
  QLLog(kAuthenticationLog, "** Registration state: %@", std::string(newNumber.empty() ? "no number" : "number present"));
  // Stays false when either number is empty, so a missing old or new number leads to
  // re-registration without any comparison.
  bool same = false;
  if (oldNumber.empty() || newNumber.empty()) {
    QLLog(kAuthenticationLog, "** Will re-register via SMS, we had no old phone number, or no new number");
  } else {
    QLLog(kAuthenticationLog, "** Current number: %@    Old number: %@", shown(newNumber), shown(oldNumber));
    const std::string normalizedNew = hvx::_stripVZIDPrefix(hvx::_IDFromVZIDType(newNumber, kVZIDTypePhoneNumber));
    std::string normalizedOld = hvx::_stripVZIDPrefix(hvx::_IDFromVZIDType(oldNumber, kVZIDTypePhoneNumber));
    // The new number lost its plus sign before conversion, while the old one is tested for it only
    // now, after conversion. Without this step a plus left on one side alone could upset the text
    // comparison.
    if (!normalizedOld.empty() && normalizedOld.front() == '+') {
      QLLog(kAuthenticationLog, "** Removing prefix");
      normalizedOld = withoutPlus(normalizedOld);
    }
    QLLog(kAuthenticationLog, "** Normalized new number: %@    Normalized old number: %@", shown(normalizedNew),
          shown(normalizedOld));
    same = phoneNumbersCountAsSame(normalizedNew, normalizedOld);
  }
  if (same) {
    QLLog(kAuthenticationLog, "** NOT dispatching request to re-register via SMS");
    // With an unmet readiness condition the method leaves here, so the heartbeat check at the end
    // is skipped. Otherwise a heartbeat is scheduled and that check still runs.
    if (const char* reason = firstUnmetReadiness()) return waitFor(reason, -1);
    _scheduleHeartbeat(kRetrySeconds);
  } else {
    QLLog(kAuthenticationLog, "** Dispatching request to re-register via SMS");
    QLWarn(kAuthenticationLog, "** Dispatching request to re-register via SMS");
    _notifyNeedsNewIdentification(record);
  }
  if (auto heartbeat = ::HVXVexloHeartbeatCenter::sharedInstance()) heartbeat->checkHeartbeat();
}

// Tries four tests in turn and stops at the first that holds: equivalence in both directions, then
// containment in both directions. Containment covers a number stored with and without its country
// code: "15550100123" contains "5550100123", so the two count as the same. Both arguments should
// be non-empty, as an empty string is contained in every string.
bool HVXVexloSMSRegistrationCenter::phoneNumbersCountAsSame(const std::string& normalizedNew,
                                                             const std::string& normalizedOld) {
  const bool first = PXAreIDsEquivalent(normalizedNew, normalizedOld);
  QLLog(kAuthenticationLog, "** Equivalent: %@    (%@ compared to %@)", std::string(yesNo(first)), shown(normalizedNew),
        shown(normalizedOld));
  if (first) return true;
  const bool second = PXAreIDsEquivalent(normalizedOld, normalizedNew);
  QLLog(kAuthenticationLog, "** Equivalent 2: %@    (%@ compared to %@)", std::string(yesNo(second)), shown(normalizedOld),
        shown(normalizedNew));
  if (second) return true;
  const bool third = normalizedOld.find(normalizedNew) != std::string::npos;
  QLLog(kAuthenticationLog, "** Equivalent 3: %@    (%@ contains %@)", std::string(yesNo(third)), shown(normalizedOld),
        shown(normalizedNew));
  if (third) return true;
  const bool fourth = normalizedNew.find(normalizedOld) != std::string::npos;
  QLLog(kAuthenticationLog, "** Equivalent 4: %@    (%@ contains %@)", std::string(yesNo(fourth)), shown(normalizedNew),
        shown(normalizedOld));
  return fourth;
}

// Reacts to a new carrier or operator by forgetting the cached opt-in answer and, if a validation
// is under way, trying to send again. It stops early when registration is unsupported, when the
// center is idle, or when a readiness condition is unmet.
void HVXVexloSMSRegistrationCenter::carrierSettingsChanged(const std::string& notificationName) {
  platform::assertMainQueue();
  QLLog(kAuthenticationLog, "Carrier settings changed: %@", notificationName);
  carrierShortcodeSupported_ = -1;
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  // Told before the support question is asked, so the log line and the test below see the device's
  // state after this call.
  if (device) device->_telvaneAlive();
  QLLog(kAuthenticationLog, "Supports registration: %@", std::string(yesNo(device && device->supportsSMSIdentification())));
  if (!_failIfRegistrationIsNotSupported()) return;
  if (status_ == HVXSMSIdentificationStatusIdle) {
    QLLog(kAuthenticationLog, "   Registration is supported, but we're idle...");
    return;
  }
  if (const char* reason = firstUnmetReadiness()) return waitFor(reason, -1);
  QLLog(kAuthenticationLog, "   Registration is supported, let's get started on this Phone Number Validation here");
  if (!registrations_.empty()) _tryToSendSMSIdentification();
}

void HVXVexloSMSRegistrationCenter::_airplaneModeChangedNotification() {
  QLLog(kAuthenticationLog, "Airplane mode changed");
  std::shared_ptr<QLMobileNetworkManager> network = QLMobileNetworkManager::sharedInstance();
  // Acts only when airplane mode has been switched off. Switching it on, or having no network
  // manager, does nothing here.
  if (network && !network->isAirplaneModeEnabled()) waitFor("Airplane mode is disabled, good to go", 5);
}

void HVXVexloSMSRegistrationCenter::_registrationStateChangedNotification() {
  QLLog(kAuthenticationLog, "Registration State Changed");
  // A change that leaves the SIM invalid is ignored; a later change to a valid state raises its
  // own notification and gets through.
  if (::HVXVexloRegistrationController::validSIMStateForRegistration()) {
    waitFor("We're in a good SIM State, checking heartbeat", 5);
  }
}

void HVXVexloSMSRegistrationCenter::_deviceIDChangedNotification() {
  QLLog(kAuthenticationLog, "Device ID Changed");
  if (::HVXVexloRegistrationController::validSIMStateForRegistration()) {
    waitFor("We're in a good SIM State, checking heartbeat", 5);
  }
}

void HVXVexloSMSRegistrationCenter::_keychainMigrationComplete() {
  // Asks the key manager again instead of relying on the notification alone, so nothing moves on
  // while a migration is still required.
  if (!keychainMigrationPending()) waitFor("Keychain migration complete", kRetrySeconds);
}

// Acts only if the stored preference says the device was restored from a backup. There is no
// set-up test here, unlike in the two handlers below, which ignore their events until the device
// is set up.
void HVXVexloSMSRegistrationCenter::systemDidFinishMigration() {
  const bool restored = QLGetCachedDomainBoolForKey(kConferenceDomain, "restoredFromBackup");
  QLLog(kAuthenticationLog, "Checking to see if we restored from backup: %@", std::string(yesNo(restored)));
  if (restored) waitFor("Restored from backup, and we need to re-register here", kRetrySeconds);
}

void HVXVexloSMSRegistrationCenter::systemDidStopBackup() {
  if (deviceIsSetUp()) waitFor("System backup complete", 5);
}

void HVXVexloSMSRegistrationCenter::systemRestoreStateDidChange() {
  if (deviceIsSetUp()) waitFor("System restore state changed", 5);
}

}  // namespace hvx::authentication
