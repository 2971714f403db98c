#pragma once

#include <cstdint>
#include <memory>

#include "platform/metrics/QMTMetricContainer.h"

// A connection to the platform's metrics service, made for one component
// (platform::MetricsLibrary::connectionWithComponentIdAndBlockOnConfiguration). Implementations
// are safe to call from any thread; the daemon calls them from its one metrics queue.
class QMTServerConnection {
 public:
  virtual ~QMTServerConnection() = default;

  // A new, empty container for the metric identifier; null when the service takes no metric of
  // that identifier.
  virtual std::shared_ptr<QMTMetricContainer> newMetricContainerWithIdentifier(uint32_t metricId) = 0;

  // Hands the container (its identifier and record) to the service. True when the service took
  // it; false when it refused it or has no record to send. Never throws.
  virtual bool submitMetric(const std::shared_ptr<QMTMetricContainer>& container) = 0;
};
