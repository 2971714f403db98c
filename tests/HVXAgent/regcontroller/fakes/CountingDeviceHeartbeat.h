#pragma once

#include <string>

#include "HVXAgent/regcontroller/api/HVXDeviceHeartbeatCenter.h"

namespace hvx::testing {

// A device heartbeat that only counts how often it is told the accounts changed.
class CountingDeviceHeartbeat final : public ::HVXDeviceHeartbeatCenter {
 public:
  void setup() override {}
  void accountsChanged() override { ++changes; }
  void resetExpiryForUser(const std::string&) override {}
  int changes = 0;
};

}  // namespace hvx::testing
