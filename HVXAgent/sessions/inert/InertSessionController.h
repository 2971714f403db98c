/*
 * Answers the session controller's calls by logging that they are not yet available, keeping no
 * state between them. A lookup gives null for any ID, an invitation ends at its log line with no
 * session made, and a client cleanup has nothing to remove.
 */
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
  std::shared_ptr<HVXDSession> sessionWithUniqueID(const std::string&) const override {
    logNotYetAvailable("HVXDSessionController", "sessionWithUniqueID");
    return nullptr;
  }
  void processIncomingInvitationWithPayloadTopicFromTokenFromIDToIDMessageContext(
      const Payload&, const std::string&, const Token&, const ID&, const ID&,
      const std::shared_ptr<QLMessageContext>&) override {
    logNotYetAvailable("HVXDSessionController", "processIncomingInvitationWithPayload");
  }
};

}  // namespace hvx::sessions
