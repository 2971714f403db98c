// The session controller the tests of its callers read: it finds the sessions a test puts in
// `sessions` (and `anySession` under every other ID), makes an outgoing session with
// `makeOutgoing`, hands out `delivery`, and keeps each clean-up and critical-reliability update
// it is asked for. The incoming commands are dropped. Main queue, like the controller it
// stands in for.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/sessions/api/HVXDSessionController.h"

namespace hvx::sessions::testing {

class RecordingSessionController final : public ::HVXDSessionController {
 public:
  // ---- knobs ----
  std::map<std::string, std::shared_ptr<::HVXDSession>> sessions;
  std::shared_ptr<::HVXDSession> anySession;
  std::function<std::shared_ptr<::HVXDSession>(const hvx::ValueDictionary& options)> makeOutgoing;
  std::shared_ptr<PXMessageDelivery> delivery;
  // Told of each clean-up as it is asked, for a test that orders it among other calls.
  std::function<void(const std::string& listenerID)> onCleanupSessionsForClient;
  std::function<void(const std::string& uniqueID)> onCleanupSession;

  // ---- what was asked, oldest first ----
  std::vector<std::string> clientCleanups;
  std::vector<hvx::ValueDictionary> outgoingSetups;
  std::vector<std::string> sessionCleanups;
  int criticalReliabilityUpdates = 0;

  void cleanupSessionsForClient(const std::string& listenerID) override {
    clientCleanups.push_back(listenerID);
    if (onCleanupSessionsForClient) onCleanupSessionsForClient(listenerID);
  }
  std::shared_ptr<::HVXDSession> setupNewOutgoingSessionWithOptions(const hvx::ValueDictionary& options) override {
    outgoingSetups.push_back(options);
    return makeOutgoing ? makeOutgoing(options) : nullptr;
  }
  void cleanupSession(const std::string& uniqueID) override {
    sessionCleanups.push_back(uniqueID);
    if (onCleanupSession) onCleanupSession(uniqueID);
  }
  void updateCriticalReliabilityState() override { ++criticalReliabilityUpdates; }
  std::shared_ptr<PXMessageDelivery> messageDelivery() const override { return delivery; }
  std::shared_ptr<::HVXDSession> sessionWithUniqueID(const std::string& uniqueID) const override {
    auto found = sessions.find(uniqueID);
    return found != sessions.end() ? found->second : anySession;
  }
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
