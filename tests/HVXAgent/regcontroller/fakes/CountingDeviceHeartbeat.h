#pragma once

#include <string>
#include <vector>

#include "HVXAgent/regcontroller/api/HVXDeviceHeartbeatCenter.h"

namespace hvx::testing {

// A device heartbeat that only counts how often it is told the accounts changed and keeps the
// users whose expiry it was told to forget.
class CountingDeviceHeartbeat final : public ::HVXDeviceHeartbeatCenter {
 public:
  void setup() override {}
  void accountsChanged() override { ++changes; }
  void resetExpiryForUser(const std::string& userID) override { resetUsers.push_back(userID); }
  int changes = 0;
  std::vector<std::string> resetUsers;
};

}  // namespace hvx::testing
