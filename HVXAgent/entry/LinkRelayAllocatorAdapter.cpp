#include "HVXAgent/entry/LinkRelayAllocatorAdapter.h"

#include <memory>

#include "HVXAgent/relay/api/HVXTrexaAllocator.h"

namespace hvx::entry {

void LinkRelayAllocatorAdapter::setupNewAllocationToDefaultPairedDevice() {
  if (std::shared_ptr<HVXTrexaAllocator> allocator = HVXTrexaAllocator::sharedInstance()) {
    allocator->setupNewAllocationToDefaultPairedDeviceConnectReadyHandler({}, nullptr);
  }
}

}  // namespace hvx::entry
