#pragma once

#include <memory>

#include "platform/metrics/MetricsLibrary.h"

namespace platform {

// The metrics library of a running daemon on Linux, where no metrics service exists: it has every
// record class, gives a container for every identifier, and writes each submitted record as one
// log line (docs/formats.md, "Diagnostics metrics"). It is its own connection. Any thread.
class LoggingMetricsLibrary : public MetricsLibrary,
                              public QMTServerConnection,
                              public std::enable_shared_from_this<LoggingMetricsLibrary> {
 public:
  // ---- MetricsLibrary ----
  // This connection, whatever the component; never blocks.
  std::shared_ptr<QMTServerConnection> connectionWithComponentIdAndBlockOnConfiguration(
      uint32_t componentId, bool blockOnConfiguration) override;
  // A new record of any class name.
  std::shared_ptr<QMTMetric> newMetricOfClass(std::string_view className) override;

  // ---- QMTServerConnection ----
  std::shared_ptr<QMTMetricContainer> newMetricContainerWithIdentifier(uint32_t metricId) override;
  // Logs the record and answers true; false (and no line) for a container without a record.
  bool submitMetric(const std::shared_ptr<QMTMetricContainer>& container) override;
};

}  // namespace platform
