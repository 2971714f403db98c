#pragma once

#include "HVXAgent/delivery/api/HVXTrafficMonitor.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"

namespace hvx::delivery {

// Stands in for the traffic monitor: counts nothing.
class InertTrafficMonitor final : public ::HVXTrafficMonitor {
 public:
  void logState() override { logNotYetAvailable("HVXTrafficMonitor", "logState"); }
};

}  // namespace hvx::delivery
