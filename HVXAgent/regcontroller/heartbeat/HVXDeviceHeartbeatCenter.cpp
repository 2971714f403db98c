#include "HVXAgent/regcontroller/heartbeat/HVXDeviceHeartbeatCenter.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/regcontroller/api/HVXVoltrix.h"
#include "HVXAgent/regcontroller/api/RegistrationControllerLog.h"
#include "HVXAgent/regcontroller/heartbeat/HeartbeatOverrides.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/keychain/QLKeychain.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Queue.h"
#include "platform/serverbag/HVXServerBag.h"
#include "platform/system/QLSystemMonitor.h"
#include "platform/value/Date.h"
#include "platform/value/Value.h"

namespace hvx::regcontroller {
namespace {

constexpr const char* kLogPrefix = "DeviceHeartbeat";
constexpr const char* kPowerLogEvent = "HalvixDeviceHeartbeat";

// For comparing with the map's values. The two epochs lie 978307200 seconds apart, so mixing them
// up would move an expiry by 31 years.
double nowSince1970() { return platform::Clock::unixTimeFromDate(platform::Clock::now()); }

hvx::Value dateValue(double secondsSince2001) { return hvx::Value(hvx::Date{secondsSince2001}); }

// Whether the account takes part: enabled, registered and not ad hoc.
bool takesPart(const std::shared_ptr<HVXDAccount>& account) {
  return account && !account->isAdHocAccount() && account->isEnabled() && account->isRegistered();
}

// The result code of the account's last get-dependent request is missing or 0.
bool lastRequestSucceeded(const HVXVexloRegistration& record) {
  const std::optional<hvx::Value>& code = record.dependantRegistrationResponseCode();
  if (!code) return true;
  // A code that cannot be read as an integer counts as 0, thus as success.
  return HVXVexloRegistration::integerValueOfNumber(*code).value_or(0) == 0;
}

// Without an account controller the list is empty; accountsChanged then clears the map and stops
// the timer.
std::vector<std::shared_ptr<HVXDAccount>> registryAccounts() {
  std::shared_ptr<::HVXDAccountController> registry = ::HVXDAccountController::sharedInstance();
  if (!registry) return {};
  return registry->accounts();
}

}  // namespace

// The monitor takes a weak pointer to the listener, which exists only once a shared_ptr owns the
// center, so the constructor could not do this step.
std::shared_ptr<HVXDeviceHeartbeatCenter> HVXDeviceHeartbeatCenter::create() {
  std::shared_ptr<HVXDeviceHeartbeatCenter> center(new HVXDeviceHeartbeatCenter());
  if (std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance()) {
    monitor->addListener(std::weak_ptr<QLSystemMonitorListener>(center));
    center->systemMonitor_ = monitor;
  }
  return center;
}

HVXDeviceHeartbeatCenter::~HVXDeviceHeartbeatCenter() {
  // Removal goes by raw pointer because weak pointers to this object have already expired in its
  // destructor.
  if (std::shared_ptr<QLSystemMonitor> monitor = systemMonitor_.lock()) monitor->removeListener(this);
  invalidateTimer();
}

double HVXDeviceHeartbeatCenter::rescueInterval() {
  std::shared_ptr<HVXServerBag> bag = HVXServerBag::sharedInstance();
  const std::optional<double> value = bag ? bag->doubleForKey(kRescueIntervalBagKey) : std::nullopt;
  if (!value || !std::isfinite(*value) || *value <= 0 || *value > kMaximumRescueInterval) return kDefaultRescueInterval;
  return std::max(*value, kMinimumRescueInterval);
}

// ---- set-up and the map ----

void HVXDeviceHeartbeatCenter::setup() {
  platform::assertMainQueue();
  if (isSetup_) return;
  // Set before the calls below, since accountsChanged and _fetchExpiryDatesIfNecessary return
  // early without it. A second setup does nothing.
  isSetup_ = true;
  accountsChanged();
  printInfo();
  _fetchExpiryDatesIfNecessary();
  _cleanupKeychain();
}

void HVXDeviceHeartbeatCenter::accountsChanged() {
  platform::assertMainQueue();
  if (!isSetup_) {
    QLLog(kRegistrationLog, "Not setup yet, ignoring accounts change...");
    return;
  }
  QLLog(kRegistrationLog, "Accounts changed, updating expiry map");
  // Starting from empty drops users whose accounts were removed, disabled or deregistered. Dates
  // that were only in the map, such as one set by resetExpiryForUser, give way to those on the
  // records.
  usersToHeartbeatDatesMap_.clear();
  std::set<std::string> handled;
  for (const std::shared_ptr<HVXDAccount>& account : registryAccounts()) {
    if (!takesPart(account)) continue;
    std::shared_ptr<HVXVexloRegistration> record = account->registration();
    const std::string userID = record && record->hvxUserID() ? *record->hvxUserID() : std::string();
    if (userID.empty()) {
      QLLog(kRegistrationLog, "Missing userID for account %@, ignoring...", account->uniqueID());
      continue;
    }
    // Accounts can share a user ID: the first one that takes part decides, and later ones are
    // skipped even if it had no date.
    if (!handled.insert(userID).second) continue;
    if (const std::optional<hvx::Date>& expiry = record->dependantRegistrationsTTL()) {
      _updateExpiryForUser(platform::Clock::unixTimeFromDate(expiry->secondsSince2001), userID);
    } else {
      QLLog(kRegistrationLog, "Did not find existing expiry for user %@", userID);
    }
  }
  // With at least one entry, _updateExpiryForUser has already armed the timer anew. With none, the
  // timer of the previous map would still be running.
  if (usersToHeartbeatDatesMap_.empty()) invalidateTimer();
}

void HVXDeviceHeartbeatCenter::resetExpiryForUser(const std::string& userID) {
  platform::assertMainQueue();
  QLLog(kRegistrationLog, "Resetting expiry for %@", userID);
  // 0 lies in the past, so the check in _updateExpiryForUser turns it into now plus
  // kStaleExpiryDelay: a refresh soon, but not at once.
  _updateExpiryForUser(0, userID);
}

void HVXDeviceHeartbeatCenter::_updateExpiryForUser(double secondsSince1970, const std::string& userID) {
  if (!isSetup_) {
    QLLog(kRegistrationLog, "Not setup yet, ignoring expiry update...");
    return;
  }
  if (userID.empty()) {
    QLWarn(kRegistrationLog, "%@ - UserID is empty (%@), ignoring expiry update...", kLogPrefix, userID);
    return;
  }
  const double now = nowSince1970();
  // Also catches a date that is not a number, which no timer could be armed for.
  if (!(secondsSince1970 >= now)) {
    QLWarn(kRegistrationLog,
           "%@ -  updateExpiry failed sanity check. Returning current date + %f seconds expiry was %f", kLogPrefix,
           kStaleExpiryDelay, secondsSince1970);
    secondsSince1970 = now + kStaleExpiryDelay;
  }
  QLLog(kRegistrationLog, "Setting new expiry %@ (seconds %f) for user %@",
        dateValue(platform::Clock::dateFromUnixTime(secondsSince1970)), secondsSince1970, userID);
  usersToHeartbeatDatesMap_[userID] = secondsSince1970;
  _heartBeat();
}

// ---- the timers ----

std::optional<double> HVXDeviceHeartbeatCenter::_getNextExpirationDate() {
  // The result is in seconds since 2001. Both overrides come before the map and apply even when it
  // is empty; the random one wins over the fixed one.
  const double now = platform::Clock::now();
  if (std::optional<int64_t> random = heartbeat_overrides::randomInterval("forceRandomDeviceHeartbeatInterval")) {
    QLWarn(kRegistrationLog, "%@ - Using random device heartbeat override value of %d seconds", kLogPrefix, *random);
    return now + static_cast<double>(*random);
  }
  // 0 means no override; a value of 60 gives a date one minute from now, whatever the users'
  // expiries are.
  if (const int64_t forced = heartbeat_overrides::integerSeconds("forceDeviceHeartbeat"); forced != 0) {
    QLWarn(kRegistrationLog, "%@ - Using device heartbeat override value of %d seconds", kLogPrefix, forced);
    return now + static_cast<double>(forced);
  }
  if (usersToHeartbeatDatesMap_.empty()) return std::nullopt;
  // One timer serves all users: with expiries 500 and 300 it is set for 300, and the user at 500
  // gets a turn when the timer is next armed.
  double earliest = usersToHeartbeatDatesMap_.begin()->second;
  for (const auto& [userID, expiry] : usersToHeartbeatDatesMap_) earliest = std::min(earliest, expiry);
  return platform::Clock::dateFromUnixTime(earliest);
}

bool HVXDeviceHeartbeatCenter::_scheduleDependantRegistrations() {
  // Done before looking for a date, so that no old timer stays armed when there is none.
  invalidateTimer();
  const std::optional<double> next = _getNextExpirationDate();
  if (!next) {
    QLLog(kRegistrationLog, "We did not find any heartbeat to schedule");
    return false;
  }
  // A date that has passed gives a delay of 0 or less: the timer fires on the next turn.
  const double delay = *next - platform::Clock::now();
  QLLog(kRegistrationLog, "_scheduleDependantRegistrations for %.0f - %@", delay, dateValue(*next));
  armTimer(delay, false);
  return true;
}

// The fallback for a refresh that brings no new date. With an empty map there is no user to
// refresh, so no timer is armed.
void HVXDeviceHeartbeatCenter::_scheduleRescueHeartBeat() {
  invalidateTimer();
  if (usersToHeartbeatDatesMap_.empty()) return;
  const double interval = rescueInterval();
  QLLog(kRegistrationLog, "_scheduleRescueHeartBeat for %.0f", interval);
  armTimer(interval, true);
}

void HVXDeviceHeartbeatCenter::armTimer(double delay, bool rescue) {
  rescueArmed_ = rescue;
  // Only the recorded date is clamped: a delay of -5 records the present moment, while the timer
  // gets the -5 itself.
  timerFireDate_ = platform::Clock::now() + std::max(0.0, delay);
  // The center owns the timer and the timer owns this block; a strong pointer here would close the
  // circle and the destructor would never run.
  const std::weak_ptr<HVXDeviceHeartbeatCenter> weak = weak_from_this();
  getDependantHeartbeatTimer_ = QLTimer::initWithTimeIntervalNameShouldWakeTargetSelectorUserInfo(
      delay, kTimerName, false, [weak, rescue](QLTimer*) {
        std::shared_ptr<HVXDeviceHeartbeatCenter> self = weak.lock();
        if (!self) return;
        // A rescue sends no request itself. _heartBeat reads the map again: a date that is still
        // past fires the normal timer at once, which asks again, and a newer one is simply waited
        // for.
        if (rescue) {
          self->_heartBeat();
        } else {
          self->_updateDependantRegistrations();
        }
      });
}

void HVXDeviceHeartbeatCenter::invalidateTimer() {
  if (getDependantHeartbeatTimer_) getDependantHeartbeatTimer_->invalidate();
  getDependantHeartbeatTimer_.reset();
  rescueArmed_ = false;
}

std::optional<double> HVXDeviceHeartbeatCenter::timerFireDate() const {
  // The stored date outlives invalidateTimer, so it counts only while a timer is armed.
  if (!timerArmed()) return std::nullopt;
  return timerFireDate_;
}

// With a date to wait for, the timer is enough. Without one, the account controller is asked right
// away, as only an answer can bring a date.
void HVXDeviceHeartbeatCenter::_heartBeat() {
  if (_scheduleDependantRegistrations()) return;
  QLLog(kRegistrationLog, "Did not find any date to schedule a heart beat, triggering get dependent request");
  _scheduleRescueHeartBeat();
  if (std::shared_ptr<::HVXDAccountController> registry = ::HVXDAccountController::sharedInstance()) {
    registry->issueGetDependentRequest();
  }
}

void HVXDeviceHeartbeatCenter::_updateDependantRegistrations() {
  // Armed before the update is requested. If the update sets a new date within the call, that
  // date's timer replaces the rescue; in the reverse order the rescue would replace the new timer.
  _scheduleRescueHeartBeat();
  if (std::shared_ptr<::HVXDAccountController> registry = ::HVXDAccountController::sharedInstance()) {
    registry->updateExpiredDependent();
  }
  QLLog(kRegistrationLog, "_updateDependantRegistrations fired");
  if (VTLogRegisteredEventFunction log = voltrixLogRegisteredEventFunction()) {
    log(kHVXVoltrixClientNumber, kPowerLogEvent, hvx::ValueDictionary{{"action", "sending Halvix Device Heartbeat"}},
        nullptr);
  }
}

void HVXDeviceHeartbeatCenter::systemDidWake() {
  // The timer counted on the monotonic clock, which stood still during the suspend; the expiries
  // are wall-clock dates, so arming again from them catches up (a passed one fires at once).
  _heartBeat();
}

// ---- set-up checks ----

bool HVXDeviceHeartbeatCenter::_fetchExpiryDatesIfNecessary() {
  // Returns true only when the conditions for a refresh are met: at least one account counts as
  // valid and no valid account has an expiry date.
  if (!isSetup_) {
    QLLog(kRegistrationLog, "Not setup yet, ignoring _fetchExpiryTimeIfNecessary");
    return false;
  }
  bool anyValid = false;
  for (const std::shared_ptr<HVXDAccount>& account : registryAccounts()) {
    if (!takesPart(account)) continue;
    std::shared_ptr<HVXVexloRegistration> record = account->registration();
    // Accounts whose last request failed do not count, so they alone do not cause another request
    // at each start. An account without a record does count.
    if (record && !lastRequestSucceeded(*record)) continue;
    anyValid = true;
    // One date is enough to skip the refresh: with two valid accounts of which one has a date,
    // nothing is requested.
    if (record && record->dependantRegistrationsTTL()) return false;
  }
  if (!anyValid) return false;
  QLLog(kRegistrationLog,
        "There is one or more valid accounts but none of them has an expiry date, refreshing the entire list!");
  if (std::shared_ptr<::HVXDAccountController> registry = ::HVXDAccountController::sharedInstance()) {
    registry->issueGetDependentRequest();
  }
  return true;
}

void HVXDeviceHeartbeatCenter::_cleanupKeychain() {
  int32_t status = 0;
  // A failed removal is only logged, so it does not hold up setup.
  QLRemoveKeychainData(kOldItemService, kOldItemAccount, &status);
  if (status != 0) QLLog(kRegistrationLog, "Did not delete the heart beat date from the keychain, error: %d", status);
}

void HVXDeviceHeartbeatCenter::printInfo() {
  QLLog(kRegistrationLog, "Expiration dates per user: ");
  for (const auto& [userID, expiry] : usersToHeartbeatDatesMap_) {
    QLLog(kRegistrationLog, "%@ => %@", userID, dateValue(platform::Clock::dateFromUnixTime(expiry)));
  }
  // Shows the date that would be scheduled now, overrides included, which can differ from the
  // earliest date listed above. Without a date it logs an empty value and 0 seconds.
  const std::optional<double> next = _getNextExpirationDate();
  QLLog(kRegistrationLog, "Next heartbeat date: %@ (in %.0f seconds)", next ? dateValue(*next) : hvx::Value(),
        next ? *next - platform::Clock::now() : 0.0);
}

}  // namespace hvx::regcontroller
