#pragma once

#include "HVXAgent/globallink/api/HVXGlobalLinkAllocations.h"

namespace hvx::entry {

// A global link's further relay allocations in halvixd: asked of the relay allocator.
class GlobalLinkAllocationsAdapter final : public HVXGlobalLinkAllocations {
 public:
  std::optional<std::string> getAdditionalAllocationForAddressSelfAddressRelaySessionID(
      const std::string& sessionID, uint32_t selfAddress, const std::optional<std::string>& relaySessionID) override;
};

}  // namespace hvx::entry
