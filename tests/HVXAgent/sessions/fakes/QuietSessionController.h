// A session controller without sessions: no session is made or known, no invitation session is
// stored, there is no message delivery, and the incoming commands are dropped. Tests, fuzz
// targets and benchmarks derive from it and override only what their case looks at.
#pragma once

#include <memory>
#include <string>

#include "HVXAgent/sessions/api/HVXDSessionController.h"

namespace hvx::sessions::testing {

class QuietSessionController : public ::HVXDSessionController {
 public:
  void cleanupSessionsForClient(const std::string&) override {}
  std::shared_ptr<::HVXDSession> setupNewOutgoingSessionWithOptions(const hvx::ValueDictionary&) override {
    return nullptr;
  }
  void cleanupSession(const std::string&) override {}
  void updateCriticalReliabilityState() override {}
  std::shared_ptr<PXMessageDelivery> messageDelivery() const override { return nullptr; }
  std::shared_ptr<::HVXDSession> sessionWithUniqueID(const std::string&) const override { return nullptr; }
  bool setInvitationSessionForConferenceID(const std::string&, std::shared_ptr<void>) override { return false; }
  std::shared_ptr<void> invitationSessionWithConferenceID(const std::string&) const override { return nullptr; }
  void removeInvitationSessionForConferenceID(const std::string&) override {}
  void processIncomingInvitationWithPayloadTopicFromTokenFromIDToIDMessageContext(
      const Payload&, const std::string&, const Token&, const ID&, const ID&,
      const std::shared_ptr<QLMessageContext>&) override {}
  void processIncomingSessionAcceptMessageFromTokenFromID(const Payload&, const Token&, const ID&) override {}
  void processIncomingSessionDeclineMessageFromTokenFromID(const Payload&, const Token&, const ID&) override {}
  void processIncomingSessionCancelMessageFromTokenFromID(const Payload&, const Token&, const ID&) override {}
  void processIncomingSessionMessageFromTokenFromID(const Payload&, const Token&, const ID&) override {}
  void processIncomingSessionEndMessageFromTokenFromID(const Payload&, const Token&, const ID&) override {}
  void processIncomingSessionReinitiateMessageFromTokenFromID(const Payload&, const Token&, const ID&) override {}
};

}  // namespace hvx::sessions::testing
