#pragma once

#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "HVXAgent/regcontroller/api/HVXVexloHeartbeatCenter.h"

namespace hvx::regcontroller {

// Stands in for the server registration heartbeat: keeps no records and arms no timer. Its
// interval is the one the real heartbeat uses when the server names none (30 days), so a
// register answer without an interval of its own still gets a sensible next date.
class InertVexloHeartbeatCenter final : public ::HVXVexloHeartbeatCenter {
 public:
  static constexpr double kDefaultRegistrationHBI = 2592000;

  void updateHeartbeat() override { logNotYetAvailable("HVXVexloHeartbeatCenter", "updateHeartbeat"); }
  void checkHeartbeat() override { logNotYetAvailable("HVXVexloHeartbeatCenter", "checkHeartbeat"); }
  double registrationHBI() override { return kDefaultRegistrationHBI; }
  void addRegistrationInfo(const Registration&) override {
    logNotYetAvailable("HVXVexloHeartbeatCenter", "addRegistrationInfo");
  }
  void removeRegistrationInfo(const Registration&) override {}
};

}  // namespace hvx::regcontroller
