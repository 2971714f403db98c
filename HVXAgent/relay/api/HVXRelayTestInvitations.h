#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/instances/SharedInstance.h"
#include "platform/value/ValueDictionary.h"

class HVXRelayTestLink;

// One relay-test invitation session: it asks its relay link for invite data, exchanges the
// invitation protocol's messages over push and hands the link what arrives. The relay test's
// sessions stand above the relay, whose link starts and stops them through these two classes;
// halvixd installs the relay test's registry as HVXRelayTestInvitations. Main queue.
class HVXDInvitationSession {
 public:
  virtual ~HVXDInvitationSession() = default;
  // The relay link the session uses (held strongly).
  virtual void setHvxLink(std::shared_ptr<HVXRelayTestLink> link) = 0;
  // `options` holds "HVXInvitationRemoteParty".
  virtual void sendInvitation(const hvx::ValueDictionary& options) = 0;
  // Inactive, and the relay link stopped.
  virtual void endSession() = 0;
};

// The session controller's relay-test invitation sessions, by conference ID. Main queue.
class HVXRelayTestInvitations : public hvx::SharedInstance<HVXRelayTestInvitations> {
 public:
  virtual ~HVXRelayTestInvitations() = default;
  // A new session registered under `conferenceID` (none: a new GUID); null for empty
  // destinations or unique ID, or a conference ID in use.
  virtual std::shared_ptr<HVXDInvitationSession> setupNewInvitationSessionWithAccountDestinationsUniqueID(
      const std::optional<std::string>& conferenceID, const std::vector<std::string>& destinations,
      const std::string& uniqueID) = 0;
  virtual std::shared_ptr<HVXDInvitationSession> invitationSessionWithConferenceID(const std::string& conferenceID) = 0;
  // Moves the session under `oldConferenceID` to `newConferenceID`; nothing for an empty new key
  // or an unknown old one.
  virtual void updateInvitationSessionWithNewConferenceID(const std::string& oldConferenceID,
                                                          const std::string& newConferenceID) = 0;
  virtual void removeInvitationSessionWithConferenceID(const std::string& conferenceID) = 0;
  // The called side's relay link, given to the session that the next incoming initiate makes.
  virtual void setCalleeLink(std::shared_ptr<HVXRelayTestLink> link) = 0;
};
