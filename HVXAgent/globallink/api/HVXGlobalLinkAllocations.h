#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/instances/SharedInstance.h"

// Where an inviting call's global link asks for a further relay allocation. The relay allocator
// stands beside the global link, so halvixd installs a source that asks it; without one no
// further allocation is requested. Main queue.
class HVXGlobalLinkAllocations : public hvx::SharedInstance<HVXGlobalLinkAllocations> {
 public:
  virtual ~HVXGlobalLinkAllocations() = default;
  // A further allocation cloned from the session's first request; `selfAddress` 0 is none.
  // Answers the new request's ID, or none.
  virtual std::optional<std::string> getAdditionalAllocationForAddressSelfAddressRelaySessionID(
      const std::string& sessionID, uint32_t selfAddress, const std::optional<std::string>& relaySessionID) = 0;
};
