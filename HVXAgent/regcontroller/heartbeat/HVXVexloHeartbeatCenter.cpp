#include "HVXAgent/regcontroller/heartbeat/HVXVexloHeartbeatCenter.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "HVXAgent/regcontroller/api/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/regcontroller/api/HVXVexloRegistrationController.h"
#include "HVXAgent/regcontroller/api/HVXVoltrix.h"
#include "HVXAgent/regcontroller/api/RegistrationControllerLog.h"
#include "HVXAgent/regcontroller/heartbeat/HeartbeatOverrides.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "HVXAgent/registration/api/HVXRegistrationLogEvent.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/foundation/HVXNotificationNames.h"
#include "platform/log/QLLog.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/DelayedPerform.h"
#include "platform/runtime/Queue.h"
#include "platform/serverbag/HVXServerBag.h"
#include "platform/system/QLSystemMonitor.h"

namespace hvx::regcontroller {
namespace {

// Scheduling and cancelling must use this same key, or _stopRegistrationHeartbeat would leave a
// delayed re-arming behind.
constexpr const char* kReallyUpdateOperation = "__reallyUpdateRegistrationHeartbeat";
constexpr int32_t kHeartbeatSound = 1109;
constexpr const char* kHeartbeatPowerLogEvent = "HalvixHeartbeat";

bool isPhoneRecord(const HVXVexloHeartbeatCenter::Registration& registration) {
  return registration->registrationType() == kHVXRegistrationTypePhoneNumber;
}

}  // namespace

// The constructor is private, so the center can only be made here and is owned by a shared_ptr
// from the start, which shared_from_this and weak_from_this rely on later. The monitor gets a weak
// reference and is itself kept weakly, so neither keeps the other alive.
std::shared_ptr<HVXVexloHeartbeatCenter> HVXVexloHeartbeatCenter::create() {
  std::shared_ptr<HVXVexloHeartbeatCenter> center(new HVXVexloHeartbeatCenter());
  if (std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance()) {
    monitor->addListener(std::weak_ptr<QLSystemMonitorListener>(center));
    center->systemMonitor_ = monitor;
  }
  return center;
}

// By now weak references to the center have expired, so the delayed work and the listener are
// taken back by raw address. The monitor may already be gone, hence the lock.
HVXVexloHeartbeatCenter::~HVXVexloHeartbeatCenter() {
  if (registrationHeartbeatTimer_) registrationHeartbeatTimer_->invalidate();
  platform::DelayedPerform::cancelAll(this);
  stopObserving();
  if (std::shared_ptr<QLSystemMonitor> monitor = systemMonitor_.lock()) monitor->removeListener(this);
}

// ---- the interval and the due test ----

double HVXVexloHeartbeatCenter::registrationHBI() {
  if (std::optional<int64_t> random = heartbeat_overrides::randomInterval("forceRandomHeartbeatInterval")) {
    QLWarn(kRegistrationLog, "Using random heartbeat override value of %d seconds", *random);
    return static_cast<double>(*random);
  }
  if (const int64_t forced = heartbeat_overrides::integerSeconds("forceHeartbeatInterval"); forced > 0) {
    QLWarn(kRegistrationLog, "Using heartbeat override value of %d seconds", forced);
    return static_cast<double>(forced);
  }
  std::shared_ptr<HVXServerBag> bag = HVXServerBag::sharedInstance();
  const std::optional<double> value = bag ? bag->doubleForKey(kIntervalBagKey) : std::nullopt;
  if (value && std::isfinite(*value) && *value >= kMinimumRegistrationHBI && *value <= kMaximumRegistrationHBI) {
    return *value;
  }
  QLWarn(kRegistrationLog, "Non-sensical heartbeat value: %@ from server, using default: %f",
         bag ? bag->objectForKey(kIntervalBagKey) : std::nullopt, kDefaultRegistrationHBI);
  return kDefaultRegistrationHBI;
}

// Phone records are judged by the SIM state alone and the others by canSendRegistration alone. A
// phone record can therefore be eligible and still answer false to canSendRegistration, a case
// _serverHeartBeat handles.
bool HVXVexloHeartbeatCenter::isEligible(const Registration& registration, bool log) const {
  if (isPhoneRecord(registration)) {
    if (::HVXVexloRegistrationController::validSIMStateForRegistration()) return true;
    if (log) {
      QLLog(kRegistrationLog,
            "Skipping this registration for heartbeat consideration, it is an SMS one - and the SIM is not present: %@",
            registration);
    }
    return false;
  }
  if (registration->canSendRegistration()) return true;
  if (log) {
    QLLog(kRegistrationLog,
          "Skipping this registration for heartbeat consideration, it is an Vexlo ID one - and it apparently can't "
          "register: %@",
          registration);
  }
  return false;
}

bool HVXVexloHeartbeatCenter::isBeingRegistered(const Registration& registration) const {
  std::shared_ptr<::HVXVexloHVXRegistrationCenter> center = ::HVXVexloHVXRegistrationCenter::sharedInstance();
  return center && center->isRegistering(registration);
}

// Works out the time left first and then whether that makes the record due. Only a negative time
// counts, so exactly 0 is not yet due. The remaining time is written for ineligible records too,
// where it may be negative although the answer is false.
bool HVXVexloHeartbeatCenter::_registrationNeedsRenewal(const Registration& registration, double* remainingOut) {
  if (!registration) return false;
  const double hbi = registrationHBI();
  const double now = platform::Clock::now();
  // A record without a registration date keeps the full interval as its time left, so it never
  // comes due here.
  double remaining = hbi;
  if (const std::optional<hvx::Date>& registered = registration->registrationDate()) {
    if (const std::optional<hvx::Date>& next = registration->nextRegistrationDate()) {
      remaining = next->secondsSince2001 - now;
    } else {
      // Without a next date the time left follows from the age: with an interval of 2592000 and a
      // registration 2592100 seconds ago it is -100, so the record is due. The absolute value
      // makes a registration date in the future, as after the clock was set back, count by its
      // distance from now as well.
      remaining = hbi - std::fabs(registered->secondsSince2001 - now);
    }
  }
  bool due = false;
  if (isEligible(registration, true)) {
    if (remaining >= 0) {
      // Renewed (or never due): an earlier wait no longer applies.
      backoff_.forget(registration->guid());
    } else if (std::optional<double> wait = backoff_.remainingWait(registration->guid(), now)) {
      // The record is overdue but still waiting after a failed attempt. Reporting the wait in
      // place of the negative time lets the timer be armed for the end of the wait.
      remaining = *wait;
    } else {
      due = true;
      QLLog(kRegistrationLog,
            "*************** Heartbeat: We need to register now now! (Missed by: %f seconds) *********************",
            std::fabs(remaining));
    }
  }
  if (remainingOut) *remainingOut = remaining;
  return due;
}

double HVXVexloHeartbeatCenter::_nextRegistrationHeartbeatTime() {
  // Starting from the interval bounds the result even when no record counts, so the timer is still
  // armed.
  double next = registrationHBI();
  if (registrations_) {
    for (const Registration& registration : *registrations_) {
      // Nothing could be sent for these records when the timer fires. If they counted, an overdue
      // one would pull the time down to the minimum again and again.
      if (isBeingRegistered(registration) || !isEligible(registration, true)) continue;
      double remaining = 0;
      _registrationNeedsRenewal(registration, &remaining);
      next = std::min(next, remaining);
    }
  }
  // Overdue records have negative times, which the floor turns into a usable delay: times of 500
  // and -20 give 1 second.
  return std::max(next, kMinimumTimeToNextHeartbeat);
}

// Answers a list of its own, so the run can go through it while the calls it makes add or remove
// kept records.
std::vector<HVXVexloHeartbeatCenter::Registration> HVXVexloHeartbeatCenter::_registrationsPendingHeartbeat() {
  std::vector<Registration> pending;
  if (registrations_) {
    for (const Registration& registration : *registrations_) {
      if (isBeingRegistered(registration)) {
        QLLog(kRegistrationLog, "  => *NOT* adding pending registration: %@, we're currently registering",
              registration);
      } else if (_registrationNeedsRenewal(registration, nullptr)) {
        QLLog(kRegistrationLog, "  => adding pending registration: %@", registration);
        pending.push_back(registration);
      } else {
        QLLog(kRegistrationLog, "  => *NOT* adding pending registration: %@", registration);
      }
    }
  }
  QLLog(kRegistrationLog, "Registrations pending heartbeat: %@", pending);
  return pending;
}

// ---- the records ----

void HVXVexloHeartbeatCenter::addRegistrationInfo(const Registration& registration) {
  platform::assertMainQueue();
  if (!registration) return;
  if (!registrations_) registrations_.emplace();
  // Duplicates are found by isEqual, not by pointer. A record already kept changes nothing and
  // does not cause a re-arming.
  const bool present = std::any_of(registrations_->begin(), registrations_->end(),
                                   [&registration](const Registration& kept) { return kept->isEqual(registration); });
  if (present) return;
  QLLog(kRegistrationLog, "Adding registration info to heartbeat: %@", registration);
  registrations_->push_back(registration);
  updateHeartbeat();
}

void HVXVexloHeartbeatCenter::removeRegistrationInfo(const Registration& registration) {
  platform::assertMainQueue();
  if (registration && registrations_) {
    const auto equal = [&registration](const Registration& kept) { return kept->isEqual(registration); };
    if (std::any_of(registrations_->begin(), registrations_->end(), equal)) {
      QLLog(kRegistrationLog, "Removing registration info from heartbeat: %@", registration);
      for (const Registration& kept : *registrations_) {
        // The wait must go before the record is erased, because its GUID is read from the kept
        // record. Otherwise the same record added again later would still be held back by the old
        // wait.
        if (equal(kept)) backoff_.forget(kept->guid());
      }
      std::erase_if(*registrations_, equal);
      // An empty list is stored as no list; updateHeartbeat then stops the timer at once.
      if (registrations_->empty()) registrations_.reset();
      updateHeartbeat();
    }
  }
  if (registrations_ && registrations_->empty()) registrations_.reset();
}

// ---- the run ----

void HVXVexloHeartbeatCenter::_serverHeartBeat(QLTimer* timer) {
  if (timer) timer->invalidate();
  QLLog(kRegistrationLog, "Starting pending registrations...");
  bool attempted = false;
  // Read once, so every failed attempt of this run is capped by the same interval.
  const double hbi = registrationHBI();
  for (const Registration& registration : _registrationsPendingHeartbeat()) {
    // The SIM state is asked again at each record's turn, since it may have changed since the list
    // was built. isEligible is called here only for its log line; the record gets no wait, as
    // nothing was attempted.
    if (isPhoneRecord(registration) && !::HVXVexloRegistrationController::validSIMStateForRegistration()) {
      isEligible(registration, true);
      continue;
    }
    attempted = true;
    QLLog(kRegistrationLog, "    => %@", registration);
    std::shared_ptr<::HVXVexloHVXRegistrationCenter> center = ::HVXVexloHVXRegistrationCenter::sharedInstance();
    if (center && center->sendRegistration(registration)) {
      QLLog(kRegistrationLog, "   * sent");
      backoff_.forget(registration->guid());
      continue;
    }
    // Reached when there is no center or it refused the record. A phone record chosen for its SIM
    // state may fail this test; it is then not passed on, but the wait below applies to it all the
    // same.
    if (registration->canSendRegistration()) {
      QLLog(kRegistrationLog, "   * NOT sent, forcing through the registration controller");
      if (std::shared_ptr<::HVXVexloRegistrationController> controller =
              ::HVXVexloRegistrationController::sharedInstance()) {
        controller->registerInfo(registration);
      }
    } else {
      QLLog(kRegistrationLog, "   * Registration says it can't register, not registering: %@", registration);
    }
    // Not queued with the center: the record stays due, so it waits before the next attempt.
    const double delay = backoff_.noteFailedAttempt(registration->guid(), platform::Clock::now(), hbi);
    QLLog(kRegistrationLog, "   * next attempt in %.0f seconds at the earliest", delay);
  }
  QLLog(kRegistrationLog, "...Done");
  if (attempted) {
    if (VTLogRegisteredEventFunction log = voltrixLogRegisteredEventFunction()) {
      log(kHVXVoltrixClientNumber, kHeartbeatPowerLogEvent,
          hvx::ValueDictionary{{"action", "sending Halvix Heartbeat"}}, nullptr);
    }
  }
  // Re-arms about 10 seconds later, by which time a first wait of 60 seconds has 50 left, so the
  // new timer is set for about 50 seconds if nothing else is due sooner.
  updateHeartbeat();
}

void HVXVexloHeartbeatCenter::_serverHeartBeatTimerHit(QLTimer* timer) {
  QLLog(kRegistrationLog, "Server heartbeat hit");
  HVXRegistrationLogEvent(false, "Server Heartbeat", "Need to re-register now", kHeartbeatSound);
  _serverHeartBeat(timer);
}

// The stored date outlives a stopped timer, so this may start a run with a null timer or with no
// records. Such a run sends nothing and ends in updateHeartbeat.
void HVXVexloHeartbeatCenter::checkHeartbeat() {
  platform::assertMainQueue();
  if (registrationHeartbeatDate_ && *registrationHeartbeatDate_ < platform::Clock::now()) {
    QLLog(kRegistrationLog, "We missed a heartbeat, we should fire");
    _serverHeartBeatTimerHit(registrationHeartbeatTimer_.get());
  }
}

void HVXVexloHeartbeatCenter::systemDidWake() {
  checkHeartbeat();
  // The timer counts on the monotonic clock, which stood still during the suspend: aim it at its
  // wall-clock date again.
  if (registrationHeartbeatTimer_ && registrationHeartbeatTimer_->isScheduled() && registrationHeartbeatDate_) {
    // For example, a timer armed for 1000 seconds that ran 200 awake and then slept through 500
    // would still count 800, while its date is only 300 away.
    registrationHeartbeatTimer_->setFireTimeInterval(
        std::max(0.0, *registrationHeartbeatDate_ - platform::Clock::now()));
  }
}

// ---- re-arming ----

void HVXVexloHeartbeatCenter::updateHeartbeat() {
  platform::assertMainQueue();
  QLLog(kRegistrationLog, "Updating heartbeats if necessary");
  if (registrations_ && !registrations_->empty()) {
    _updateRegistrationHeartbeat();
  } else {
    _stopRegistrationHeartbeat();
  }
}

void HVXVexloHeartbeatCenter::_updateRegistrationHeartbeat() {
  // The first update sets the time and later ones in the window are absorbed without moving it, so
  // a steady stream of updates cannot put off the re-arming for ever.
  if (pendingHeartbeat_) return;
  pendingHeartbeat_ = true;
  platform::DelayedPerform::reschedule(shared_from_this(), kReallyUpdateOperation, kUpdateDelay,
                                       [](HVXVexloHeartbeatCenter& center) {
                                         center.reallyUpdateRegistrationHeartbeat();
                                       });
  QLLog(kRegistrationLog, "Posting pending registration heartbeat update");
}

void HVXVexloHeartbeatCenter::reallyUpdateRegistrationHeartbeat() {
  // Cleared before the work, so an update that comes after it can schedule the next re-arming.
  pendingHeartbeat_ = false;
  QLLog(kRegistrationLog, "Updating registration heartbeat");
  _startRegistrationHeartbeat();
}

void HVXVexloHeartbeatCenter::_startRegistrationHeartbeat() {
  if (registrationHeartbeatTimer_) registrationHeartbeatTimer_->invalidate();
  registrationHeartbeatTimer_.reset();
  const double hbi = registrationHBI();
  const double next = _nextRegistrationHeartbeatTime();
  // Removing the old observers first keeps one of each kind; otherwise every re-arming would add
  // another pair and each notification would be handled several times.
  stopObserving();
  observeNotifications();
  QLLog(kRegistrationLog, "Starting registration heartbeat with interval: %f", hbi);
  QLLog(kRegistrationLog, "                    Time to next registration: %f", next);
  const int64_t forced = heartbeat_overrides::integerSeconds("forceHeartbeat");
  // The override changes only when the timer fires. The run still picks records by their own
  // dates, so it may find none due.
  const double delay = forced > 0 ? static_cast<double>(forced) : next;
  QLLog(kRegistrationLog, "                  Setting heartbeat timer for: %f", delay);
  armTimer(delay);
}

void HVXVexloHeartbeatCenter::armTimer(double delay) {
  // The date is kept beside the timer because checkHeartbeat and systemDidWake compare it with the
  // wall clock. The two must be set together.
  registrationHeartbeatDate_ = platform::Clock::now() + delay;
  registrationHeartbeatTimer_ = QLTimer::initWithTimeIntervalNameShouldWakeTargetSelectorUserInfo(
      delay, kTimerName, true, shared_from_this(), &HVXVexloHeartbeatCenter::_serverHeartBeatTimerHit);
}

void HVXVexloHeartbeatCenter::_stopRegistrationHeartbeat() {
  QLLog(kRegistrationLog, "Stopping registration heartbeat");
  if (registrationHeartbeatTimer_) registrationHeartbeatTimer_->invalidate();
  registrationHeartbeatTimer_.reset();
  // The flag has to be cleared along with the cancelled work. Left set, it would make
  // _updateRegistrationHeartbeat return early from then on and no timer would be armed again.
  pendingHeartbeat_ = false;
  platform::DelayedPerform::cancel(this, kReallyUpdateOperation);
  stopObserving();
}

// ---- what is observed while armed ----

void HVXVexloHeartbeatCenter::observeNotifications() {
  platform::NotificationCenter& center = platform::NotificationCenter::defaultCenter();
  observers_.push_back(center.addObserver<HVXVexloHeartbeatCenter>(
      weak_from_this(), std::string(HVXServerBagFinishedLoadingNotification), {}, platform::Queue::main(),
      [](HVXVexloHeartbeatCenter& self, const platform::Notification&) { self._bagReloaded(); }));
  observers_.push_back(center.addObserver<HVXVexloHeartbeatCenter>(
      weak_from_this(), std::string(PXCTRegistrationStatusChangedNotification), {}, platform::Queue::main(),
      [](HVXVexloHeartbeatCenter& self, const platform::Notification&) {
        self._registrationStateChangedNotification();
      }));
}

void HVXVexloHeartbeatCenter::stopObserving() {
  for (platform::NotificationObserverToken token : observers_) {
    platform::NotificationCenter::defaultCenter().removeObserver(token);
  }
  observers_.clear();
}

// Does a full run instead of only re-arming: records skipped for a missing SIM have no part in the
// timer's time, so a SIM that appears must be acted on here.
void HVXVexloHeartbeatCenter::_registrationStateChangedNotification() {
  QLLog(kRegistrationLog, "Registration state changed, re-checking registrations");
  _serverHeartBeat(registrationHeartbeatTimer_.get());
}

void HVXVexloHeartbeatCenter::_bagReloaded() {
  // With no timer running there is nothing to correct, and a re-arming that is still pending will
  // read the new interval itself.
  if (!registrationHeartbeatTimer_ || !registrationHeartbeatTimer_->isScheduled()) return;
  QLLog(kRegistrationLog, "Bag reloaded, checking intervals");
  const double hbi = registrationHBI();
  // Whole seconds compared as doubles: no conversion of an out-of-range value to an integer.
  if (std::floor(hbi) != std::floor(baseRegistrationHBI_)) {
    baseRegistrationHBI_ = hbi;
    QLLog(kRegistrationLog, "These differ, reseting timer!");
    _updateRegistrationHeartbeat();
  }
}

}  // namespace hvx::regcontroller
