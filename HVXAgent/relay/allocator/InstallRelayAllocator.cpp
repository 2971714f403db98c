#include "HVXAgent/relay/allocator/InstallRelayAllocator.h"

#include <utility>

#include "HVXAgent/relay/allocator/HVXTrexaAllocator.h"
#include "platform/instances/Instances.h"

namespace hvx::relay {

void installRelayAllocatorFactory(std::shared_ptr<HVXTrexaAllocationTarget> target) {
  Instances::setFactory<::HVXTrexaAllocator>([target = std::move(target)]() -> std::shared_ptr<::HVXTrexaAllocator> {
    return HVXTrexaAllocator::create(target);
  });
}

}  // namespace hvx::relay
