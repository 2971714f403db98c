// An OTR session controller without records, sessions or callbacks: no session is negotiating,
// ready or messagable, nothing is handed out, every change does nothing. Tests and benchmarks of
// what sits above it derive from it and override only what their case looks at.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/tunneldelivery/api/HVXOTRController.h"

namespace hvx::tunneldelivery::testing {

class QuietOTRController : public ::HVXOTRController {
 public:
  void resumeSessionNegotiation() override {}
  void suspendSessionNegotiationAskedByPairedDevice(const std::string&, bool) override {}
  void startOTRNegotiationWithDeviceIfNeededTokenResetErrorHandler(const std::string&, const std::string&, bool,
                                                                   std::function<void(int32_t)>) override {}
  void setOTRTestBlockFromCompletionBlockToken(
      std::function<void(const std::string&, const std::optional<HVXError>&, double)>, const std::string&) override {}
  void processNegotiationDataDeviceUniqueIDTokenNegotiationCount(const std::vector<uint8_t>&, const std::string&,
                                                                 const std::optional<std::string>&,
                                                                 uint32_t) override {}
  void removeAllCachedSessionsFromMainQueue() override {}
  void resetAllSessions() override {}
  void setupNewSessionInfoWithToken(const std::string&) override {}
  void setSessionReady(const std::string&) override {}
  double sessionStartTimeWithToken(const std::string&) override { return 0; }
  void setSessionNegotiationStart(const std::string&) override {}
  void setSessionNegotiationComplete(const std::string&) override {}
  bool isSessionNegotiating(const std::string&) override { return false; }
  bool isSessionReady(const std::string&) override { return false; }
  uint32_t sessionNegotiationCount(const std::string&) override { return 0; }
  void addOTRSessionBlockSessionBlockKey(int32_t, HVXOTRSessionBlock, const HVXOTRSessionBlockKey&) override {}
  void performOTRSessionBlockToken(int32_t, const std::string&) override {}
  std::shared_ptr<HVXOTRSession> copySessionForToken(const std::string&) override { return nullptr; }
  void serializeSessionToken(const std::shared_ptr<CRNOTRSession>&, const std::string&) override {}
  bool hasMessagableOTRSessionForToken(const std::string&) override { return false; }
  std::shared_ptr<CRNPublicIdentity> copyPairedDevicePublicIdentityWithDataProtectionClass(uint32_t) override {
    return nullptr;
  }
};

}  // namespace hvx::tunneldelivery::testing
