#pragma once

#include "platform/metrics/HVXRQMExchange.h"

namespace platform {

// The radio-manager exchange of a running daemon on Linux, which has no radio manager: each record
// becomes one log line (docs/formats.md, "Diagnostics metrics"). Any thread.
class LoggingRQMExchange : public HVXRQMExchange {
 public:
  void submitMetric(const HVXRQMMetricContainer& metric) override;
};

}  // namespace platform
