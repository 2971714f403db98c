/*
 * Turns each submitted record into text on the caller's thread and logs it, keeping no reference
 * to the record.
 */
#include "platform/metrics/LoggingRQMExchange.h"

#include "platform/log/QLLog.h"

namespace platform {

void LoggingRQMExchange::submitMetric(const HVXRQMMetricContainer& metric) {
  static constexpr hvx::LogHandle kExchangeLog = OSLogHandleForHVXCategory("HVXRQMExchange");
  QLLog(kExchangeLog, "RQM metric %@", metric.description());
}

}  // namespace platform
