#include "platform/metrics/RecordingRQMExchange.h"

namespace platform {

void RecordingRQMExchange::submitMetric(const HVXRQMMetricContainer& metric) {
  std::lock_guard lock(mutex_);
  submitted_.push_back(metric);
}

std::vector<HVXRQMMetricContainer> RecordingRQMExchange::submitted() const {
  std::lock_guard lock(mutex_);
  return submitted_;
}

// Drops the metrics only; the subscription, the counts and the link changes remain.
void RecordingRQMExchange::clear() {
  std::lock_guard lock(mutex_);
  submitted_.clear();
}

}  // namespace platform
