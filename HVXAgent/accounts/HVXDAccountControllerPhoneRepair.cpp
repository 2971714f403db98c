// The phone-number repair timer and the pass over the phone-number accounts it runs.
#include <algorithm>
#include <cmath>
#include <limits>

#include "HVXAgent/accounts/HVXDAccountController.h"
#include "HVXAgent/accounts/PhoneRepairInterval.h"
#include "HVXAgent/accounts/PhoneRepairNames.h"
#include "HVXAgent/accounts/RepairPreconditions.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/log/QLLog.h"
#include "platform/prefs/HVXDebugging.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/DispatchAfter.h"
#include "platform/runtime/Random.h"
#include "platform/serverbag/HVXServerBag.h"
#include "platform/value/Date.h"

namespace hvx::accounts {
namespace {

// A bag value of seconds; the default when absent, not finite or not above 0 (a zero interval
// would repair on every turn of the main queue).
double bagSeconds(std::string_view key, double fallback) {
  std::shared_ptr<HVXServerBag> bag = HVXServerBag::sharedInstance();
  std::optional<double> value = bag ? bag->doubleForKey(key) : std::nullopt;
  if (!value || !std::isfinite(*value) || *value <= 0) return fallback;
  return *value;
}

// A stored date: a real or an integer, finite.
std::optional<double> storedDate(std::string_view key) {
  std::optional<Value> value = QLGetAppValueForKey(key);
  if (!value) return std::nullopt;
  std::optional<double> date = value->as<double>();
  if (!date) {
    if (std::optional<int64_t> whole = value->as<int64_t>()) date = static_cast<double>(*whole);
  }
  if (!date || !std::isfinite(*date)) return std::nullopt;
  return date;
}

Value asDate(double date) { return Value(hvx::Date{date}); }

// Phone-number repair: an account that failed with one of these errors is repaired even when the
// user disabled it.
bool isRepairableFailure(int64_t status, int64_t error) {
  if (status != -1) return false;
  return (error >= 5 && error <= 11) || error == 30;
}

}  // namespace

double HVXDAccountController::_phoneNumberRepairInterval() {
  if (HVXDebuggingShouldForcePhoneRepairTimer()) {
    const double override = HVXDebuggingPhoneRepairTimerOverride();
    if (override > 0) return override;
  }
  return bagSeconds(kPhoneRepairIntervalBagKey, kDefaultPhoneRepairInterval);
}

double HVXDAccountController::_phoneNumberRepairMaxInterval() {
  return bagSeconds(kPhoneRepairMaxIntervalBagKey, kDefaultPhoneRepairMaxInterval);
}

double HVXDAccountController::_phoneNumberRepairIntervalForCount(int64_t count) {
  const double max = _phoneNumberRepairMaxInterval();
  const PhoneRepairInterval step = phoneRepairIntervalForCount(_phoneNumberRepairInterval(), max, count);
  QLLog(kPhoneRepairLog, "Current repair interval: %f multiplier: %ld index: %ld max: %f", step.interval,
        step.multiplier, count, max);
  return step.interval;
}

bool HVXDAccountController::_shouldNotSetupPhoneNumberRepairTimer() const {
  platform::assertMainQueue();
  return !deviceSupportsPhoneRepair();
}

std::optional<double> HVXDAccountController::_lastRepairIntervalFromPrefs() const {
  platform::assertMainQueue();
  return storedDate(kLastRepairIntervalKey);
}

std::optional<int64_t> HVXDAccountController::_totalRepairCountFromPrefs() const {
  platform::assertMainQueue();
  std::optional<Value> value = QLGetAppValueForKey(kTotalRepairCountKey);
  if (!value) return std::nullopt;
  return value->as<int64_t>();
}

void HVXDAccountController::setupPhoneNumberRepairTimer() {
  if (_shouldNotSetupPhoneNumberRepairTimer()) {
    std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
    QLLog(kPhoneRepairLog, "Not setting up repair (registrationSupported: %@) (supportsSMSIdentification: %@)",
          device && device->registrationSupported(), device && device->supportsSMSIdentification());
    return;
  }
  if (_phoneRepairTimer) _phoneRepairTimer->invalidate();
  _phoneRepairTimer.reset();
  const double now = platform::Clock::now();

  double next = 0;
  if (std::optional<double> last = _lastRepairIntervalFromPrefs()) {
    QLLog(kPhoneRepairLog, "Loaded last repair date %@", asDate(*last));
    // The firing that stored the count c + 1 armed for the interval of c: the same date again.
    std::optional<int64_t> count = _totalRepairCountFromPrefs();
    const int64_t index = count && *count > 1 ? *count - 1 : 0;
    _lastBagRepairInterval = _phoneNumberRepairInterval();
    next = *last + _phoneNumberRepairIntervalForCount(index);
    if (next < now) {
      QLLog(kPhoneRepairLog, "We've missed the next repair date %@, repairing now...", asDate(next));
      _phoneNumberRepairTimerHit(nullptr);
      return;
    }
  } else if (std::optional<double> initial = storedDate(kInitialRepairIntervalKey)) {
    next = *initial;
    QLLog(kPhoneRepairLog, "Loaded initial repair date %@", asDate(next));
  } else {
    const double offset = HVXDebuggingShouldForcePhoneRepairTimer()
                              ? HVXDebuggingPhoneRepairTimerOverride()
                              : static_cast<double>(platform::Random::below(kInitialPhoneRepairSpread));
    next = now + offset;
    QLLog(kPhoneRepairLog, "Generated inital repair date %@", asDate(next));
    QLSetAppValueForKey(kInitialRepairIntervalKey, Value(next));
  }
  QLLog(kPhoneRepairLog, "Next repair date %@", asDate(next));
  armPhoneRepairTimerForDate(next);
}

void HVXDAccountController::armPhoneRepairTimerForDate(double date) {
  if (_phoneRepairTimer) _phoneRepairTimer->invalidate();
  phoneRepairFireDate_ = date;
  std::weak_ptr<HVXDAccountController> weak = weak_from_this();
  _phoneRepairTimer = platform::Timer::start(platform::Queue::main(), std::max(0.0, date - platform::Clock::now()), 0,
                                             [weak] {
                                               if (auto strong = weak.lock()) {
                                                 strong->_phoneNumberRepairTimerHit(strong->_phoneRepairTimer.get());
                                               }
                                             });
}

void HVXDAccountController::_phoneNumberRepairTimerHit(const platform::Timer*) {
  platform::assertMainQueue();
  QLLog(kPhoneRepairLog, "Phone repair timer hit");
  if (_phoneRepairTimer) _phoneRepairTimer->invalidate();
  _phoneRepairTimer.reset();

  if (!_repairPhoneNumberAccounts()) _resetPhoneNumberRepairCounter();

  const double now = platform::Clock::now();
  const int64_t count = _totalRepairCountFromPrefs().value_or(0);
  // A stored count at the top of the range stays there instead of wrapping round.
  const int64_t nextCount = count < std::numeric_limits<int64_t>::max() ? count + 1 : count;
  QLRemoveAppValueForKey(kInitialRepairIntervalKey);
  QLSetAppValueForKey(kLastRepairIntervalKey, Value(now));
  QLSetAppIntForKey(kTotalRepairCountKey, nextCount);

  const double interval = _phoneNumberRepairIntervalForCount(count);
  QLLog(kPhoneRepairLog, "Next repair date %@", asDate(now + interval));
  armPhoneRepairTimerForDate(now + interval);
}

void HVXDAccountController::_resetPhoneNumberRepairCounter() {
  platform::assertMainQueue();
  QLLog(kPhoneRepairLog, "Resetting phone number repair counter");
  QLRemoveAppValueForKey(kTotalRepairCountKey);
}

void HVXDAccountController::_bagReloaded() {
  QLLog(kPhoneRepairLog, "Bag reloaded, setting up new phone number repair timer");
  // Whole seconds compared as doubles: no conversion of an out-of-range value to an integer.
  const double loaded = std::floor(_lastBagRepairInterval);
  if (loaded > 0 && loaded != std::floor(_phoneNumberRepairInterval())) {
    QLLog(kPhoneRepairLog, "Repair intervals differ, setting up new repair timer");
    setupPhoneNumberRepairTimer();
  }
}

void HVXDAccountController::_serviceRestrictionsChanged() {
  _setupPhoneNumberAccounts();
  setupPhoneNumberRepairTimer();
}

void HVXDAccountController::systemDidWake() {
  platform::assertMainQueue();
  if (!_phoneRepairTimer || !_phoneRepairTimer->isScheduled()) return;
  _phoneRepairTimer->setFireTimeInterval(std::max(0.0, phoneRepairFireDate_ - platform::Clock::now()));
}

std::optional<double> HVXDAccountController::phoneRepairFireDate() const {
  platform::assertMainQueue();
  if (!_phoneRepairTimer || !_phoneRepairTimer->isScheduled()) return std::nullopt;
  return phoneRepairFireDate_;
}

bool HVXDAccountController::_repairPhoneNumberAccounts() {
  platform::assertMainQueue();
  QLLog(kPhoneRepairLog, "Repairing phone number accounts");
  if (!deviceSupportsPhoneRepair() || _shouldBypassRepairLogic()) return false;

  const bool localSetupEnabled = isLocalSetupEnabled();
  bool repaired = false;
  std::weak_ptr<HVXDAccountController> weak = weak_from_this();
  for (const std::shared_ptr<HVXDService>& service : allServices()) {
    if (!service || !takesPartInPhoneRepair(*service, localSetupEnabled)) continue;
    for (const std::shared_ptr<HVXDAccount>& account : accountsOnService(service)) {
      if (account->accountType() != 0 || account->isAdHocAccount()) continue;
      const bool registered = account->isRegistered();
      const bool enabled = isEnabledAccount(account->uniqueID());
      const bool shouldAutoRegister = service->shouldAutoRegisterAllHandles();
      const bool userDisabled = account->isUserDisabled();
      std::shared_ptr<HVXDAccount> companion = accountOnServiceWithType(service, 1);
      const bool companionRegistered = companion && companion->isRegistered();
      const int64_t error = account->registrationError();
      const bool shouldRepairFailed = isRepairableFailure(account->registrationStatus(), error);

      const bool good = (enabled && registered) ||
                        (userDisabled && !shouldAutoRegister && !companionRegistered && !shouldRepairFailed);
      QLLog(kPhoneRepairLog,
            good ? "GOOD   %@ (shouldAutoRegister: %@) (companionAccountRegistered: %@) (isUserDisabled: %@) "
                   "(registrationError: %d  -  shouldRepairFailedAccount: %@) (registered: %@) (enabled: %@)"
                 : "REPAIR %@ (shouldAutoRegister: %@) (companionAccountRegistered: %@) (isUserDisabled: %@) "
                   "(registrationError: %d  -  shouldRepairFailedAccount: %@) (registered: %@) (enabled: %@)",
            account->smallDescription(), shouldAutoRegister, companionRegistered, userDisabled, error,
            shouldRepairFailed, registered, enabled);
      if (good) continue;
      repaired = true;
      // Deferred, so the pass never changes the accounts it walks.
      ql_dispatch_after(
          [weak, uniqueID = account->uniqueID()] {
            auto strong = weak.lock();
            if (!strong) return;
            strong->enableAccountWithUniqueID(uniqueID);
            if (std::shared_ptr<HVXDAccount> target = strong->accountWithUniqueID(uniqueID)) target->registerAccount();
          },
          0);
    }
  }
  return repaired;
}

}  // namespace hvx::accounts
