#pragma once

#include "HVXAgent/accounts/api/HVXCurrentDevice.h"
#include "HVXAgent/neighbours/NotYetAvailable.h"

namespace hvx::accounts {

// Stands in for the current-device object: no identifier yet.
class InertCurrentDevice final : public ::HVXCurrentDevice {
 public:
  std::optional<std::string> deviceIdentifier() override {
    logNotYetAvailable("HVXCurrentDevice", "deviceIdentifier");
    return std::nullopt;
  }
};

}  // namespace hvx::accounts
