#pragma once

#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "HVXAgent/tunneldelivery/api/HVXOTRKeyStorage.h"

namespace hvx::tunneldelivery {

// Stands in for the OTR session-key store: there are no stored keys to remove.
class InertOTRKeyStorage final : public ::HVXOTRKeyStorage {
 public:
  void removeSessionKeyForToken(const std::string&) override {
    logNotYetAvailable("HVXOTRKeyStorage", "removeSessionKeyForToken");
  }
};

}  // namespace hvx::tunneldelivery
