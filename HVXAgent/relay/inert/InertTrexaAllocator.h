#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "HVXAgent/relay/api/HVXTrexaAllocator.h"

namespace hvx::relay {

inline constexpr const char* kInertTrexaAllocatorErrorDomain = "TrexaAllocator";
inline constexpr int64_t kInertTrexaAllocatorUnavailableCode = 1;

// Stands in for the relay allocator: allocates nothing and registers for no pushes.
class InertTrexaAllocator final : public ::HVXTrexaAllocator {
 public:
  void enablePushHandler(bool) override { logNotYetAvailable("HVXTrexaAllocator", "enablePushHandler"); }
  // Allocates nothing: the handler, when given, hears so at once.
  void setupNewAllocationToDefaultPairedDeviceConnectReadyHandler(const std::optional<hvx::ValueDictionary>&,
                                                                  ConnectReadyHandler handler) override {
    logNotYetAvailable("HVXTrexaAllocator", "setupNewAllocationToDefaultPairedDevice");
    if (!handler) return;
    hvx::ValueDictionary userInfo;
    userInfo.set(kHVXErrorDescriptionKey, hvx::Value(std::string("relay allocation is not available")));
    handler(HVXError(kInertTrexaAllocatorErrorDomain, kInertTrexaAllocatorUnavailableCode, std::move(userInfo)));
  }
};

}  // namespace hvx::relay
