// The identification center's creation, its public operations and its limits.
#include "HVXAgent/authentication/HVXVexloSMSRegistrationCenter.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <utility>

#include "HVXAgent/authentication/AuthenticationLog.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/log/QLLog.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/prefs/TrustedOverrides.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/DelayedPerform.h"
#include "platform/runtime/QLTimer.h"
#include "platform/runtime/Queue.h"
#include "platform/serverbag/HVXServerBag.h"
#include "platform/system/QLSystemMonitor.h"

namespace hvx::authentication {

namespace {

// Runs phone number validation by SMS for a list of registration records, with an attempt counter
// and limits on retries. Sending a record adds it to the list and tries to send; cancelling takes
// it out, reports the cancellation and sets the center idle once the list is empty. The operations
// that touch the list, the listeners or the counter belong on the main queue. Instances come from
// create(), which runs init() after construction, and the destructor undoes the registrations,
// timers and observers.
constexpr const char* kSMSRegistrationDomain = "com.vexlo.registration";

// A limit: the internal build's override when above 0, else the bag's unsigned value, else 5.
uint32_t limit(const char* bagKey, const char* overrideKey, const char* overrideLine) {
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  if (device && device->isInternalInstall()) {
    const int64_t overridden = hvx::trustedDomainIntForKey(kSMSRegistrationDomain, overrideKey);
    if (overridden > 0) {
      QLLog(kAuthenticationLog, overrideLine, overridden);
      return static_cast<uint32_t>(std::min<int64_t>(overridden, std::numeric_limits<uint32_t>::max()));
    }
  }
  std::shared_ptr<HVXServerBag> bag = HVXServerBag::sharedInstanceForBagType(0);
  std::optional<hvx::Value> value = bag ? bag->objectForKey(bagKey) : std::nullopt;
  if (value) {
    // Each retry sends a text message the user pays for: a limit past the most counts as none.
    std::optional<uint64_t> whole = value->uint64Value();
    if (whole && *whole <= HVXVexloSMSRegistrationCenter::kMostSMSLimit) return static_cast<uint32_t>(*whole);
  }
  return HVXVexloSMSRegistrationCenter::kDefaultSMSLimit;
}

}  // namespace

std::shared_ptr<HVXVexloSMSRegistrationCenter> HVXVexloSMSRegistrationCenter::create(Dependencies dependencies) {
  auto center =
      std::shared_ptr<HVXVexloSMSRegistrationCenter>(new HVXVexloSMSRegistrationCenter(std::move(dependencies)));
  // Called once a shared_ptr owns the center, so any step in it that needs shared ownership
  // already has it, which would not hold in the constructor.
  center->init();
  return center;
}

// A dependency left null is replaced by the process's shared instance, so a caller can supply one
// and leave out the other.
HVXVexloSMSRegistrationCenter::HVXVexloSMSRegistrationCenter(Dependencies dependencies)
    : telephony_(dependencies.telephony ? std::move(dependencies.telephony)
                                        : platform::TelephonyService::sharedInstance()),
      pushHandler_(dependencies.pushHandler
                       ? std::move(dependencies.pushHandler)
                       : HVXPushHandler::sharedInstanceWithPortName(std::string(hvx::core::kHVXDaemonPushPortName))) {}

HVXVexloSMSRegistrationCenter::~HVXVexloSMSRegistrationCenter() {
  if (lastSendSMSTimer_) lastSendSMSTimer_->invalidate();
  _unregisterForCarrierNotifications();
  _unregisterForTelephonyNotifications();
  for (platform::NotificationObserverToken token : observers_) {
    platform::NotificationCenter::defaultCenter().removeObserver(token);
  }
  // Pending calls are keyed by this object's address and must be cancelled before it goes, or they
  // would run on freed memory.
  platform::DelayedPerform::cancelAll(this);
  ctServer_.reset();
}

std::string HVXVexloSMSRegistrationCenter::description() const {
  char text[64];
  std::snprintf(text, sizeof text, "<HVXVexloSMSRegistrationCenter: %p>", static_cast<const void*>(this));
  return text;
}

void HVXVexloSMSRegistrationCenter::addListener(const std::shared_ptr<HVXVexloSMSRegistrationCenterListener>& listener) {
  platform::assertMainQueue();
  handlers_.add(listener);
}

void HVXVexloSMSRegistrationCenter::removeListener(const HVXVexloSMSRegistrationCenterListener* listener) {
  platform::assertMainQueue();
  handlers_.remove(listener);
}

void HVXVexloSMSRegistrationCenter::sendRegistration(const Registration& registration) {
  platform::assertMainQueue();
  if (!registration) return;
  // Compares pointers, so an equal record in another object is added as a second entry. Sending
  // the same object again does not add it or refresh its push token, but still leads to another
  // try below.
  if (std::find(registrations_.begin(), registrations_.end(), registration) == registrations_.end()) {
    registrations_.push_back(registration);
    std::optional<hvx::Data> token = pushHandler_ ? pushHandler_->pushToken() : std::nullopt;
    registration->setPushToken(token);
    QLLog(kAuthenticationLog, "Starting Phone Number Validation request for %@   with token: %@", registration,
          token ? hvx::Value(*token).description() : std::string("(null)"));
  }
  if (!registrations_.empty()) _tryToSendSMSIdentification();
}

void HVXVexloSMSRegistrationCenter::cancelActionsForRegistrationInfo(const Registration& registration) {
  platform::assertMainQueue();
  auto found = std::find(registrations_.begin(), registrations_.end(), registration);
  if (registration && found != registrations_.end()) {
    // Taken off the list before the listeners are told, so one that calls back into the center no
    // longer finds the record there.
    registrations_.erase(found);
    _notifyFailureWithErrorRegistration(kRegistrationErrorCancelled, registration);
  }
  // Checked even if the record was null or not listed, so cancelling on an empty list also sets
  // the center idle.
  if (registrations_.empty()) setStatus(HVXSMSIdentificationStatusIdle, 13);
}

// Clears the counter whatever its age; the cool-down check is in resetSMSCounterIfCooledDown.
void HVXVexloSMSRegistrationCenter::resetSMSCounter() {
  platform::assertMainQueue();
  if (counter_.count() != 0) {
    QLLog(kAuthenticationLog, "Resetting Phone Number Validation Attempt counter from %d to 0", counter_.count());
  }
  counter_.clear();
}

void HVXVexloSMSRegistrationCenter::resetSMSCounterAfterCoolDown() {
  platform::assertMainQueue();
  resetSMSCounterIfCooledDown();
}

// A counter of 3 that started five hours ago stays at 3; once the 24 hours have passed, the same
// call clears it.
void HVXVexloSMSRegistrationCenter::resetSMSCounterIfCooledDown() {
  if (counter_.count() == 0) return;
  if (!counter_.coolDownPassed()) {
    QLLog(kAuthenticationLog, "Keeping Phone Number Validation Attempt counter at %d: it started less than 24 h ago",
          counter_.count());
    return;
  }
  resetSMSCounter();
}

// Looked up again on each call and not cached here, so a changed bag value or override applies
// from the next call.
uint32_t HVXVexloSMSRegistrationCenter::HVXRegistrationMaxSMSRetries() {
  return limit("sms-max-retries", "overrideMaxSMSRetries", "*********** Override max SMS retries value to %ld");
}

uint32_t HVXVexloSMSRegistrationCenter::HVXRegistrationMaxSMSDeliveryRetries() {
  return limit("sms-max-delivery-retries", "overrideMaxSMSDeliveryRetries",
               "*********** Override max SMS delivery retries value to %ld");
}

}  // namespace hvx::authentication
