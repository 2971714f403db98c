// The peer's relay pushes: a relay initiate narrows the conference to the peer, a relay update
// also hands the channel-bind parameters to the relay link, a relay cancel is only logged.
#include <optional>
#include <string>

#include "HVXAgent/relaytest/codecs/HVXInvitationFieldCodecs.h"
#include "HVXAgent/relaytest/peers/HVXConferencePeerMaps.h"
#include "HVXAgent/relaytest/push/HVXInvitationPushDecoders.h"
#include "HVXAgent/relaytest/session/HVXDInvitationSession.h"
#include "HVXAgent/relaytest/session/HVXInvitationDeliveryResult.h"
#include "HVXAgent/relaytest/session/HVXInvitationIncomingDictionaries.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/metrics/PXQMTCall.h"
#include "platform/runtime/Queue.h"
#include "platform/system/QLSystemMonitor.h"

namespace hvx::relaytest {

namespace {

// Applies the peer's relay pushes to a conference. All three handlers find the conference key from
// the session token and stop quietly when the peer ID is not listed there. Initiate and update
// also test the push token, first by itself and then against the peer and conference, and finish
// by retargeting the conference to that token. None of them waits for this side's invitation, uses
// the handler or returns an error.
const hvx::LogHandle kInvitationIncomingRelayLog = hvx::LogHandle(hvx::LogFamily::HVX, "Invitation");

// Gives nullopt for an absent field or one that holds no string; otherwise a copy that does not
// depend on the push.
std::optional<std::string> invitationIncomingRelayText(const HVXInvitationField& field) {
  const std::string* text = field ? field->stringValue() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Absent bytes stay nullopt, and the token checks receive them in that form.
std::optional<hvx::Data> invitationIncomingRelayBytes(const HVXInvitationField& field) {
  const hvx::Data* bytes = invitationBytes(field);
  return bytes ? std::optional<hvx::Data>(*bytes) : std::nullopt;
}

// Truncates the text for the log; a missing one comes out as an empty string.
std::string invitationIncomingRelayLogged(const std::optional<std::string>& text) {
  return QLTruncatedLoggingStringForString(text.value_or(""));
}

}  // namespace

HVXDInvitationSession::PushResult HVXDInvitationSession::processRelayInitiatePushWithHandler(
    const Handler&, const HVXInvitationRelayInitiateArguments& a) {
  platform::assertMainQueue();
  const std::optional<hvx::Data> peerPushToken = invitationIncomingRelayBytes(a.peerPushToken);
  if (!_checkBadPushToken(peerPushToken)) return std::nullopt;
  const std::string key = incomingConferenceKey(a.sessionToken);
  const std::optional<std::string> peerID = invitationIncomingRelayText(a.peerID);
  if (!incomingPeerIsListed(peerID, key, "Ignoring this relay initiate, no peers with peerID %@ in conferenceID %@"))
    return std::nullopt;
  const std::optional<std::string> displayID = incomingDisplayID(peerID, key);
  QLAlwaysLog(kInvitationIncomingRelayLog, "Received relay initate push from: %@ (%@)",
              invitationIncomingRelayLogged(displayID), invitationIncomingRelayLogged(peerID));
  if (!incomingTokenIsListed(peerPushToken, peerID, key)) return std::nullopt;
  std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance();
  PXQMTLogCallRelayInitiateReceived(0, incomingIsInitiator(key), !HVXInvitationTopicIsAudio(a.topic),
                                    monitor && monitor->isSystemLocked());
  incomingRetarget(peerID, std::nullopt, peerPushToken, key);
  return std::nullopt;
}

HVXDInvitationSession::PushResult HVXDInvitationSession::processRelayUpdatePushWithHandler(
    const Handler&, const HVXInvitationRelayUpdateArguments& a) {
  platform::assertMainQueue();
  const std::optional<hvx::Data> peerPushToken = invitationIncomingRelayBytes(a.peerPushToken);
  if (!_checkBadPushToken(peerPushToken)) return std::nullopt;
  const std::string key = incomingConferenceKey(a.sessionToken);
  const std::optional<std::string> peerID = invitationIncomingRelayText(a.peerID);
  if (!incomingPeerIsListed(peerID, key, "Ignoring this relay update, no peers with peerID %@ in conferenceID %@"))
    return std::nullopt;
  const std::optional<std::string> displayID = incomingDisplayID(peerID, key);
  QLAlwaysLog(kInvitationIncomingRelayLog, "Received relay update push from: %@ (%@)",
              invitationIncomingRelayLogged(displayID), invitationIncomingRelayLogged(peerID));
  if (!incomingTokenIsListed(peerPushToken, peerID, key)) return std::nullopt;
  PXQMTLogCallRelayUpdatedReceived(0, incomingIsInitiator(key), !HVXInvitationTopicIsAudio(a.topic), false);
  processRelayUpdateFromPerson(HVXInvitationRelayUpdateDictionary(a, HVXInvitationAllowsLocalRelays()),
                               HVXInvitationPersonWithID(displayID));
  incomingRetarget(peerID, std::nullopt, peerPushToken, key);
  return std::nullopt;
}

// The cancel's relay values name an allocation nothing here holds apart from the link, which
// ends with the session: it changes nothing.
HVXDInvitationSession::PushResult HVXDInvitationSession::processRelayCancelPushWithHandler(
    const Handler&, const HVXInvitationRelayCancelArguments& a) {
  platform::assertMainQueue();
  const std::string key = incomingConferenceKey(a.sessionToken);
  const std::optional<std::string> peerID = invitationIncomingRelayText(a.peerID);
  if (!incomingPeerIsListed(peerID, key, "Ignoring this relay cancel, no peers with peerID %@ in conferenceID %@"))
    return std::nullopt;
  QLAlwaysLog(kInvitationIncomingRelayLog, "Received relay cancel push from: %@ (%@)",
              invitationIncomingRelayLogged(incomingDisplayID(peerID, key)), invitationIncomingRelayLogged(peerID));
  return std::nullopt;
}

}  // namespace hvx::relaytest
