/*
 * Registers a factory that builds the shared ::HVXTrexaAllocator through create(), so whoever asks
 * for the instance gets that object.
 */
#include "HVXAgent/relay/allocator/InstallRelayAllocator.h"

#include "HVXAgent/relay/allocator/HVXTrexaAllocator.h"
#include "platform/instances/Instances.h"

namespace hvx::relay {

void installRelayAllocatorFactory() {
  Instances::setFactory<::HVXTrexaAllocator>(
      []() -> std::shared_ptr<::HVXTrexaAllocator> { return HVXTrexaAllocator::create(); });
}

}  // namespace hvx::relay
