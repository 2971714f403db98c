#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/instances/SharedInstance.h"
#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

class HVXDSession;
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

  // The session of that unique ID, or null.
  virtual std::shared_ptr<HVXDSession> sessionWithUniqueID(const std::string& uniqueID) const {
    (void)uniqueID;
    return nullptr;
  }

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
