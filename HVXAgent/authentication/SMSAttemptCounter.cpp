/*
 * Holds the SMS count and its start in memory; increment and clear write both through to the
 * preferences. load has to run first: the members begin as 0 with no start, so an increment before
 * it would overwrite a stored 5 with 1. coolDownPassed only answers whether the wait is over; the
 * caller then decides to call clear.
 */
#include "HVXAgent/authentication/SMSAttemptCounter.h"

#include <cmath>
#include <limits>

#include "HVXAgent/authentication/AuthenticationLog.h"
#include "platform/log/QLLog.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/runtime/Clock.h"

namespace hvx::authentication {

namespace {
constexpr uint32_t kCountLimitReached = std::numeric_limits<uint32_t>::max();
}  // namespace

void SMSAttemptCounter::load() {
  count_ = 0;
  start_.reset();
  if (std::optional<hvx::Value> stored = QLGetCachedDomainValueForKey(kDomain, kCountKey)) {
    std::optional<uint32_t> count =
        stored->kind() == hvx::Value::Kind::Integer ? stored->as<uint32_t>() : std::nullopt;
    if (count) {
      count_ = *count;
    } else {
      QLWarn(kAuthenticationLog, "Stored %@ is not a count of SMS (%@): treating the limit as reached",
             std::string(kCountKey), stored->description());
      // Held in memory only; the stored value stays as it is until increment or clear writes over
      // it.
      count_ = kCountLimitReached;
    }
  }
  if (std::optional<hvx::Value> stored = QLGetCachedDomainValueForKey(kDomain, kStartKey)) {
    std::optional<double> date = stored->doubleValue();
    if (!date) date = stored->dateValue() ? std::optional<double>(stored->dateValue()->secondsSince2001) : std::nullopt;
    // A NaN start would fail both comparisons in coolDownPassed, so the wait would never end.
    if (date && std::isfinite(*date)) start_ = *date;
  }
  if (count_ > 0 && !start_) {
    start_ = platform::Clock::now();
    writeStart();
  }
}

void SMSAttemptCounter::increment() {
  if (count_ == 0 || !start_) {
    start_ = platform::Clock::now();
    writeStart();
  }
  // Wrapping round to 0 would make a full count look like a fresh one.
  if (count_ < kCountLimitReached) ++count_;
  QLSetDomainIntForKey(kDomain, kCountKey, static_cast<int64_t>(count_));
}

void SMSAttemptCounter::clear() {
  count_ = 0;
  start_.reset();
  QLSetDomainIntForKey(kDomain, kCountKey, 0);
  QLRemoveDomainValueForKey(kDomain, kStartKey);
}

bool SMSAttemptCounter::coolDownPassed() {
  if (!start_) return true;
  const double now = platform::Clock::now();
  if (*start_ > now) {
    start_ = now;
    writeStart();
  }
  // The boundary counts as passed: a start of 1000 gives false at 87399 and true at 87400.
  return now - *start_ >= kCoolDownSeconds;
}

void SMSAttemptCounter::writeStart() {
  if (start_) QLSetDomainValueForKey(kDomain, kStartKey, hvx::Value(*start_));
}

}  // namespace hvx::authentication
