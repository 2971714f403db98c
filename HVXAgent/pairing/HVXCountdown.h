#pragma once

#include <mutex>
#include <optional>

namespace hvx::pairing {

// A countdown without a timer: a question asked of the monotonic clock (platform::Clock), so
// that setting the calendar neither stretches nor cuts it. It counts down from a start until
// less than the double epsilon (2^-52 s) of the interval is left, and can be started again as
// soon as it no longer counts down. Any thread; starting and testing are one step under a mutex.
class HVXCountdown {
 public:
  explicit HVXCountdown(double timeInterval) : timeInterval_(timeInterval) {}

  // True when it started now; false, changing nothing, while it still counts down.
  bool startCountingDown();
  bool isCountingDown() const;

  double timeInterval() const { return timeInterval_; }

 private:
  // With startDateMutex_ held.
  bool _criticalIsCountingDown() const;

  std::optional<double> startDate_;  // monotonic seconds of the last start
  mutable std::mutex startDateMutex_;
  const double timeInterval_;
};

}  // namespace hvx::pairing
