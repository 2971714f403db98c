/*
 * Registers a factory that builds an InertTrexaAllocator and hands it out under the general
 * allocator type.
 */
#include "HVXAgent/relay/inert/InstallInertRelayFactories.h"

#include <memory>

#include "HVXAgent/relay/inert/InertTrexaAllocator.h"

namespace hvx::relay {

void installInertFactories() {
  Instances::setFactory<::HVXTrexaAllocator>([] { return std::make_shared<InertTrexaAllocator>(); });
}

}  // namespace hvx::relay
