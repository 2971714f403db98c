#pragma once

#include "platform/instances/SharedInstance.h"

// Where the link manager asks for a relay allocation to the default paired device when it
// brings up that device's global link. The relay allocator sits above the links, so halvixd
// installs one that forwards to it; without one nothing is asked. Main queue.
class HVXLinkRelayAllocator : public hvx::SharedInstance<HVXLinkRelayAllocator> {
 public:
  virtual ~HVXLinkRelayAllocator() = default;
  // A new allocation to the default paired device, with no options; its answer comes back as
  // connectGlobalLinkForDefaultPairedDevice.
  virtual void setupNewAllocationToDefaultPairedDevice() = 0;
};
