#pragma once

#include "platform/instances/SharedInstance.h"

// The relay allocator: allocates relay links for sessions and tunnels. Created on first use
// during the daemon's deferred start-up.
class HVXTrexaAllocator : public hvx::SharedInstance<HVXTrexaAllocator> {
 public:
  virtual ~HVXTrexaAllocator() = default;

  // Posts to the main queue the switching on or off of the allocator's own push-handler
  // registration and returns at once. Any thread.
  virtual void enablePushHandler(bool enable) = 0;
};
