#pragma once

#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "HVXAgent/regcontroller/api/HVXDeviceHeartbeatCenter.h"

namespace hvx::regcontroller {

// Stands in for the device heartbeat: keeps no heartbeat.
class InertDeviceHeartbeatCenter final : public ::HVXDeviceHeartbeatCenter {
 public:
  void setup() override { logNotYetAvailable("HVXDeviceHeartbeatCenter", "setup"); }
};

}  // namespace hvx::regcontroller
