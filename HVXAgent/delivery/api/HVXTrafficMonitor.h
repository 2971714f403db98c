#pragma once

#include "platform/instances/SharedInstance.h"

// The traffic monitor: counts the daemon's traffic per service. Any queue.
class HVXTrafficMonitor : public hvx::SharedInstance<HVXTrafficMonitor> {
 public:
  virtual ~HVXTrafficMonitor() = default;

  // Writes the traffic counters per service to the log.
  virtual void logState() = 0;
};
