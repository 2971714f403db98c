/*
 * Answers the whole session controller interface without holding any state, so calls may come in
 * any order and none affects a later one. Each override hands a fixed operation name to one
 * private static helper, which passes it to the shared "not yet available" log. Overrides that
 * return a pointer then answer null, so a caller must test the result before using it.
 */
#pragma once

#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "HVXAgent/sessions/api/HVXDSessionController.h"

namespace hvx::sessions {

// Stands in for the session controller: there are no sessions. Nothing is made, known or
// stored, there is no message delivery, and every incoming command is dropped; each call logs
// "not yet available" once.
class InertSessionController final : public ::HVXDSessionController {
 public:
  void cleanupSessionsForClient(const std::string&) override { notYet("cleanupSessionsForClient"); }
  // Null comes back whatever the options hold, so the caller gets no session and has no unique ID
  // to look up or clean up later.
  std::shared_ptr<::HVXDSession> setupNewOutgoingSessionWithOptions(const hvx::ValueDictionary&) override {
    notYet("setupNewOutgoingSessionWithOptions");
    return nullptr;
  }
  void cleanupSession(const std::string&) override { notYet("cleanupSession"); }
  void updateCriticalReliabilityState() override { notYet("updateCriticalReliabilityState"); }
  std::shared_ptr<PXMessageDelivery> messageDelivery() const override {
    notYet("messageDelivery");
    return nullptr;
  }
  std::shared_ptr<::HVXDSession> sessionWithUniqueID(const std::string&) const override {
    notYet("sessionWithUniqueID");
    return nullptr;
  }
  void processIncomingInvitationWithPayloadTopicFromTokenFromIDToIDMessageContext(
      const Payload&, const std::string&, const Token&, const ID&, const ID&,
      const std::shared_ptr<QLMessageContext>&) override {
    // The logged name is a shortened literal and not the full method name, so search the log for
    // this text.
    notYet("processIncomingInvitationWithPayload");
  }
  void processIncomingSessionAcceptMessageFromTokenFromID(const Payload&, const Token&, const ID&) override {
    notYet("processIncomingSessionAcceptMessage");
  }
  void processIncomingSessionDeclineMessageFromTokenFromID(const Payload&, const Token&, const ID&) override {
    notYet("processIncomingSessionDeclineMessage");
  }
  void processIncomingSessionCancelMessageFromTokenFromID(const Payload&, const Token&, const ID&) override {
    notYet("processIncomingSessionCancelMessage");
  }
  void processIncomingSessionMessageFromTokenFromID(const Payload&, const Token&, const ID&) override {
    notYet("processIncomingSessionMessage");
  }
  void processIncomingSessionEndMessageFromTokenFromID(const Payload&, const Token&, const ID&) override {
    notYet("processIncomingSessionEndMessage");
  }
  void processIncomingSessionReinitiateMessageFromTokenFromID(const Payload&, const Token&, const ID&) override {
    notYet("processIncomingSessionReinitiateMessage");
  }

 private:
  static void notYet(std::string_view operation) { logNotYetAvailable("HVXDSessionController", operation); }
};

}  // namespace hvx::sessions
