#pragma once

#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "HVXAgent/relay/api/HVXTrexaAllocator.h"

namespace hvx::relay {

// Stands in for the relay allocator: allocates nothing and registers for no pushes.
class InertTrexaAllocator final : public ::HVXTrexaAllocator {
 public:
  void enablePushHandler(bool) override { logNotYetAvailable("HVXTrexaAllocator", "enablePushHandler"); }
};

}  // namespace hvx::relay
