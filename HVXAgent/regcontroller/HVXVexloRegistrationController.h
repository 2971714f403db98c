#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/authentication/api/HVXVexloIDRegistrationCenterListener.h"
#include "HVXAgent/authentication/api/HVXVexloSMSRegistrationCenterListener.h"
#include "HVXAgent/regcontroller/api/HVXVexloHVXRegistrationCenterListener.h"
#include "HVXAgent/regcontroller/api/HVXVexloRegistrationController.h"
#include "platform/device/DeviceNameWatch.h"
#include "platform/notifications/ListenerList.h"
#include "platform/notifications/NotificationObserverToken.h"
#include "platform/system/QLSystemMonitorListener.h"

class HVXVexloHVXRegistrationCenter;
class HVXVexloIDRegistrationCenter;
class HVXVexloSMSRegistrationCenter;
class QLSystemMonitor;

namespace hvx::regcontroller {

class RegistrationFeatureStates;

// The daemon's registration controller (the api class says what it is for). It listens to the
// three registration centers from its creation, before any account, so it hears every center
// event first and moves the record on (RegistrationControllerResults.cpp).
//
// Everything runs on the main queue; nothing takes a lock. The device facts, the centers, the
// heartbeat and the system monitor are each asked for through their shared instance when
// needed.
class HVXVexloRegistrationController final : public ::HVXVexloRegistrationController,
                                             public HVXVexloIDRegistrationCenterListener,
                                             public HVXVexloHVXRegistrationCenterListener,
                                             public HVXVexloSMSRegistrationCenterListener,
                                             public QLSystemMonitorListener,
                                             public std::enable_shared_from_this<HVXVexloRegistrationController> {
 public:
  using Registration = std::shared_ptr<HVXVexloRegistration>;
  using RegistrationList = std::vector<Registration>;

  // What the controller asks of its surroundings at creation; an empty member takes the daemon's.
  struct Dependencies {
    // The first use of the controller sets up the device's registration keys. Default:
    // HVXVexloRegistrationKeyManager::setupKeys.
    std::function<void()> setupKeys;
  };

  // The name of its connection to the device-name watch.
  static constexpr const char* kDeviceNameWatchName = "com.vexlo.HVXVexloRegistrationController";

  // Sets up the keys, then creates the controller in this order: caches the device name, logs
  // "Registration controller starting up (%@)", opens the device-name watch, listens to the
  // account authentication, device registration and identification centers, observes the
  // telephony, technology and SIM notifications and the system monitor's first unlock, and in
  // the daemon process registers and publishes the four feature states. Never null. Main queue.
  static std::shared_ptr<HVXVexloRegistrationController> create(Dependencies dependencies = {});

  // Stops observing and leaves the three centers and the system monitor.
  ~HVXVexloRegistrationController() override;
  HVXVexloRegistrationController(const HVXVexloRegistrationController&) = delete;
  HVXVexloRegistrationController& operator=(const HVXVexloRegistrationController&) = delete;

  // ---- ::HVXVexloRegistrationController ----
  void addListener(const std::shared_ptr<HVXVexloRegistrationControllerListener>& listener) override;
  void removeListener(const HVXVexloRegistrationControllerListener* listener) override;

  bool registerInfo(const Registration& registration) override;
  bool unregisterInfo(const Registration& registration) override;
  void cancelActionsForRegistrationInfo(const Registration& registration) override;
  void reportSpamWithMessagesToURIRegistration(const hvx::Value::Array& messages, const std::string& toURI,
                                               const Registration& registration) override;
  void reportQalmoUnknownSenderMessageIDMessageServerTimestampToURIRegistration(
      const std::string& unknownSender, const std::string& messageID, const hvx::Value& messageServerTimestamp,
      const std::string& toURI, const Registration& registration) override;

  bool registrationSupportedForRegistration(const Registration& registration) override;
  bool validRegistrationStateToAcceptCallsForRegistration(const Registration& registration) override;
  bool validRegistrationStateToMakeCallsForRegistration(const Registration& registration) override;

  void startTrackingRegistration(const Registration& registration) override;
  void stopTrackingRegistration(const Registration& registration) override;
  void addAuthenticatedRegistration(const Registration& registration) override;
  void removeAuthenticatedRegistration(const Registration& registration) override;
  void startTrackingActiveRegistration(const Registration& registration) override;
  void stopTrackingActiveRegistration(const Registration& registration) override;
  std::optional<RegistrationList> trackedRegistrations() const override;
  std::optional<RegistrationList> authenticatedRegistrations() const override;
  std::optional<RegistrationList> activeRegistrations() const override;
  RegistrationList activeRegistrationsMatchingUserID(const std::string& userID) const override;
  RegistrationList activeRegistrationsOfType(int64_t registrationType) const override;
  RegistrationList activeRegistrationsToRegister() const override;

  // ---- the steps towards the device registration center ----

  // For a record whose account authentication or identification is done: raises it to
  // Authenticated (status 5 or lower; the listeners hear registrationUpdated 1 s later if it is
  // then 6 or lower) and sends it on when nothing is missing. False while an account record
  // still waits for its vetted e-mails or region, or when there is no token.
  bool _sendHVXAuthenticationOrRegistrationIfNeeded(const Registration& registration);
  // Hands the record to the device registration center's authentication: its answer; false for
  // null.
  bool _sendHVXAuthenticationForRegistration(const Registration& registration);
  // Starts the account's missing profile queries (validated e-mails, initial region): true
  // when one was started.
  bool _ensureProfileQueriesAreReadyForRegistratration(const Registration& registration);

  // ---- notices: each ends in an event to the listeners (disabled records only logged where
  // the event checks) ----

  // Sets the record Failed, removes an account record from the registration store, then
  // registrationFailed.
  void _notifyRegistrationFailureErrorInfo(const Registration& registration, int64_t error, const hvx::Value& info);
  // registrationSucceeded; then resets the identification center's SMS count for a phone record.
  void _notifyRegistrationSuccess(const Registration& registration);
  // allRegistrationsSucceeded with a copy of the list less its disabled records, also when empty.
  void _notifyAllRegistrationSuccess(const RegistrationList& registrations);
  void _notifyRegistrationUpdated(const Registration& registration);
  void _notifyRegistrationStarting(const Registration& registration);
  void _notifyDeregistrationStarting(const Registration& registration);  // no disabled check
  void _notifyNeedsNewRegistration();

  // ---- center results (main queue; each logs, skips a disabled record, then moves it on) ----

  // Device registration center: profile queries and the next request after an HVX
  // authentication; errors 10 and 11 (a new identification, or up to 3 retries with the
  // confirmed e-mails as candidates for 10), 18 (a new identification, or up to 3 forced new
  // account tokens), 30 and 8 (left to the center's own retry), any other a failure notice.
  void centerSucceededHVXAuthentication(HVXVexloHVXRegistrationCenter& center, const Registration& registration) override;
  void centerFailedHVXAuthenticationErrorInfo(HVXVexloHVXRegistrationCenter& center, const Registration& registration,
                                              int64_t error, const hvx::Value& info) override;
  void centerSucceededRegistration(HVXVexloHVXRegistrationCenter& center, const Registration& registration) override;
  void centerFailedRegistrationErrorInfo(HVXVexloHVXRegistrationCenter& center, const Registration& registration,
                                         int64_t error, const hvx::Value& info) override;
  void centerAllSucceededRegistrations(HVXVexloHVXRegistrationCenter& center,
                                       const std::vector<Registration>& registrations) override;
  void centerSucceededCurrentEmailsRequestEmailInfo(HVXVexloHVXRegistrationCenter& center,
                                                    const Registration& registration,
                                                    const hvx::Value::Array& emailInfo) override;
  void centerFailedCurrentEmailsRequestErrorInfo(HVXVexloHVXRegistrationCenter& center,
                                                 const Registration& registration, int64_t error,
                                                 const hvx::Value& info) override;
  // Identification center.
  void centerSucceededIdentificationPhoneNumberToken(HVXVexloSMSRegistrationCenter& center,
                                                     const Registration& registration, const std::string& phoneNumber,
                                                     const hvx::SensitiveString& token) override;
  void centerFailedIdentificationError(HVXVexloSMSRegistrationCenter& center, const Registration& registration,
                                       int64_t error) override;
  void centerNeedsNewIdentification(HVXVexloSMSRegistrationCenter& center) override;
  // Account authentication center; a login failure (18) of an account record is retried with a
  // forced new token up to 4 times, and no failure counts before the device is set up.
  void centerSucceededAuthentication(HVXVexloIDRegistrationCenter& center, const Registration& registration) override;
  void centerSucceededInitialRegionQuery(HVXVexloIDRegistrationCenter& center, const Registration& registration) override;
  void centerNoteRegistrationRequired(HVXVexloIDRegistrationCenter& center, const Registration& registration) override;
  void centerSucceededLinkHandlesConfirmationEmailAddress(HVXVexloIDRegistrationCenter& center,
                                                          const Registration& registration,
                                                          const std::string& emailAddress) override;
  void centerSucceededRegionValidationRegionIDPhoneNumberExtraContextVerified(
      HVXVexloIDRegistrationCenter& center, const Registration& registration,
      const std::optional<std::string>& regionID, const std::optional<std::string>& phoneNumber,
      const hvx::Value& extraContext, bool verified) override;
  void centerFailedAuthenticationErrorInfo(HVXVexloIDRegistrationCenter& center, const Registration& registration,
                                           int64_t error, const hvx::Value& info) override;

  // ---- triggers (main queue) ----

  // PXCTRegistrationStatusChangedNotification / PelluxDeviceTechnologyChangedNotification:
  // re-registers the tracked phone records whose stored C2K flag differs from the device's.
  void _registrationStatusChanged();
  void _technologyChanged();
  void _checkTechChange();
  // PelluxDeviceSIMInsertedNotification / ...RemovedNotification: registers / deregisters
  // every tracked phone record again.
  void SIMInserted();
  void SIMRemoved();
  // The device-name watch: registers again every tracked record whose device name differs,
  // deferred until the first unlock while the device has not been unlocked since boot.
  void deviceNameChanged();
  // QLSystemMonitorListener: sends the deferred registrations once.
  void systemDidLeaveFirstDataProtectionLock() override;
  // Publishes the feature states of the tracked records (daemon process only).
  void _updateNotifyState();

  // The device name last seen; the records waiting for the first unlock.
  const std::string& deviceName() const { return deviceName_; }
  const RegistrationList& deferredRegisters() const { return deferredRegisters_; }

 private:
  HVXVexloRegistrationController() = default;
  void init();
  void observeNotifications();
  void registerAccountRecord(const Registration& registration, bool& sent, bool& waiting);
  void registerPhoneRecord(const Registration& registration, bool& waiting);
  void repairRegionFromTrackedRegistrations(const Registration& registration);
  // A copy of the tracked phone-number records, after the line that counts the tracked ones
  // (or says there are none).
  RegistrationList trackedPhoneRecords() const;
  // Registers (or deregisters) every tracked phone-number record again.
  void resendTrackedPhoneRecords(bool deregister);
  // Calls `call(listener)` for every listener, guarded, over a copy of the list.
  template <class Call>
  void deliver(const char* operation, Call&& call);

  std::string deviceName_;
  hvx::ListenerList<HVXVexloRegistrationControllerListener> listeners_;
  RegistrationList tracked_;
  RegistrationList authenticated_;
  RegistrationList active_;
  RegistrationList deferredRegisters_;
  std::unique_ptr<platform::DeviceNameWatch> deviceNameWatch_;
  std::unique_ptr<RegistrationFeatureStates> featureStates_;
  std::vector<platform::NotificationObserverToken> observers_;
  std::weak_ptr<HVXVexloIDRegistrationCenter> idCenter_;
  std::weak_ptr<HVXVexloHVXRegistrationCenter> hvxCenter_;
  std::weak_ptr<HVXVexloSMSRegistrationCenter> smsCenter_;
  std::weak_ptr<QLSystemMonitor> systemMonitor_;
};

}  // namespace hvx::regcontroller
