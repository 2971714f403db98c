/*
 * Serves as both metrics library and connection: it creates records and containers on request, and
 * a container handed back with its record ends as one log line.
 */
#include "platform/metrics/LoggingMetricsLibrary.h"

#include "platform/log/QLLog.h"

namespace platform {

namespace {
constexpr hvx::LogHandle kSignalyxMetricsLog = OSLogHandleForHVXCategory("Signalyx");
}

std::shared_ptr<QMTServerConnection> LoggingMetricsLibrary::connectionWithComponentIdAndBlockOnConfiguration(
    uint32_t, bool) {
  // The object must already be owned by a shared_ptr, or shared_from_this throws
  // std::bad_weak_ptr.
  return shared_from_this();
}

std::shared_ptr<QMTMetric> LoggingMetricsLibrary::newMetricOfClass(std::string_view className) {
  return std::make_shared<QMTMetric>(std::string(className));
}

std::shared_ptr<QMTMetricContainer> LoggingMetricsLibrary::newMetricContainerWithIdentifier(uint32_t metricId) {
  return std::make_shared<QMTMetricContainer>(metricId);
}

bool LoggingMetricsLibrary::submitMetric(const std::shared_ptr<QMTMetricContainer>& container) {
  // The container is tested first, since the second test dereferences it.
  if (!container || !container->metric()) return false;
  QLLog(kSignalyxMetricsLog, "Metric 0x%x %@", container->metricId(), container->metric()->description());
  return true;
}

}  // namespace platform
