#pragma once

#include "platform/instances/SharedInstance.h"

// The daemon's one OTR session controller as the rest of the daemon sees it; created on first
// use.
class HVXOTRController : public hvx::SharedInstance<HVXOTRController> {
 public:
  virtual ~HVXOTRController() = default;

  // Restarts negotiation with the default paired device for every suspended session that is
  // neither negotiating nor ready; no result. Any queue (the controller takes its own mutex).
  virtual void resumeSessionNegotiation() = 0;
};
