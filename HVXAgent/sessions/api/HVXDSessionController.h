#pragma once

#include <string>

#include "platform/instances/SharedInstance.h"

// The real-time session controller. Created on first use during the daemon's deferred
// start-up. Main queue.
class HVXDSessionController : public hvx::SharedInstance<HVXDSessionController> {
 public:
  virtual ~HVXDSessionController() = default;

  // Ends and forgets every session of the client (IDs compared ignoring case); an empty ID does
  // nothing.
  virtual void cleanupSessionsForClient(const std::string& listenerID) = 0;
};
