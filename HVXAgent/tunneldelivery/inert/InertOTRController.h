#pragma once

#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "HVXAgent/tunneldelivery/api/HVXOTRController.h"

namespace hvx::tunneldelivery {

// Stands in for the OTR session controller: no records, sessions or callbacks and no paired
// identity, so OTR protection fails (101 and 100) and the paired device's identity is missing.
// Each call logs "not yet available" once; a start's error handler is not called (no token's
// class is unavailable: there is no negotiation at all).
class InertOTRController final : public ::HVXOTRController {
 public:
  void resumeSessionNegotiation() override { notYet("resumeSessionNegotiation"); }
  void suspendSessionNegotiationAskedByPairedDevice(const std::string&, bool) override {
    notYet("suspendSessionNegotiationAskedByPairedDevice");
  }
  void startOTRNegotiationWithDeviceIfNeededTokenResetErrorHandler(const std::string&, const std::string&, bool,
                                                                   std::function<void(int32_t)>) override {
    notYet("startOTRNegotiationWithDeviceIfNeededTokenResetErrorHandler");
  }
  void setOTRTestBlockFromCompletionBlockToken(
      std::function<void(const std::string&, const std::optional<HVXError>&, double)>, const std::string&) override {
    notYet("setOTRTestBlockFromCompletionBlockToken");
  }
  void processNegotiationDataDeviceUniqueIDTokenNegotiationCount(const std::vector<uint8_t>&, const std::string&,
                                                                 const std::optional<std::string>&,
                                                                 uint32_t) override {
    notYet("processNegotiationDataDeviceUniqueIDTokenNegotiationCount");
  }
  void removeAllCachedSessionsFromMainQueue() override { notYet("removeAllCachedSessionsFromMainQueue"); }
  void resetAllSessions() override { notYet("resetAllSessions"); }
  void setupNewSessionInfoWithToken(const std::string&) override { notYet("setupNewSessionInfoWithToken"); }
  void setSessionReady(const std::string&) override { notYet("setSessionReady"); }
  double sessionStartTimeWithToken(const std::string&) override { return 0; }
  void setSessionNegotiationStart(const std::string&) override { notYet("setSessionNegotiationStart"); }
  void setSessionNegotiationComplete(const std::string&) override { notYet("setSessionNegotiationComplete"); }
  bool isSessionNegotiating(const std::string&) override { return false; }
  bool isSessionReady(const std::string&) override { return false; }
  uint32_t sessionNegotiationCount(const std::string&) override { return 0; }
  void addOTRSessionBlockSessionBlockKey(int32_t, HVXOTRSessionBlock, const HVXOTRSessionBlockKey&) override {
    notYet("addOTRSessionBlockSessionBlockKey");
  }
  void performOTRSessionBlockToken(int32_t, const std::string&) override { notYet("performOTRSessionBlockToken"); }
  std::shared_ptr<HVXOTRSession> copySessionForToken(const std::string&) override {
    notYet("copySessionForToken");
    return nullptr;
  }
  void serializeSessionToken(const std::shared_ptr<CRNOTRSession>&, const std::string&) override {
    notYet("serializeSessionToken");
  }
  bool hasMessagableOTRSessionForToken(const std::string&) override { return false; }
  std::shared_ptr<CRNPublicIdentity> copyPairedDevicePublicIdentityWithDataProtectionClass(uint32_t) override {
    notYet("copyPairedDevicePublicIdentityWithDataProtectionClass");
    return nullptr;
  }

 private:
  static void notYet(std::string_view operation) { logNotYetAvailable("HVXOTRController", operation); }
};

}  // namespace hvx::tunneldelivery
