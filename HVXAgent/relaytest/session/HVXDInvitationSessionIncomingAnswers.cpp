// The peer's answers to an invitation and its in-session pushes: an accept (its inline relay
// request, the cancel on the peer's other devices, the retarget), a reject, a cancel and a
// message.
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/relaytest/api/HVXVQProperties.h"
#include "HVXAgent/relaytest/codecs/HVXInvitationFieldCodecs.h"
#include "HVXAgent/relaytest/peers/HVXConferencePeerMaps.h"
#include "HVXAgent/relaytest/push/HVXInvitationPushDecoders.h"
#include "HVXAgent/relaytest/registry/HVXInvitationSessionRegistry.h"
#include "HVXAgent/relaytest/session/HVXDInvitationSession.h"
#include "HVXAgent/relaytest/session/HVXInvitationDeliveryResult.h"
#include "HVXAgent/relaytest/session/HVXInvitationIncomingDictionaries.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/metrics/PXQMTCall.h"
#include "platform/runtime/DispatchAfter.h"
#include "platform/runtime/Queue.h"

namespace hvx::relaytest {

namespace {

// Takes the peer's pushes for a conference already known on this side. Each handler turns the
// push's session token into a conference key, checks that the peer ID is listed under that key,
// logs the push and then acts on it. Accepts and rejects first ask whether this side's own
// invitation is still pending, and if so go back through the registry after a delay. An empty
// result covers handled, ignored and postponed pushes alike, while an error comes from client info
// that cannot be read.
const hvx::LogHandle kInvitationAnswersLog = hvx::LogHandle(hvx::LogFamily::HVX, "Invitation");

// Sent as the cancel's reason, so that the peer's other devices get 8 after an accept and 10 after
// a reject.
constexpr int64_t kInvitationAnswersAcceptCancelReason = 8;
constexpr int64_t kInvitationAnswersRejectCancelReason = 10;

// Copies the text, so the result outlives the push's arguments. An absent field and one without a
// string value both give nullopt, which stays distinct from an empty string.
std::optional<std::string> invitationAnswersText(const HVXInvitationField& field) {
  const std::string* text = field ? field->stringValue() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// The same for bytes: a copy when the field yields some, nullopt otherwise.
std::optional<hvx::Data> invitationAnswersBytes(const HVXInvitationField& field) {
  const hvx::Data* bytes = invitationBytes(field);
  return bytes ? std::optional<hvx::Data>(*bytes) : std::nullopt;
}

// A missing text is logged like an empty one, so the log does not tell the two apart.
std::string invitationAnswersLogged(const std::optional<std::string>& text) {
  return QLTruncatedLoggingStringForString(text.value_or(""));
}

// The properties of the cancel on the peer's other devices: only the session ID, when known.
HVXDInvitationSession::Properties invitationAnswersCancelProperties(const std::optional<uint32_t>& sessionID) {
  // With no session ID the dictionary stays empty instead of carrying a 0, which would read as a
  // real ID.
  hvx::ValueDictionary properties;
  // Widening to 64 bits first keeps large IDs positive: 4294967295 stays 4294967295 and does not
  // turn into -1.
  if (sessionID) properties.set(std::string(HVXVQPropertySessionID), hvx::Value(static_cast<int64_t>(*sessionID)));
  return properties;
}

// Hands the push to the registry again after the wait, as if it had just arrived.
template <typename Arguments, typename Route>
void invitationAnswersRedeliver(const std::weak_ptr<HVXInvitationSessionRegistry>& registry,
                                const HVXDInvitationSession::Handler& handler, const Arguments& arguments, Route route,
                                const char* name) {
  // The block runs after the caller has returned, so it holds copies of the handler and the
  // arguments. The name is kept as a bare pointer, so callers must pass a string literal or
  // something else that outlives the wait.
  ql_dispatch_after(
      [registry, handler, arguments, route, name] {
        // The registry is held weakly: a waiting push does not keep it alive, and if it is gone by
        // now the push is dropped silently.
        std::shared_ptr<HVXInvitationSessionRegistry> routing = registry.lock();
        if (!routing) return;
        // The route is a pointer to a registry method. The first delivery already returned an
        // empty result, so an error from this later run has no caller to go to and is logged here.
        if (HVXDInvitationSession::PushResult error = ((*routing).*route)(handler, arguments))
          QLWarn(kInvitationAnswersLog, "Delayed %@ failed: %@", std::string(name), error->description());
      },
      HVXDInvitationSession::kRedeliveryDelaySeconds);
}

}  // namespace

HVXDInvitationSession::PushResult HVXDInvitationSession::processAcceptPushWithHandler(
    const Handler& handler, const HVXInvitationAcceptArguments& a) {
  platform::assertMainQueue();
  const std::optional<hvx::Data> peerPushToken = invitationAnswersBytes(a.peerPushToken);
  if (!_checkBadPushToken(peerPushToken)) return std::nullopt;
  QLLog(kInvitationAnswersLog, "=== processAcceptPushWithHandler ===");
  const std::string key = incomingConferenceKey(a.sessionToken);
  const std::optional<std::string> peerID = invitationAnswersText(a.peerID);
  const int64_t callType = HVXInvitationTopicIsAudio(a.topic) ? 1 : 0;

  switch (waitForOwnInvitation(HVXInvitationPushCommand::accept, key)) {
    case OwnInvitationWait::proceed:
      break;
    case OwnInvitationWait::wait:
      QLLog(kInvitationAnswersLog, "Delaying accept for conference ID: %@  (token: %@)",
            HVXInvitationConferenceLogDescription(key), HVXInvitationConferenceLogDescription(key));
      invitationAnswersRedeliver(registry_, handler, a, &HVXInvitationSessionRegistry::handlerSessionAccepted,
                                 "accept");
      return std::nullopt;
    case OwnInvitationWait::limitReached:
      QLWarn(kInvitationAnswersLog,
             "Accept for conference ID: %@ waited %d times for our own invitation, taking it now",
             HVXInvitationConferenceLogDescription(key), static_cast<int64_t>(kRedeliveryLimit));
      break;
  }

  const HVXInvitationClientInfoRead<bool> reinitiate = HVXInvitationClientInfoGetIsReinitiate(a.clientInfo);
  if (reinitiate.error) return reinitiate.error;
  if (!reinitiate.value &&
      !incomingPeerIsListed(peerID, key, "Ignoring this accept, no peers with peerID %@ in conferenceID %@"))
    return std::nullopt;
  const std::optional<std::string> displayID = incomingDisplayID(peerID, key);
  QLAlwaysLog(kInvitationAnswersLog, "Received accept push from: %@ (%@)   %@", invitationAnswersLogged(displayID),
              invitationAnswersLogged(peerID), HVXInvitationCallTypeName(callType));
  if (!incomingTokenIsListed(peerPushToken, peerID, key)) return std::nullopt;
  const auto sessionID = HVXInvitationClientInfoGetSessionID(a.clientInfo);
  if (sessionID.error) return sessionID.error;

  PXQMTLogCallAcceptReceived(0, true, callType == 0, false);
  if (a.relayType != 0) {
    QLAlwaysLog(kInvitationAnswersLog, "Accept also had inline relay request for relay type: %d",
                static_cast<int64_t>(a.relayType));
    processInlineRelayInitiateFromPerson(HVXInvitationInlineRelayRequest(a, HVXInvitationAllowsLocalRelays()),
                                         HVXInvitationPersonWithID(displayID));
  }
  _cancelOtherInvitesForPeerIDSkipPairsPropertiesConferenceReason(
      peerID, HVXInvitationPeerPairList(a.peerID, peerPushToken), invitationAnswersCancelProperties(sessionID.value),
      key, kInvitationAnswersAcceptCancelReason);
  incomingRetarget(peerID, std::nullopt, peerPushToken, key);
  return std::nullopt;
}

HVXDInvitationSession::PushResult HVXDInvitationSession::processRejectPushWithHandler(
    const Handler& handler, const HVXInvitationRejectArguments& a) {
  platform::assertMainQueue();
  const std::string key = incomingConferenceKey(a.sessionToken);
  const std::optional<std::string> peerID = invitationAnswersText(a.peerID);
  const std::optional<hvx::Data> peerPushToken = invitationAnswersBytes(a.peerPushToken);

  switch (waitForOwnInvitation(HVXInvitationPushCommand::reject, key)) {
    case OwnInvitationWait::proceed:
      break;
    case OwnInvitationWait::wait:
      invitationAnswersRedeliver(registry_, handler, a, &HVXInvitationSessionRegistry::handlerSessionRejected,
                                 "reject");
      return std::nullopt;
    case OwnInvitationWait::limitReached:
      QLWarn(kInvitationAnswersLog, "Reject for conference ID: %@ waited %d times for our own invitation, dropping it",
             HVXInvitationConferenceLogDescription(key), static_cast<int64_t>(kRedeliveryLimit));
      return std::nullopt;
  }

  if (!incomingPeerIsListed(peerID, key, "Ignoring this reject, no peers with peerID %@ conferenceID %@"))
    return std::nullopt;
  const std::optional<std::string> displayID = incomingDisplayID(peerID, key);
  QLAlwaysLog(kInvitationAnswersLog, "Received reject push from: %@  (%@)", invitationAnswersLogged(displayID),
              invitationAnswersLogged(peerID));
  if (!incomingTokenIsListed(peerPushToken, peerID, key)) return std::nullopt;
  QLLog(kInvitationAnswersLog, "Reject response: %d   from peer: %@   token: %@", static_cast<int64_t>(a.reason),
        invitationAnswersLogged(displayID),
        QLTruncatedLoggingStringForString(peerPushToken ? HVXInvitationHexStringFromData(*peerPushToken) : ""));
  // Reasons 4, 5 and 11 leave the invitation standing on the peer's other devices.
  if (a.reason == 4 || a.reason == 5 || a.reason == 11) return std::nullopt;
  const auto sessionID = HVXInvitationClientInfoGetSessionID(a.clientInfo);
  if (sessionID.error) return sessionID.error;
  _cancelOtherInvitesForPeerIDSkipPairsPropertiesConferenceReason(
      peerID, HVXInvitationPeerPairList(a.peerID, peerPushToken), invitationAnswersCancelProperties(sessionID.value),
      key, kInvitationAnswersRejectCancelReason);
  return std::nullopt;
}

HVXDInvitationSession::PushResult HVXDInvitationSession::processCancelPushWithHandler(
    const Handler&, const HVXInvitationCancelArguments& a) {
  platform::assertMainQueue();
  const std::string key = incomingConferenceKey(a.sessionToken);
  const std::optional<std::string> peerID = invitationAnswersText(a.peerID);
  if (!incomingPeerIsListed(peerID, key, "Ignoring this cancel, no peers with peerID %@ conferenceID %@"))
    return std::nullopt;
  QLAlwaysLog(kInvitationAnswersLog, "Received cancel push from: %@ (%@)",
              invitationAnswersLogged(incomingDisplayID(peerID, key)), invitationAnswersLogged(peerID));
  return std::nullopt;
}

HVXDInvitationSession::PushResult HVXDInvitationSession::processSendPushWithHandler(
    const Handler&, const HVXInvitationSendMessageArguments& a) {
  platform::assertMainQueue();
  const std::string key = incomingConferenceKey(a.sessionToken);
  const std::optional<std::string> peerID = invitationAnswersText(a.peerID);
  if (!incomingPeerIsListed(peerID, key, "Ignoring this message, no peers with peerID %@ conferenceID %@"))
    return std::nullopt;
  QLAlwaysLog(kInvitationAnswersLog, "Received generic message push from: %@ (%@)",
              invitationAnswersLogged(incomingDisplayID(peerID, key)), invitationAnswersLogged(peerID));
  // The message's "info" is the peer's data: its kind and length only.
  const hvx::ValueDictionary* clientInfo = a.clientInfo ? a.clientInfo->dictionaryValue() : nullptr;
  const hvx::Value* info = clientInfo ? clientInfo->find("info") : nullptr;
  hvx::ValueDictionary shown;
  if (info) shown.set("info", *info);
  QLLog(kInvitationAnswersLog, "Incoming message type: %d   info: %@", static_cast<int64_t>(a.messageType),
        info ? HVXInvitationIncomingDictionaryLogDescription(shown) : std::string("(null)"));
  return std::nullopt;
}

}  // namespace hvx::relaytest
