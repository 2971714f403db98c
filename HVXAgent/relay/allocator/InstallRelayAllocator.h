#pragma once

#include <memory>

#include "HVXAgent/relay/api/HVXTrexaAllocationTarget.h"

namespace hvx::relay {

// Installs the relay allocator as the program's HVXTrexaAllocator, in place of the inert one;
// its allocations go to `target`.
void installRelayAllocatorFactory(std::shared_ptr<HVXTrexaAllocationTarget> target);

}  // namespace hvx::relay
