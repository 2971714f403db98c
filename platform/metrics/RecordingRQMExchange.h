#pragma once

#include <mutex>
#include <vector>

#include "platform/metrics/HVXRQMExchange.h"

namespace platform {

// The radio-manager exchange for tests: keeps every record in the order handed over. Any thread.
class RecordingRQMExchange : public HVXRQMExchange {
 public:
  void submitMetric(const HVXRQMMetricContainer& metric) override;

  std::vector<HVXRQMMetricContainer> submitted() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<HVXRQMMetricContainer> submitted_;
};

}  // namespace platform
