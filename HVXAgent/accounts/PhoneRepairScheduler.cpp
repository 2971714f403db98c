#include "HVXAgent/accounts/PhoneRepairScheduler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "HVXAgent/accounts/PhoneRepairInterval.h"
#include "HVXAgent/accounts/PhoneRepairNames.h"
#include "HVXAgent/accounts/RepairPreconditions.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/log/QLLog.h"
#include "platform/prefs/HVXDebugging.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/Random.h"
#include "platform/serverbag/HVXServerBag.h"
#include "platform/value/Date.h"

namespace hvx::accounts {
namespace {

// A bag value of seconds; the default when absent, not finite, under a minute (a zero interval
// would repair on every turn of the main queue) or over 30 days (a repair that never comes).
double bagSeconds(std::string_view key, double fallback) {
  std::shared_ptr<HVXServerBag> bag = HVXServerBag::sharedInstance();
  std::optional<double> value =
      bag ? bag->numberForKeyWithin(key, kShortestPhoneRepairBagInterval, kLongestPhoneRepairBagInterval) : std::nullopt;
  return value.value_or(fallback);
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

// Serves the log lines only; the preferences store the plain double.
Value asDate(double date) { return Value(hvx::Date{date}); }

}  // namespace

std::shared_ptr<PhoneRepairScheduler> PhoneRepairScheduler::create(std::function<bool()> repairPass) {
  // Uses new because make_shared cannot reach the private constructor. The object must be owned by
  // a shared_ptr, or weak_from_this() in armForDate() would give an empty pointer and the timer
  // would do nothing.
  return std::shared_ptr<PhoneRepairScheduler>(new PhoneRepairScheduler(std::move(repairPass)));
}

PhoneRepairScheduler::PhoneRepairScheduler(std::function<bool()> repairPass) : repairPass_(std::move(repairPass)) {}

PhoneRepairScheduler::~PhoneRepairScheduler() { stopTimer(); }

void PhoneRepairScheduler::stopTimer() {
  if (timer_) timer_->invalidate();
  timer_.reset();
}

double PhoneRepairScheduler::interval() {
  if (HVXDebuggingShouldForcePhoneRepairTimer()) {
    const double override = HVXDebuggingPhoneRepairTimerOverride();
    // A forced override of 0 or less is passed over, and the bag's value or its default applies.
    if (override > 0) return override;
  }
  return bagSeconds(kPhoneRepairIntervalBagKey, kDefaultPhoneRepairInterval);
}

double PhoneRepairScheduler::maxInterval() {
  return bagSeconds(kPhoneRepairMaxIntervalBagKey, kDefaultPhoneRepairMaxInterval);
}

double PhoneRepairScheduler::intervalForCount(int64_t count) {
  const double max = maxInterval();
  // With the defaults, counts 0, 1 and 2 give 86400, 172800 and 345600 seconds; count 3 reaches
  // the maximum of 691200, and higher counts stay there.
  const PhoneRepairInterval step = phoneRepairIntervalForCount(interval(), max, count);
  QLLog(kPhoneRepairLog, "Current repair interval: %f multiplier: %ld index: %ld max: %f", step.interval,
        step.multiplier, count, max);
  return step.interval;
}

bool PhoneRepairScheduler::shouldNotSetUp() { return !deviceSupportsPhoneRepair(); }

std::optional<double> PhoneRepairScheduler::lastRepairDateFromPrefs() { return storedDate(kLastRepairIntervalKey); }

std::optional<int64_t> PhoneRepairScheduler::totalRepairCountFromPrefs() {
  std::optional<Value> value = QLGetAppValueForKey(kTotalRepairCountKey);
  if (!value) return std::nullopt;
  return value->as<int64_t>();
}

void PhoneRepairScheduler::resetCounter() {
  QLLog(kPhoneRepairLog, "Resetting phone number repair counter");
  QLRemoveAppValueForKey(kTotalRepairCountKey);
}

void PhoneRepairScheduler::setUp() {
  if (shouldNotSetUp()) {
    std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
    QLLog(kPhoneRepairLog, "Not setting up repair (registrationSupported: %@) (supportsSMSIdentification: %@)",
          device && device->registrationSupported(), device && device->supportsSMSIdentification());
    return;
  }
  stopTimer();
  const double now = platform::Clock::now();

  double next = 0;
  if (std::optional<double> last = lastRepairDateFromPrefs()) {
    QLLog(kPhoneRepairLog, "Loaded last repair date %@", asDate(*last));
    // The firing that stored the count c + 1 armed for the interval of c: the same date again.
    std::optional<int64_t> count = totalRepairCountFromPrefs();
    // Example: a stored count of 3 was written by a firing that read 2 and armed for 345600
    // seconds with the defaults, so index 2 gives that date again. A count of 1, or none, gives
    // index 0.
    const int64_t index = count && *count > 1 ? *count - 1 : 0;
    // Remembered so that bagReloaded() can tell whether the base interval has changed since.
    lastBagInterval_ = interval();
    next = *last + intervalForCount(index);
    if (next < now) {
      QLLog(kPhoneRepairLog, "We've missed the next repair date %@, repairing now...", asDate(next));
      // However many intervals were missed, the pass runs once. timerHit() stores a new date and
      // arms the timer itself, so returning here keeps the stale date from replacing it.
      timerHit();
      return;
    }
  } else if (std::optional<double> initial = storedDate(kInitialRepairIntervalKey)) {
    // An initial date already past needs no branch of its own, since armForDate() turns it into a
    // delay of 0.
    next = *initial;
    QLLog(kPhoneRepairLog, "Loaded initial repair date %@", asDate(next));
  } else {
    const double offset = HVXDebuggingShouldForcePhoneRepairTimer()
                              ? HVXDebuggingPhoneRepairTimerOverride()
                              : static_cast<double>(platform::Random::below(kInitialPhoneRepairSpread));
    next = now + offset;
    QLLog(kPhoneRepairLog, "Generated inital repair date %@", asDate(next));
    // Stored so that a restart before the first firing aims at the same date instead of drawing
    // another; timerHit() removes it.
    QLSetAppValueForKey(kInitialRepairIntervalKey, Value(next));
  }
  QLLog(kPhoneRepairLog, "Next repair date %@", asDate(next));
  armForDate(next);
}

void PhoneRepairScheduler::armForDate(double date) {
  if (timer_) timer_->invalidate();
  fireDate_ = date;
  // The scheduler owns the timer and the timer holds this callback, so a strong capture would form
  // a cycle and the destructor would not run.
  std::weak_ptr<PhoneRepairScheduler> weak = weak_from_this();
  // The timer takes a delay, not a date. The date is kept in fireDate_ so that systemDidWake() can
  // work out the delay afresh.
  timer_ = platform::Timer::start(platform::Queue::main(), std::max(0.0, date - platform::Clock::now()), 0, [weak] {
    if (auto strong = weak.lock()) strong->timerHit();
  });
}

void PhoneRepairScheduler::timerHit() {
  QLLog(kPhoneRepairLog, "Phone repair timer hit");
  stopTimer();

  // Must come before the count is read below. After a pass that scheduled a repair, a count of 2
  // becomes 3 and the next interval is 4 times the base; after one that scheduled none, the count
  // restarts at 0, 1 is stored and the next interval is the base.
  if (!repairPass_ || !repairPass_()) resetCounter();

  // Read after the pass, so the time the pass itself takes does not shorten the next interval.
  const double now = platform::Clock::now();
  const int64_t count = totalRepairCountFromPrefs().value_or(0);
  // A stored count at the top of the range stays there instead of wrapping round.
  const int64_t nextCount = count < std::numeric_limits<int64_t>::max() ? count + 1 : count;
  QLRemoveAppValueForKey(kInitialRepairIntervalKey);
  QLSetAppValueForKey(kLastRepairIntervalKey, Value(now));
  QLSetAppIntForKey(kTotalRepairCountKey, nextCount);

  // Uses the count from before the increment; setUp() relies on this when it subtracts 1.
  const double next = now + intervalForCount(count);
  QLLog(kPhoneRepairLog, "Next repair date %@", asDate(next));
  armForDate(next);
}

void PhoneRepairScheduler::bagReloaded() {
  QLLog(kPhoneRepairLog, "Bag reloaded, setting up new phone number repair timer");
  // Whole seconds compared as doubles: no conversion of an out-of-range value to an integer.
  const double loaded = std::floor(lastBagInterval_);
  // lastBagInterval_ starts at 0, so nothing happens until setUp() has recorded a base interval.
  // Fractions are ignored: 86400.2 and 86400.9 count as the same.
  if (loaded > 0 && loaded != std::floor(interval())) {
    QLLog(kPhoneRepairLog, "Repair intervals differ, setting up new repair timer");
    setUp();
  }
}

void PhoneRepairScheduler::systemDidWake() {
  if (!timer_ || !timer_->isScheduled()) return;
  // A date that passed during the sleep gives a delay of 0 rather than a negative one.
  timer_->setFireTimeInterval(std::max(0.0, fireDate_ - platform::Clock::now()));
}

std::optional<double> PhoneRepairScheduler::fireDate() const {
  // fireDate_ keeps its old value after stopTimer(), so the timer has to be asked first.
  if (!timer_ || !timer_->isScheduled()) return std::nullopt;
  return fireDate_;
}

}  // namespace hvx::accounts
