#pragma once

#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "HVXAgent/tunneldelivery/api/HVXOTRController.h"

namespace hvx::tunneldelivery {

// Stands in for the OTR session controller: no sessions to resume or hand out and no paired
// identity, so OTR protection fails (101 and 100) and the paired device's identity is missing.
class InertOTRController final : public ::HVXOTRController {
 public:
  void resumeSessionNegotiation() override { logNotYetAvailable("HVXOTRController", "resumeSessionNegotiation"); }
  void suspendSessionNegotiationAskedByPairedDevice(const std::string&, bool) override {
    logNotYetAvailable("HVXOTRController", "suspendSessionNegotiationAskedByPairedDevice");
  }
  std::shared_ptr<HVXOTRSession> copySessionForToken(const std::string&) override {
    logNotYetAvailable("HVXOTRController", "copySessionForToken");
    return nullptr;
  }
  std::shared_ptr<CRNPublicIdentity> copyPairedDevicePublicIdentityWithDataProtectionClass(uint32_t) override {
    logNotYetAvailable("HVXOTRController", "copyPairedDevicePublicIdentityWithDataProtectionClass");
    return nullptr;
  }
};

}  // namespace hvx::tunneldelivery
