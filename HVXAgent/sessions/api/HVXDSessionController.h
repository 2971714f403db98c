#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/instances/SharedInstance.h"
#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

class HVXDSession;
class PXMessageDelivery;
class QLMessageContext;

// The real-time session controller. Created on first use during the daemon's deferred
// start-up. Main queue.
//
// The incoming session commands hand over the decoded payload, the sender's push token and the
// sender; the controller queues each on its session's own queue (a command for an unknown
// session is dropped).
class HVXDSessionController : public hvx::SharedInstance<HVXDSessionController> {
 public:
  using Payload = std::optional<hvx::ValueDictionary>;
  using Token = std::optional<hvx::Data>;
  using ID = std::optional<std::string>;

  virtual ~HVXDSessionController() = default;

  // Ends and forgets every session of the client (IDs compared ignoring case); an empty ID does
  // nothing.
  virtual void cleanupSessionsForClient(const std::string& listenerID) = 0;

  // A new outgoing session from the client's options (account, destinations, transport type
  // and unique ID required), stored under its unique ID; null, with a warning, when an option is
  // missing, the unique ID is taken or the session cannot be made.
  virtual std::shared_ptr<HVXDSession> setupNewOutgoingSessionWithOptions(const hvx::ValueDictionary& options) = 0;
  // Tells the session of that unique ID to clean up and forgets it; an unknown ID changes nothing.
  virtual void cleanupSession(const std::string& uniqueID) = 0;
  // Recomputes the critical-reliability network mode: on while any session is live.
  virtual void updateCriticalReliabilityState() = 0;
  // The push-kind delivery the relay-test invitation sessions send through; null when none.
  virtual std::shared_ptr<PXMessageDelivery> messageDelivery() const = 0;

  // The session of that unique ID, or null.
  virtual std::shared_ptr<HVXDSession> sessionWithUniqueID(const std::string& uniqueID) const = 0;

  virtual void processIncomingInvitationWithPayloadTopicFromTokenFromIDToIDMessageContext(
      const Payload& payload, const std::string& topic, const Token& fromToken, const ID& fromID, const ID& toID,
      const std::shared_ptr<QLMessageContext>& context) = 0;
  virtual void processIncomingSessionAcceptMessageFromTokenFromID(
      const Payload& payload, const Token& fromToken, const ID& fromID) = 0;
  virtual void processIncomingSessionDeclineMessageFromTokenFromID(
      const Payload& payload, const Token& fromToken, const ID& fromID) = 0;
  virtual void processIncomingSessionCancelMessageFromTokenFromID(
      const Payload& payload, const Token& fromToken, const ID& fromID) = 0;
  virtual void processIncomingSessionMessageFromTokenFromID(
      const Payload& payload, const Token& fromToken, const ID& fromID) = 0;
  virtual void processIncomingSessionEndMessageFromTokenFromID(
      const Payload& payload, const Token& fromToken, const ID& fromID) = 0;
  virtual void processIncomingSessionReinitiateMessageFromTokenFromID(
      const Payload& payload, const Token& fromToken, const ID& fromID) = 0;
};
