/*
 * Connects the registration controller to the sources it depends on and answers whether a record
 * may take or place calls. Start-up prepares the keys, then subscribes to the device name watch,
 * three registration centers, four notifications and the system monitor; the destructor undoes the
 * listener and observer subscriptions. Cancellations and reports are passed on to the shared
 * centers. The two call checks combine device support, setup state, network policy and SIM state,
 * and log the reason whenever they refuse.
 */
#include "HVXAgent/regcontroller/HVXVexloRegistrationController.h"

#include <string>
#include <utility>

#include "HVXAgent/authentication/api/HVXVexloIDRegistrationCenter.h"
#include "HVXAgent/authentication/api/HVXVexloSMSRegistrationCenter.h"
#include "HVXAgent/regcontroller/RegistrationFeatureStates.h"
#include "HVXAgent/regcontroller/api/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/regcontroller/api/RegistrationControllerLog.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/api/HVXVexloRegistrationKeyManager.h"
#include "platform/device/DeviceFactsStore.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/device/PXNetworkSupport.h"
#include "platform/device/QLMobileNetworkManager.h"
#include "platform/foundation/HVXNotificationNames.h"
#include "platform/foundation/HVXRunningInDaemon.h"
#include "platform/log/QLLog.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/notify/SystemNotify.h"
#include "platform/system/QLSystemMonitor.h"

namespace hvx::regcontroller {

std::shared_ptr<HVXVexloRegistrationController> HVXVexloRegistrationController::create(Dependencies dependencies) {
  // Keys are set up before the controller exists, so they are ready before any listener is
  // attached. A supplied setupKeys replaces the default set-up entirely.
  if (dependencies.setupKeys) {
    dependencies.setupKeys();
  } else {
    ::HVXVexloRegistrationKeyManager::setupKeys();
  }
  std::shared_ptr<HVXVexloRegistrationController> controller(new HVXVexloRegistrationController());
  // Subscribing needs shared_from_this(), which works only after a shared_ptr owns the object, so
  // init() can't be folded into the constructor.
  controller->init();
  return controller;
}

void HVXVexloRegistrationController::init() {
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  deviceName_ = device ? device->deviceName() : std::string();
  QLLog(kRegistrationLog, "Registration controller starting up (%@)",
        device ? device->deviceInformationString() : std::string());

  // The controller holds the watch, and the watch holds this callback. A strong pointer in it
  // would form a cycle and the destructor would never run.
  const std::weak_ptr<HVXVexloRegistrationController> weak = weak_from_this();
  deviceNameWatch_ = platform::DeviceNameWatch::start(kDeviceNameWatchName, platform::DeviceFactsStore::shared(), [weak] {
    if (std::shared_ptr<HVXVexloRegistrationController> self = weak.lock()) self->deviceNameChanged();
  });
  // A failed watch is not fatal: start-up goes on, but name changes are not reported through it.
  if (!deviceNameWatch_) QLWarn(kRegistrationLog, "Failed to create dynamic store");

  // Before any account: the controller hears every center event first.
  if (std::shared_ptr<::HVXVexloIDRegistrationCenter> center = ::HVXVexloIDRegistrationCenter::sharedInstance()) {
    center->addListener(std::static_pointer_cast<HVXVexloIDRegistrationCenterListener>(shared_from_this()));
    // The center is remembered weakly, so the destructor unsubscribes from the very instance used
    // here without keeping it alive. If there was no center, the pointer stays empty and the
    // removal is skipped. The other two centers and the system monitor follow the same pattern.
    idCenter_ = center;
  }
  if (std::shared_ptr<::HVXVexloHVXRegistrationCenter> center = ::HVXVexloHVXRegistrationCenter::sharedInstance()) {
    center->addListener(std::static_pointer_cast<HVXVexloHVXRegistrationCenterListener>(shared_from_this()));
    hvxCenter_ = center;
  }
  if (std::shared_ptr<::HVXVexloSMSRegistrationCenter> center = ::HVXVexloSMSRegistrationCenter::sharedInstance()) {
    center->addListener(std::static_pointer_cast<HVXVexloSMSRegistrationCenterListener>(shared_from_this()));
    smsCenter_ = center;
  }

  observeNotifications();
  if (std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance()) {
    monitor->addListener(std::static_pointer_cast<QLSystemMonitorListener>(shared_from_this()));
    systemMonitor_ = monitor;
  }

  // Outside the daemon no feature states are created here and no notify state is published from
  // start-up.
  if (HVXRunningInDaemon()) {
    featureStates_ = std::make_unique<RegistrationFeatureStates>(platform::SystemNotify::shared());
    _updateNotifyState();
  }
}

void HVXVexloRegistrationController::observeNotifications() {
  using Handler = void (HVXVexloRegistrationController::*)();
  // Each row pairs a notification name with the member function that handles it; another
  // notification needs only another row.
  const std::pair<std::string_view, Handler> observed[] = {
      {PXCTRegistrationStatusChangedNotification, &HVXVexloRegistrationController::_registrationStatusChanged},
      {PelluxDeviceTechnologyChangedNotification, &HVXVexloRegistrationController::_technologyChanged},
      {PelluxDeviceSIMInsertedNotification, &HVXVexloRegistrationController::SIMInserted},
      {PelluxDeviceSIMRemovedNotification, &HVXVexloRegistrationController::SIMRemoved},
  };
  platform::NotificationCenter& center = platform::NotificationCenter::defaultCenter();
  for (const auto& entry : observed) {
    // Copied out of the row because the lambda outlives this local table.
    const Handler handler = entry.second;
    // The observer is given a weak pointer, so the subscription doesn't own the controller, and
    // handlers are delivered on the main queue. The returned token must be kept, since the
    // destructor can remove an observer only by its token.
    observers_.push_back(center.addObserver<HVXVexloRegistrationController>(
        weak_from_this(), std::string(entry.first), {}, platform::Queue::main(),
        [handler](HVXVexloRegistrationController& self, const platform::Notification&) { (self.*handler)(); }));
  }
}

// Listeners are removed by raw pointer because shared_from_this() no longer works during
// destruction. A center or monitor that has already gone fails to lock and is skipped.
HVXVexloRegistrationController::~HVXVexloRegistrationController() {
  for (platform::NotificationObserverToken token : observers_) {
    platform::NotificationCenter::defaultCenter().removeObserver(token);
  }
  if (auto center = idCenter_.lock()) center->removeListener(this);
  if (auto center = hvxCenter_.lock()) center->removeListener(this);
  if (auto center = smsCenter_.lock()) center->removeListener(this);
  if (auto monitor = systemMonitor_.lock()) monitor->removeListener(this);
}

// ---- listeners ----

void HVXVexloRegistrationController::addListener(const std::shared_ptr<HVXVexloRegistrationControllerListener>& listener) {
  listeners_.add(listener);
}

void HVXVexloRegistrationController::removeListener(const HVXVexloRegistrationControllerListener* listener) {
  listeners_.remove(listener);
}

// ---- cancellation and reports ----

void HVXVexloRegistrationController::cancelActionsForRegistrationInfo(const Registration& registration) {
  // A null record has nothing to cancel, and the flag reset at the end would dereference it.
  if (!registration) return;
  // All three centers are asked, since this method doesn't look up which of them is working on the
  // record. A center that doesn't exist is passed over and the others are still asked.
  if (auto center = ::HVXVexloHVXRegistrationCenter::sharedInstance()) center->cancelActionsForRegistrationInfo(registration);
  if (auto center = ::HVXVexloIDRegistrationCenter::sharedInstance()) center->cancelActionsForRegistrationInfo(registration);
  if (auto center = ::HVXVexloSMSRegistrationCenter::sharedInstance()) center->cancelActionsForRegistrationInfo(registration);
  // Cleared last and in every case, even if no center was there to cancel anything.
  registration->setRunningSimpleAuthentication(false);
}

void HVXVexloRegistrationController::reportSpamWithMessagesToURIRegistration(const hvx::Value::Array& messages,
                                                                             const std::string& toURI,
                                                                             const Registration& registration) {
  if (auto center = ::HVXVexloHVXRegistrationCenter::sharedInstance()) {
    // The receiving URI is passed as the center's self URI: the report is made from the side of
    // the account the messages were sent to. Without a center the report is dropped silently.
    center->reportSpamWithMessagesSelfURIRegistration(messages, toURI, registration);
  }
}

void HVXVexloRegistrationController::reportQalmoUnknownSenderMessageIDMessageServerTimestampToURIRegistration(
    const std::string& unknownSender, const std::string& messageID, const hvx::Value& messageServerTimestamp,
    const std::string& toURI, const Registration& registration) {
  if (auto center = ::HVXVexloHVXRegistrationCenter::sharedInstance()) {
    center->reportQalmoUnknownSenderMessageIDMessageServerTimestampSelfURIRegistration(
        unknownSender, messageID, messageServerTimestamp, toURI, registration);
  }
}

// ---- support and call-state queries ----

bool HVXVexloRegistrationController::registrationSupportedForRegistration(const Registration&) {
  // The record plays no part in the answer, so a null one is accepted here. Support is a property
  // of the device, and a missing device object counts as unsupported.
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  const bool supported = device && device->registrationSupported();
  QLLog(kRegistrationLog, "Returning device support registration supported: %@", supported);
  return supported;
}

namespace {

// A missing monitor counts as not set up, so both call checks refuse until one is there.
bool deviceIsSetUp() {
  std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance();
  return monitor && monitor->isSetup();
}

// Any network will do for a call of this record: it is not a phone-number record (a null
// record counts as one), the device has no telephony, the network policy allows any network, or
// airplane mode is on.
bool anyNetworkServes(const std::shared_ptr<HVXVexloRegistration>& registration) {
  const int64_t type = registration ? registration->registrationType() : kHVXRegistrationTypePhoneNumber;
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  std::shared_ptr<PXNetworkSupport> network = PXNetworkSupport::sharedInstance();
  std::shared_ptr<QLMobileNetworkManager> mobile = QLMobileNetworkManager::sharedInstance();
  // One true condition is enough. A missing network or mobile object can't satisfy its own
  // condition, while a missing device counts as having no telephony. For a phone-number record on
  // a telephony device, with airplane mode off and no any-network policy, the result is false and
  // the SIM state decides.
  return type != kHVXRegistrationTypePhoneNumber || !device || !device->isTelephonyDevice() ||
         (network && network->allowAnyNetwork()) || (mobile && mobile->isAirplaneModeEnabled());
}

// Returns false so that a caller can log and refuse in one statement. The line takes the place of
// the log call's format, so pass fixed text without placeholders.
bool refuse(const char* line) {
  QLAlwaysLog(kRegistrationLog, line);
  return false;
}

}  // namespace

// The checks run from general to specific, and the first that fails supplies the logged reason.
// The SIM is looked at only when the record really depends on the cellular network.
bool HVXVexloRegistrationController::validRegistrationStateToAcceptCallsForRegistration(const Registration& registration) {
  if (!registrationSupportedForRegistration(registration)) {
    return refuse("Registration is not supported, we cannot accept calls");
  }
  if (!deviceIsSetUp()) return refuse("We're not restored from backup yet, we cannot accept calls");
  if (anyNetworkServes(registration)) return true;
  std::shared_ptr<QLMobileNetworkManager> mobile = QLMobileNetworkManager::sharedInstance();
  // The SIM must be both unlocked and in a valid state; without a mobile manager neither can be
  // confirmed and the call is refused.
  if (mobile && !mobile->isSIMLocked() && mobile->inValidSIMState()) return true;
  return refuse("Not a valid sim state, we cannot accept calls");
}

// Applies the same conditions as the accept check, but tests setup before support. The answer is
// the same in either order; only the logged reason differs when both fail.
bool HVXVexloRegistrationController::validRegistrationStateToMakeCallsForRegistration(const Registration& registration) {
  if (!deviceIsSetUp()) return refuse("We're not restored from backup yet, we cannot make calls");
  if (!registrationSupportedForRegistration(registration)) {
    return refuse("Registration is not supported, we cannot make calls");
  }
  if (anyNetworkServes(registration)) return true;
  std::shared_ptr<QLMobileNetworkManager> mobile = QLMobileNetworkManager::sharedInstance();
  // A locked SIM fails here even if its state is otherwise valid, and so reaches the unlock prompt
  // below.
  if (mobile && !mobile->isSIMLocked() && mobile->inValidSIMState()) return true;
  // The user is asked to unlock a locked SIM before placing a call.
  if (mobile && mobile->isSIMLocked()) mobile->showSIMUnlock();
  // The call is refused even when the prompt was shown, because nothing here waits for the unlock;
  // the check has to be made again afterwards. An unlocked SIM in an invalid state is refused
  // without a prompt.
  return refuse("Not a valid sim state, we cannot make calls");
}

}  // namespace hvx::regcontroller
