#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/sessions/api/HVXDSessionController.h"
#include "HVXAgent/sessions/session/HVXDSession.h"

class QLMultiQueue;

namespace hvx::sessions {

// The daemon's registry of real-time sessions: creates them for clients and for a peer's
// INVITATION, hands each peer command to its session one at a time per session ID, turns a
// command's sender into its specific originator, removes sessions and keeps the
// critical-reliability network mode on while any session is live. Main queue.
class HVXDSessionController final : public ::HVXDSessionController,
                                    public std::enable_shared_from_this<HVXDSessionController> {
 public:
  using SessionPointer = std::shared_ptr<HVXDSession>;

  // Where each new session's link manager comes from: asked once per session as it is made. The
  // daemon installs one that gives the tunnel's; without one sessions have none.
  using LinkManagerSource = std::function<std::shared_ptr<::HVXLinkManager>()>;

  static std::shared_ptr<HVXDSessionController> create(LinkManagerSource linkManagers = {});
  ~HVXDSessionController() override;

  // ---- the api ----
  std::shared_ptr<::HVXDSession> setupNewOutgoingSessionWithOptions(const hvx::ValueDictionary& options) override;
  void cleanupSession(const std::string& uniqueID) override;
  void cleanupSessionsForClient(const std::string& listenerID) override;
  std::shared_ptr<::HVXDSession> sessionWithUniqueID(const std::string& uniqueID) const override;
  void updateCriticalReliabilityState() override;
  std::shared_ptr<PXMessageDelivery> messageDelivery() const override { return messageDelivery_; }

  void processIncomingInvitationWithPayloadTopicFromTokenFromIDToIDMessageContext(
      const Payload& payload, const std::string& topic, const Token& fromToken, const ID& fromID, const ID& toID,
      const std::shared_ptr<QLMessageContext>& messageContext) override;
  void processIncomingSessionAcceptMessageFromTokenFromID(const Payload&, const Token&, const ID&) override;
  void processIncomingSessionDeclineMessageFromTokenFromID(const Payload&, const Token&, const ID&) override;
  void processIncomingSessionCancelMessageFromTokenFromID(const Payload&, const Token&, const ID&) override;
  void processIncomingSessionMessageFromTokenFromID(const Payload&, const Token&, const ID&) override;
  void processIncomingSessionEndMessageFromTokenFromID(const Payload&, const Token&, const ID&) override;
  void processIncomingSessionReinitiateMessageFromTokenFromID(const Payload&, const Token&, const ID&) override;

  // ---- the rest ----
  SessionPointer setupNewIncomingSessionWithOptions(const hvx::ValueDictionary& options);
  // The concrete session of that unique ID, or null.
  SessionPointer realTimeSessionWithUniqueID(const std::string& uniqueID) const;
  // The one-device form of a command's sender; absent when none can be made.
  std::optional<std::string> _specificOriginatorFromIDSenderTokenAccountUniqueID(
      const std::optional<std::string>& fromID, const std::optional<hvx::Data>& senderToken,
      const std::string& accountUniqueID) const;

  // The keys of the table, in key order (for tests and diagnostics).
  std::vector<std::string> sessionKeys() const;
  QLMultiQueue& sessionIDMultiQueue() const { return *sessionIDMultiQueue_; }

  HVXDSessionController();

  // Which of the six later commands a queued block handles.
  enum class SessionCommand { accept, decline, cancel, message, end, reinitiate };

  // Installed by tests in place of the session's own handlers, to see which command reached
  // which session.
  using CommandHandler = std::function<void(SessionCommand command, const SessionPointer& session,
                                            const hvx::ValueDictionary& payload, const std::optional<std::string>& originator)>;
  void setCommandHandlerForTesting(CommandHandler handler) { commandHandler_ = std::move(handler); }

 private:
  struct Entry {
    SessionPointer session;
  };

  void enqueueSessionCommand(SessionCommand command, const Payload& payload, const Token& fromToken, const ID& fromID);
  void runInvitationWork(SessionPointer session, hvx::ValueDictionary payload, std::string topic,
                         std::string sessionID, std::optional<std::string> toID, std::string originator,
                         std::optional<hvx::Value> transportType, std::shared_ptr<QLMessageContext> messageContext,
                         bool declineOnNetworkError, std::function<void()> done);
  // Ends a refused invitation's session without a word and removes it.
  void dropRefusedInvitation(const SessionPointer& session, const std::string& sessionID);
  void removeSessionKey(const std::string& key);

  std::map<std::string, Entry> sessions_;
  std::shared_ptr<PXMessageDelivery> messageDelivery_;
  std::shared_ptr<QLMultiQueue> sessionIDMultiQueue_;
  CommandHandler commandHandler_;
  LinkManagerSource linkManagers_;
};

}  // namespace hvx::sessions
