#pragma once

#include "HVXAgent/links/api/HVXRZLinkManager.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"

namespace hvx::links {

// Stands in for the proximity link manager: it scans and advertises nothing.
class InertRZLinkManager final : public ::HVXRZLinkManager {
 public:
  void clientInstancesRemoved() override { logNotYetAvailable("HVXRZLinkManager", "clientInstancesRemoved"); }
};

}  // namespace hvx::links
