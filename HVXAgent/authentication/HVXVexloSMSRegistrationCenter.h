#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/authentication/SMSAttemptCounter.h"
#include "HVXAgent/authentication/api/HVXVexloSMSRegistrationCenter.h"
#include "platform/notifications/ListenerList.h"
#include "platform/notifications/NotificationObserverToken.h"
#include "platform/notify/SystemNotify.h"
#include "platform/system/QLSystemMonitorListener.h"
#include "platform/telephony/TelephonyService.h"
#include "platform/usernotifications/QLUserNotificationListener.h"
#include "platform/value/Value.h"

class HVXPushHandler;
class QLTimer;

namespace hvx::authentication {

// Identification states (the names the log lines use).
inline constexpr int64_t HVXSMSIdentificationStatusIdle = 0;
inline constexpr int64_t HVXSMSIdentificationStatusWaitingToBeginSMSIdentityVerification = 1;
inline constexpr int64_t HVXSMSIdentificationStatusWaitingSMSIdentityVerificationDelivery = 2;
inline constexpr int64_t HVXSMSIdentificationStatusWaitingSMSIdentityVerificationResponse = 3;

// The registration-control state as read from the credential store: known (the state) or
// unknown (the store could not be read, or the item is not an archive of one integer).
struct RegistrationControlRead {
  std::optional<int64_t> state;  // none: unknown
};

// The phone-number identification center: proves the device's phone number before a
// phone-number record registers. For the records handed to it it asks the telephony service to
// send one identification SMS carrying the push token; the carrier's reply brings the number and
// a signature, which become the records' phone number, main ID and authentication token.
//
// Around that exchange it counts the identification SMS ("TotalSMSAttempts", kept until a
// registration succeeds or 24 h have passed since the count started), retries failed
// deliveries, spaces sends by the 360 s delivery watchdog "com.vexlo.halvix.sms-delivery-hbi",
// waits at most 1800 s (or what the delivery report says) for the reply, asks the user first
// when the carrier charges, and resumes through heartbeats and the telephony, carrier, radio,
// SIM, set-up and key-migration events. Main queue: every entry point and callback.
class HVXVexloSMSRegistrationCenter final : public ::HVXVexloSMSRegistrationCenter,
                                            public QLUserNotificationListener,
                                            public QLSystemMonitorListener,
                                            public std::enable_shared_from_this<HVXVexloSMSRegistrationCenter> {
 public:
  using Registration = ::HVXVexloSMSRegistrationCenter::Registration;

  static constexpr const char* kDeliveryWatchdogName = "com.vexlo.halvix.sms-delivery-hbi";
  static constexpr double kDeliveryWatchdogSeconds = 360;
  static constexpr double kReplyWaitSeconds = 1800;
  static constexpr double kRetrySeconds = 20;
  static constexpr uint32_t kDefaultSMSLimit = 5;
  // The bag's limits are taken up to this; a larger one counts as missing.
  static constexpr uint32_t kMostSMSLimit = 20;

  struct Dependencies {
    // null: TelephonyService::sharedInstance() (none: no telephony at all).
    std::shared_ptr<platform::TelephonyService> telephony;
    // null: the push handler of the daemon's push port.
    std::shared_ptr<HVXPushHandler> pushHandler;
  };

  // Creates the center and makes its subscriptions (the set-up's order). Never null. Main queue.
  static std::shared_ptr<HVXVexloSMSRegistrationCenter> create(Dependencies dependencies = {});
  // Leaves the system monitor, stops the watchdog and every subscription, closes the connection.
  ~HVXVexloSMSRegistrationCenter() override;

  // ---- ::HVXVexloSMSRegistrationCenter ----
  void addListener(const std::shared_ptr<HVXVexloSMSRegistrationCenterListener>& listener) override;
  void removeListener(const HVXVexloSMSRegistrationCenterListener* listener) override;
  void sendRegistration(const Registration& registration) override;
  void cancelActionsForRegistrationInfo(const Registration& registration) override;
  void resetSMSCounter() override;
  void resetSMSCounterAfterCoolDown() override;
  int64_t status() const override { return status_; }
  bool carrierSupportsShortCode() override;
  bool userHasDisabledSMSRegistration() override;

  // ---- entry points of timers, the telephony service and the alert ----
  void heartbeat();
  void timedOutWaitingForSMS();
  void handleRegistrationSMSSuccessfullyDelivered(const std::optional<hvx::ValueDictionary>& information);
  void handleRegistrationSMSDeliveryFailed(const std::optional<hvx::ValueDictionary>& information);
  // The reply's number and signature as the telephony service delivered them (any kind, or none).
  void handleIncomingSMSForPhoneNumberSignature(const std::optional<hvx::Value>& phoneNumber,
                                                const std::optional<hvx::Value>& signature);
  void userNotificationDidFinish(const std::shared_ptr<QLUserNotification>& notification) override;

  // ---- the telephony service: its connection, reports and notifications ----
  std::shared_ptr<platform::TelephonyConnection> ctServer();
  void _telvaneAlive();
  void telephonyReport(const std::string& name, const hvx::ValueDictionary& information);
  void carrierSettingsChanged(const std::string& notificationName);
  void handlePhoneNumberChangedNotification(const std::string& name, const hvx::ValueDictionary& information);
  void handlePhoneNumberRegistrationStateChangedNotification(const std::string& name,
                                                             const hvx::ValueDictionary& information);
  void _checkRegistrationStatus();
  void _airplaneModeChangedNotification();
  void _registrationStateChangedNotification();
  void _deviceIDChangedNotification();
  void _keychainMigrationComplete();
  void _daemonShuttingDown();
  void systemDidFinishMigration() override;
  void systemDidStopBackup() override;
  void systemRestoreStateDidChange() override;

  // ---- whether this device may register now ----
  bool _failIfRegistrationIsNotSupported();
  bool _deviceCanRegisterPresently();
  // The opt-out item as read: 0 when absent, the archive's integer when found, unknown otherwise.
  RegistrationControlRead readRegistrationControl();

  // ---- what tests read ----
  const std::vector<Registration>& registrations() const { return registrations_; }
  uint32_t numberOfSMSSent() const { return counter_.count(); }
  uint32_t SMSRetries() const { return SMSRetries_; }
  bool telvaneDead() const { return telvaneDead_; }
  bool isSMSWarningUp() const { return isSMSWarningUp_; }
  bool hasAcceptedSMSRequest() const { return hasAcceptedSMSRequest_; }
  bool needsToCheckPhoneNumberState() const { return needsToCheckPhoneNumberState_; }
  int32_t carrierShortcodeSupported() const { return carrierShortcodeSupported_; }
  bool deliveryWatchdogRunning() const { return lastSendSMSTimer_ != nullptr; }
  // The limits as read now (bag, defaults, internal-build overrides).
  static uint32_t HVXRegistrationMaxSMSRetries();
  static uint32_t HVXRegistrationMaxSMSDeliveryRetries();
  std::string description() const;
  // The phone-number check's four tests of two normalised numbers, each logged: equivalent IDs
  // either way round, or either number containing the other.
  static bool phoneNumbersCountAsSame(const std::string& normalizedNew, const std::string& normalizedOld);

 private:
  explicit HVXVexloSMSRegistrationCenter(Dependencies dependencies);
  void init();

  // The cycle (HVXVexloSMSRegistrationCenterCycle.cpp).
  void setStatus(int64_t status, int line);
  void waitFor(const char* reason, double heartbeatDelay);
  void _scheduleHeartbeat(double seconds);
  void _tryToSendSMSIdentification();
  void _sendSMSVerification();
  void _setSMSDeliveryTimeout(double seconds);
  void _clearSMSDeliveryTimeout();
  void _smsDeliveryClear();
  bool _canDeliverSMSNow() const { return lastSendSMSTimer_ == nullptr; }
  void scheduleReplyWait(double seconds);
  void cancelReplyWaits();
  void applyReply(const hvx::Value& phoneNumber, const hvx::Data& signature);
  void _notifyFailureWithErrorRegistration(int64_t error, const Registration& registration);
  void _notifySuccessToken(const std::string& phoneNumber, const hvx::SensitiveString& token);
  void _notifyNeedsNewIdentification(const Registration& registration);
  void reportValidationFinished(int64_t error);
  // The resets the cycle itself asks for (limit, stop, a delivery nobody waits for): the count
  // only goes to 0 once 24 h have passed since it started.
  void resetSMSCounterIfCooledDown();

  // Telephony (HVXVexloSMSRegistrationCenterTelephony.cpp).
  void _startupTelephony();
  void _registerForTelephonyNotifications();
  void _unregisterForTelephonyNotifications();
  void _registerForTelvaneReadyNotifications();
  void _unregisterForTelvaneReadyNotifications();
  void _registerForDeviceCenterNotifications();
  void _registerForCarrierNotifications();
  void _unregisterForCarrierNotifications();
  // The first unmet condition's reason among telephony dead, can't register, SIM, not set up.
  const char* firstUnmetReadiness();
  // The system monitor reports the device as set up (true without a monitor).
  static bool deviceIsSetUp();
  void lookUpResponseStatusNames();

  // Preconditions (HVXVexloSMSRegistrationCenterPreconditions.cpp).
  bool optInAlertNeeded();
  void presentOptInAlert();

  std::shared_ptr<platform::TelephonyService> telephony_;
  std::shared_ptr<HVXPushHandler> pushHandler_;
  int64_t status_ = HVXSMSIdentificationStatusIdle;
  std::shared_ptr<platform::TelephonyConnection> ctServer_;
  hvx::ListenerList<HVXVexloSMSRegistrationCenterListener> handlers_;
  std::vector<Registration> registrations_;
  SMSAttemptCounter counter_;
  uint32_t SMSRetries_ = 0;
  bool isSMSWarningUp_ = false;
  bool hasAcceptedSMSRequest_ = false;
  bool telvaneDead_ = false;
  // The last send request found the telephony daemon unreachable (state 2 without a timer).
  bool lastSendUnreachable_ = false;
  int32_t carrierShortcodeSupported_ = -1;
  bool needsToCheckPhoneNumberState_ = false;
  std::optional<double> phoneNumberValidationStartDate_;
  std::optional<double> smsSendDate_;
  std::shared_ptr<QLTimer> lastSendSMSTimer_;

  std::vector<uint64_t> telephonyObservers_;
  platform::SystemNotify::Token readyToken_ = platform::SystemNotify::kInvalidToken;
  std::vector<platform::SystemNotify::Token> carrierTokens_;
  std::vector<platform::NotificationObserverToken> observers_;
  bool responseStatusLookedUp_ = false;
  std::optional<std::string> responseStatusKey_;
  std::optional<std::string> responseStatusSuccess_;
};

}  // namespace hvx::authentication
