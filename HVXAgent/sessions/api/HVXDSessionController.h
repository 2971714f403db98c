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
// sender; the controller queues each on its session's own queue. A controller without sessions
// (the defaults below) knows no session and drops the commands.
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
  virtual std::shared_ptr<HVXDSession> setupNewOutgoingSessionWithOptions(const hvx::ValueDictionary& options) {
    (void)options;
    return nullptr;
  }
  // Tells the session of that unique ID to clean up and forgets it; an unknown ID changes nothing.
  virtual void cleanupSession(const std::string& uniqueID) { (void)uniqueID; }
  // Recomputes the critical-reliability network mode: on while any session is live.
  virtual void updateCriticalReliabilityState() {}
  // The push-kind delivery the relay-test invitation sessions send through; null when none.
  virtual std::shared_ptr<PXMessageDelivery> messageDelivery() const { return nullptr; }

  // The session of that unique ID, or null.
  virtual std::shared_ptr<HVXDSession> sessionWithUniqueID(const std::string& uniqueID) const {
    (void)uniqueID;
    return nullptr;
  }

  // The relay-test invitation sessions, kept in the same table under their conference IDs as
  // entries of their own kind (only the relay-test subsystem stores them, and only it reads what
  // it stored). Storing refuses (false) an empty key or one taken by an entry of either kind; the
  // lookup answers only invitation entries, the removal removes only those.
  virtual bool setInvitationSessionForConferenceID(const std::string& conferenceID,
                                                   std::shared_ptr<void> invitationSession) {
    (void)conferenceID, (void)invitationSession;
    return false;
  }
  virtual std::shared_ptr<void> invitationSessionWithConferenceID(const std::string& conferenceID) const {
    (void)conferenceID;
    return nullptr;
  }
  virtual void removeInvitationSessionForConferenceID(const std::string& conferenceID) { (void)conferenceID; }

  virtual void processIncomingInvitationWithPayloadTopicFromTokenFromIDToIDMessageContext(
      const Payload&, const std::string& topic, const Token&, const ID& fromID, const ID& toID,
      const std::shared_ptr<QLMessageContext>&) {
    (void)topic, (void)fromID, (void)toID;
  }
  virtual void processIncomingSessionAcceptMessageFromTokenFromID(const Payload&, const Token&, const ID&) {}
  virtual void processIncomingSessionDeclineMessageFromTokenFromID(const Payload&, const Token&, const ID&) {}
  virtual void processIncomingSessionCancelMessageFromTokenFromID(const Payload&, const Token&, const ID&) {}
  virtual void processIncomingSessionMessageFromTokenFromID(const Payload&, const Token&, const ID&) {}
  virtual void processIncomingSessionEndMessageFromTokenFromID(const Payload&, const Token&, const ID&) {}
  virtual void processIncomingSessionReinitiateMessageFromTokenFromID(const Payload&, const Token&, const ID&) {}
};
