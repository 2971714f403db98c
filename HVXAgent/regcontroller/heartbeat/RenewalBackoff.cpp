/*
 * Keeps a growing wait per record GUID, in which a failed attempt lengthens the wait, a query
 * reports what is left of it and forgetting the record starts the series over.
 */
#include "HVXAgent/regcontroller/heartbeat/RenewalBackoff.h"

#include <algorithm>
#include <cmath>

namespace hvx::regcontroller {

double RenewalBackoff::noteFailedAttempt(const std::string& guid, double now, double maxDelay) {
  // The cap is never under 60 seconds, and a non-finite limit gives 60. With a limit of 580,
  // failures in a row wait 60, 120, 240, 480 and then 580 seconds.
  const double cap = std::isfinite(maxDelay) ? std::max(maxDelay, kFirstDelay) : kFirstDelay;
  auto found = waits_.find(guid);
  const double delay = found == waits_.end() ? kFirstDelay : std::min(found->second.delay * 2, cap);
  waits_[guid] = Wait{std::min(delay, cap), now + std::min(delay, cap)};
  return std::min(delay, cap);
}

std::optional<double> RenewalBackoff::remainingWait(const std::string& guid, double now) const {
  auto found = waits_.find(guid);
  // A wait ending within the second is over: the timer armed for its end may run a little early.
  if (found == waits_.end() || found->second.until - now < kEndTolerance) return std::nullopt;
  return found->second.until - now;
}

std::optional<double> RenewalBackoff::currentDelay(const std::string& guid) const {
  auto found = waits_.find(guid);
  if (found == waits_.end()) return std::nullopt;
  return found->second.delay;
}

void RenewalBackoff::forget(const std::string& guid) { waits_.erase(guid); }

}  // namespace hvx::regcontroller
