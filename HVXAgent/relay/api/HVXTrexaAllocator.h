#pragma once

#include <functional>
#include <optional>

#include "platform/error/HVXError.h"
#include "platform/instances/SharedInstance.h"
#include "platform/value/ValueDictionary.h"

// The relay allocator: allocates relay links for sessions and tunnels. Created on first use
// during the daemon's deferred start-up.
class HVXTrexaAllocator : public hvx::SharedInstance<HVXTrexaAllocator> {
 public:
  virtual ~HVXTrexaAllocator() = default;

  // Posts to the main queue the switching on or off of the allocator's own push-handler
  // registration and returns at once. Any thread.
  virtual void enablePushHandler(bool enable) = 0;

  // Called once: with an error when no allocation could be requested.
  using ConnectReadyHandler = std::function<void(const std::optional<HVXError>& error)>;
  // Requests a relay allocation for the default paired device; its session info reaches the link
  // manager later as connectGlobalLinkForDefaultPairedDevice. Main queue.
  virtual void setupNewAllocationToDefaultPairedDeviceConnectReadyHandler(const hvx::ValueDictionary& options,
                                                                          ConnectReadyHandler handler) = 0;
};
