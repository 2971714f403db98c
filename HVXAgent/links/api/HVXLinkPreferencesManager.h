#pragma once

#include "platform/instances/SharedInstance.h"

// The link preferences of every service (packet and byte rates, intent). Any queue; guarded by
// its lock.
class HVXLinkPreferencesManager : public hvx::SharedInstance<HVXLinkPreferencesManager> {
 public:
  virtual ~HVXLinkPreferencesManager() = default;

  // Resets and stores the link preferences of every service that has any: the three rates
  // become 0 and "Intent" is removed. No result.
  virtual void resetPreferencesForAllServices() = 0;
};
