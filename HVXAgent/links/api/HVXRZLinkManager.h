#pragma once

#include "platform/instances/SharedInstance.h"

// The wireless-proximity link manager: scans and advertises on behalf of clients. Main queue.
class HVXRZLinkManager : public hvx::SharedInstance<HVXRZLinkManager> {
 public:
  virtual ~HVXRZLinkManager() = default;

  // A client holding the proximity entitlement left: stops every scan and advertisement run for
  // clients, logging what it scanned for and advertised.
  virtual void clientInstancesRemoved() = 0;
};
