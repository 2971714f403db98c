#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/delivery/PXMessageDelivery.h"

// The delivery that carries a directory request either over plain HTTP or, wrapped as a
// web-tunnel request, over the push connection, deciding per request and falling back to HTTP
// on any failure of the tunnel (docs/formats.md, "Dual-mode delivery"). The peer lookup sends
// its ID queries through one. sendMessage, invalidate, queuedMessages and the settings
// userAgent, protocolVersion and maxConcurrentMessages (each handed to the inner deliveries
// before the next send) are what callers use. Main queue.
class PXMessageDelivery_DualMode : public PXMessageDelivery {
 public:
  // Makes one delivery.
  using Factory = std::function<std::shared_ptr<PXMessageDelivery_DualMode>(int64_t preferedType)>;

  // A new delivery of the installed factory (`preferedType` is not read); null while none is
  // installed (halvixd installs one at start). Any thread.
  static std::shared_ptr<PXMessageDelivery_DualMode> initWithPreferedType(int64_t preferedType);
  // Installs the factory; null removes it. Any thread.
  static void setFactory(Factory factory);
};
