#pragma once

#include "HVXAgent/links/api/HVXLinkRelayAllocator.h"

namespace hvx::entry {

// The link manager's relay allocations in halvixd: the relay allocator of the moment; none
// asked while there is none.
class LinkRelayAllocatorAdapter final : public HVXLinkRelayAllocator {
 public:
  void setupNewAllocationToDefaultPairedDevice() override;
};

}  // namespace hvx::entry
