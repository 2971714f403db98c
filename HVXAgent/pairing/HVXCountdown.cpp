/*
 * Answers from a stored start time and the monotonic clock whether an interval is still running.
 */
#include "HVXAgent/pairing/HVXCountdown.h"

#include <limits>

#include "platform/runtime/Clock.h"

namespace hvx::pairing {

bool HVXCountdown::startCountingDown() {
  std::lock_guard<std::mutex> lock(startDateMutex_);
  // Uses the unlocked test because isCountingDown() would lock the same non-recursive mutex again.
  if (_criticalIsCountingDown()) return false;
  startDate_ = platform::Clock::monotonicNow();
  return true;
}

bool HVXCountdown::isCountingDown() const {
  std::lock_guard<std::mutex> lock(startDateMutex_);
  return _criticalIsCountingDown();
}

bool HVXCountdown::_criticalIsCountingDown() const {
  if (!startDate_) return false;
  const double elapsed = platform::Clock::monotonicNow() - *startDate_;
  // With an interval of 10 started at 100, time 109 leaves 1 and counts; time 110 leaves 0 and
  // does not. An interval of zero or less never counts down.
  return timeInterval_ - elapsed > std::numeric_limits<double>::epsilon();
}

}  // namespace hvx::pairing
