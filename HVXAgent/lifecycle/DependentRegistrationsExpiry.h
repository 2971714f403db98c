#pragma once

#include <optional>

#include "platform/value/Date.h"
#include "platform/value/Value.h"

namespace hvx::lifecycle {

// When a stored list of the user's other devices must be asked for again, given the answer's
// "expiry-epoch-milli-sec" (a number of milliseconds since 1970; none when absent or not a
// number) and the current time (seconds since 2001). The device heartbeat schedules from this
// date, so it must lie ahead and not too far: a missing, non-finite, non-positive or already
// past expiry is `now` + kFallbackExpirySeconds, one beyond `now` + kLongestExpirySeconds is
// clamped to that.
inline constexpr double kFallbackExpirySeconds = 3600;
inline constexpr double kLongestExpirySeconds = 30 * 24 * 3600;

// The answer's value as seconds since 1970 (the milliseconds divided by 1000.0): 0 when the
// value is missing or not a number.
double dependentRegistrationsExpirySeconds(const hvx::Value* expiryMilliseconds);

hvx::Date dependentRegistrationsExpiry(double secondsSince1970, double now);

}  // namespace hvx::lifecycle
