/*
 * Turns an expiry in milliseconds since 1970 into a date on the 2001-based clock, kept ahead of
 * now and within 30 days.
 */
#include "HVXAgent/lifecycle/DependentRegistrationsExpiry.h"

#include <cmath>

#include "platform/runtime/Clock.h"

namespace hvx::lifecycle {

double dependentRegistrationsExpirySeconds(const hvx::Value* expiryMilliseconds) {
  if (!expiryMilliseconds) return 0;
  if (auto whole = expiryMilliseconds->int64Value()) return static_cast<double>(*whole) / 1000.0;
  // Reached by whole numbers above the signed 64-bit range.
  if (auto large = expiryMilliseconds->uint64Value()) return static_cast<double>(*large) / 1000.0;
  if (auto real = expiryMilliseconds->doubleValue()) return *real / 1000.0;
  return 0;
}

hvx::Date dependentRegistrationsExpiry(double secondsSince1970, double now) {
  const double expiry = secondsSince1970 - platform::Clock::kUnixTimeOfReferenceDate;
  // Written as a negated comparison so an expiry equal to now also falls back. With 40 days ahead,
  // the clamp below returns now + 2592000.
  if (!std::isfinite(secondsSince1970) || secondsSince1970 <= 0 || !(expiry > now)) {
    return hvx::Date{now + kFallbackExpirySeconds};
  }
  if (expiry > now + kLongestExpirySeconds) return hvx::Date{now + kLongestExpirySeconds};
  return hvx::Date{expiry};
}

}  // namespace hvx::lifecycle
