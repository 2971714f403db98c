#pragma once

#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "HVXAgent/sessions/api/HVXDSessionController.h"

namespace hvx::sessions {

// Stands in for the session controller: there are no sessions.
class InertSessionController final : public ::HVXDSessionController {
 public:
  void cleanupSessionsForClient(const std::string&) override {
    logNotYetAvailable("HVXDSessionController", "cleanupSessionsForClient");
  }
};

}  // namespace hvx::sessions
