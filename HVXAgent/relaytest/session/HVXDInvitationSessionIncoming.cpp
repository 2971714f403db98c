// An incoming initiate: the filters that decide whether the invitation is for this device and
// may be taken, the answer to an invitation this device sent itself, and the automatic accept;
// and the steps every incoming push shares (the wait for this device's own initiate, the peer
// checks, the retarget).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/relaytest/codecs/HVXInvitationFieldCodecs.h"
#include "HVXAgent/relaytest/peers/HVXConferencePeerMaps.h"
#include "HVXAgent/relaytest/push/HVXInvitationPushDecoders.h"
#include "HVXAgent/relaytest/registry/HVXInvitationSessionRegistry.h"
#include "HVXAgent/relaytest/session/HVXDInvitationSession.h"
#include "HVXAgent/relaytest/session/HVXInvitationIncomingDictionaries.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/DispatchAfter.h"
#include "platform/strings/VZIDs.h"
#include "platform/system/QLPowerAssertion.h"
#include "platform/system/QLSystemMonitor.h"

namespace hvx::relaytest {

namespace {

// Decides whether a pushed initiate is taken and, if so, accepts it at once.
// processInitiatePushWithHandler runs the filters in order: addressee, wait for an own initiate,
// client info, aliases, user switching, self-invitation, registration and remote party. A refusal
// is logged and ends with nullopt, the same result as success; an error is returned only when the
// client info cannot be read. The smaller methods are building blocks for incoming pushes: they
// share the conference key from incomingConferenceKey and consult the conference peer maps under
// the session's uniqueID_.
const hvx::LogHandle kInvitationIncomingLog = hvx::LogHandle(hvx::LogFamily::HVX, "Invitation");

constexpr double kInvitationIncomingAssertionSeconds = 10;
// The status an alias must have for an account of type 1 to take invitations; one such alias is
// enough.
constexpr int64_t kInvitationIncomingValidatedAlias = 3;
// The reason sent with the reject when this device has invited itself.
constexpr int64_t kInvitationIncomingSelfReason = 1;

// A missing field and a field that is no text both give nullopt, so the filters handle them alike.
// The text is copied and does not depend on the push arguments.
std::optional<std::string> invitationIncomingText(const HVXInvitationField& field) {
  const std::string* text = field ? field->stringValue() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::optional<hvx::Data> invitationIncomingBytes(const HVXInvitationField& field) {
  const hvx::Data* bytes = invitationBytes(field);
  return bytes ? std::optional<hvx::Data>(*bytes) : std::nullopt;
}

// For log lines only: an absent text and an empty one look the same here.
std::string invitationIncomingLogged(const std::optional<std::string>& text) {
  return QLTruncatedLoggingStringForString(text.value_or(""));
}

// Refusals of the filters go to the log and the always-on log.
template <typename... Args>
void invitationIncomingRefuse(std::string_view format, const Args&... args) {
  QLLog(kInvitationIncomingLog, format, args...);
  QLAlwaysLog(kInvitationIncomingLog, format, args...);
}

// The identity an initiate for this account is addressed to, in the form the pushes carry: the
// authorization ID of an account-based account, otherwise "P:" and the phone number in its
// identifier form. My ID must be that one text: another spelling of the number is another ID.
bool invitationIncomingIsAddressedTo(const std::optional<std::string>& myID,
                                     const std::shared_ptr<HVXDAccount>& account,
                                     const std::optional<std::string>& profileID,
                                     const std::optional<std::string>& phoneNumber) {
  if (!account || !myID) return false;
  if (account->accountType() == 1) return profileID && *profileID == *myID;
  return phoneNumber && *myID == "P:" + hvx::_IDFromVZIDType(*phoneNumber, kVZIDTypePhoneNumber);
}

// Only the remote party of the relay test may have this device's connection data and relay.
bool invitationIncomingIsRemoteParty(const std::optional<std::string>& peerID,
                                     const std::optional<std::string>& peerDisplayID, std::string* remoteParty) {
  const std::optional<hvx::Value> preference =
      QLGetDomainValueForKey(platform::kDaemonPreferencesDomain, "HVXInvitationRemoteParty");
  const std::string* party = preference ? preference->stringValue() : nullptr;
  // Without a configured party nobody matches, so each invitation is refused. remoteParty then
  // stays empty, and so does the name in the refusal's log line.
  if (!party || party->empty()) return false;
  *remoteParty = *party;
  // Either the peer ID or the display ID may match. Empty ones are skipped so that they are never
  // compared for equivalence.
  for (const std::optional<std::string>& candidate : {peerID, peerDisplayID}) {
    if (candidate && !candidate->empty() && (*candidate == *party || PXAreIDsEquivalent(*candidate, *party)))
      return true;
  }
  return false;
}

}  // namespace

// ---- the steps every incoming push shares ----

std::string HVXDInvitationSession::incomingConferenceKey(const HVXInvitationField& sessionToken) const {
  // The key under which a push's conference is looked up. A push whose token yields no key is
  // taken to belong to the session's current conference.
  const std::string key = HVXInvitationConferenceKey(sessionToken);
  return key.empty() ? conferenceID_ : key;
}

// Decides whether a push has to wait because this device's own initiate is still in flight. Until
// that is answered, the conference may be missing from the peer maps and a push from ourselves
// could not be recognized. Waits are counted per command and conference key, so different pushes
// do not use up each other's limit.
HVXDInvitationSession::OwnInvitationWait HVXDInvitationSession::waitForOwnInvitation(HVXInvitationPushCommand command,
                                                                                     const std::string& key) {
  const std::pair<HVXInvitationPushCommand, std::string> slot{command, key};
  bool known = false;
  if (HVXConferencePeerMaps* maps = conferencePeerMaps()) {
    // Looks through all outer entries of the maps, not just the one for this session's uniqueID_.
    for (const auto& entry : maps->conferenceMaps()) known = known || entry.second.count(key) != 0;
  }
  // Dropping the count lets a later push for the same conference start from zero.
  if (known || !_hasOutgoingInvitationInFlight()) {
    redeliveries_.erase(slot);
    return OwnInvitationWait::proceed;
  }
  // A new slot starts at 0. If the limit were 3, three calls would answer wait and the fourth
  // limitReached. The reference is invalid after the erase below and must not be used past it.
  int& waits = redeliveries_[slot];
  if (waits >= kRedeliveryLimit) {
    redeliveries_.erase(slot);
    return OwnInvitationWait::limitReached;
  }
  ++waits;
  return OwnInvitationWait::wait;
}

bool HVXDInvitationSession::incomingPeerIsListed(const std::optional<std::string>& peerID, const std::string& key,
                                                 std::string_view refusalFormat) const {
  HVXConferencePeerMaps* maps = conferencePeerMaps();
  if (maps && maps->hasPeersForPeerIDPeerIDConferenceID(uniqueID_, peerID, key)) return true;
  QLLog(kInvitationIncomingLog, refusalFormat, invitationIncomingLogged(peerID),
        HVXInvitationConferenceLogDescription(key));
  return false;
}

std::optional<std::string> HVXDInvitationSession::incomingDisplayID(const std::optional<std::string>& peerID,
                                                                    const std::string& key) const {
  HVXConferencePeerMaps* maps = conferencePeerMaps();
  return maps ? maps->displayIDForPeerIDPeerIDConferenceID(uniqueID_, peerID, key) : std::nullopt;
}

bool HVXDInvitationSession::incomingTokenIsListed(const std::optional<hvx::Data>& peerPushToken,
                                                  const std::optional<std::string>& peerID,
                                                  const std::string& key) const {
  HVXConferencePeerMaps* maps = conferencePeerMaps();
  const std::optional<std::vector<hvx::Data>> known =
      maps ? maps->pushTokensForPeerIDPeerIDConferenceID(uniqueID_, peerID, key) : std::nullopt;
  if (peerPushToken && known) {
    for (const hvx::Data& token : *known) {
      if (token == *peerPushToken) return true;
    }
  }
  std::string knownText;
  for (const hvx::Data& token : known.value_or(std::vector<hvx::Data>{}))
    knownText +=
        (knownText.empty() ? "" : ", ") + QLTruncatedLoggingStringForString(HVXInvitationHexStringFromData(token));
  QLAlwaysLog(kInvitationIncomingLog, "Response from token (%@) not in this conference set: %@ (%@)",
              QLTruncatedLoggingStringForString(peerPushToken ? HVXInvitationHexStringFromData(*peerPushToken) : ""),
              "(" + knownText + ")", invitationIncomingLogged(peerID));
  return false;
}

void HVXDInvitationSession::incomingRetarget(const std::optional<std::string>& peerID,
                                             const std::optional<std::string>& displayID,
                                             const std::optional<hvx::Data>& peerPushToken, const std::string& key) {
  if (HVXConferencePeerMaps* maps = conferencePeerMaps())
    maps->retargetPeerIDPeerIDDisplayIDPushTokenConferenceID(uniqueID_, peerID, displayID, peerPushToken, key);
}

bool HVXDInvitationSession::incomingIsInitiator(const std::string& key) const {
  for (const std::string& conference : initiatedConferences_) {
    if (conference == key) return true;
  }
  return false;
}

// Returns true when the push may go on, and false when it came from this device's own token. If
// either token is missing the two cannot be compared, and the push passes.
bool HVXDInvitationSession::_checkBadPushToken(const std::optional<hvx::Data>& peerPushToken) const {
  const std::optional<hvx::Data> own = pushToken();
  if (!peerPushToken || !own || *peerPushToken != *own) return true;
  QLLog(kInvitationIncomingLog, "Received push to myself, from myself - ignoring");
  return false;
}

// ---- the initiate ----

HVXDInvitationSession::PushResult HVXDInvitationSession::processInitiatePushWithHandler(
    const Handler& handler, const HVXInvitationInitiateArguments& a) {
  const std::optional<std::string> myID = invitationIncomingText(a.myID);
  const std::optional<std::string> peerID = invitationIncomingText(a.peerID);
  const std::optional<std::string> peerDisplayID = invitationIncomingText(a.peerDisplayID);
  const std::optional<hvx::Data> peerPushToken = invitationIncomingBytes(a.peerPushToken);
  const std::string key = incomingConferenceKey(a.sessionToken);
  QLLog(kInvitationIncomingLog,
        "processInitiatePushWithHandler: sessionToken %@ topic %@ myID %@ peerID %@ peerDisplayID %@ peerCN %@",
        HVXInvitationConferenceLogDescription(key), a.topic, invitationIncomingLogged(myID),
        invitationIncomingLogged(peerID), invitationIncomingLogged(peerDisplayID),
        invitationIncomingLogged(invitationIncomingText(a.peerCN)));
  const int64_t callType = HVXInvitationTopicIsAudio(a.topic) ? 1 : 0;

  // Addressed to this session's account.
  std::shared_ptr<HVXDAccount> found = account();
  if (!invitationIncomingIsAddressedTo(myID, found, profileID(), phoneNumber())) {
    invitationIncomingRefuse("Ignoring this invite, it is not to me, but instead to: %@  (mine is: %@)",
                             invitationIncomingLogged(myID), invitationIncomingLogged(userID()));
    return std::nullopt;
  }
  _setCallTypeForConferenceID(callType, key);

  // This device's own initiate may still be on its way to the server.
  switch (waitForOwnInvitation(HVXInvitationPushCommand::initiate, key)) {
    case OwnInvitationWait::proceed:
      break;
    case OwnInvitationWait::wait: {
      QLLog(kInvitationIncomingLog, "Delaying initiate for conference ID: %@  (token: %@)",
            HVXInvitationConferenceLogDescription(key), HVXInvitationConferenceLogDescription(key));
      std::weak_ptr<HVXInvitationSessionRegistry> registry = registry_;
      ql_dispatch_after(
          [registry, handler, a] {
            if (std::shared_ptr<HVXInvitationSessionRegistry> routing = registry.lock()) {
              if (PushResult error = routing->handlerSessionInitated(handler, a))
                QLWarn(kInvitationIncomingLog, "Delayed initiate failed: %@", error->description());
            }
          },
          kRedeliveryDelaySeconds);
      return std::nullopt;
    }
    case OwnInvitationWait::limitReached:
      QLWarn(kInvitationIncomingLog,
             "Initiate for conference ID: %@ waited %d times for our own invitation, taking it now",
             HVXInvitationConferenceLogDescription(key), static_cast<int64_t>(kRedeliveryLimit));
      break;
  }

  const HVXInvitationClientInfoRead<bool> reinitiate = HVXInvitationClientInfoGetIsReinitiate(a.clientInfo);
  if (reinitiate.error) return reinitiate.error;
  const bool isReinitiate = reinitiate.value;
  const std::string peerName =
      hvx::_stripVZIDPrefix(peerDisplayID && !peerDisplayID->empty() ? *peerDisplayID : peerID.value_or(""));

  if (found->accountType() == 1) {
    bool vetted = false;
    for (const std::string& alias : found->aliases()) {
      if (found->validationStatusForAlias(alias) == kInvitationIncomingValidatedAlias) {
        vetted = true;
        break;
      }
    }
    if (!vetted) {
      invitationIncomingRefuse("Ignoring this invite, we don't have any validated aliases");
      return std::nullopt;
    }
  }

  std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance();
  if (monitor && monitor->isFastUserSwitched()) {
    invitationIncomingRefuse("Ignoring this invite, we're fast user switched out");
    return std::nullopt;
  }

  // Only the remote party is answered at all, the reject of an own invitation included.
  std::string remoteParty;
  if (!invitationIncomingIsRemoteParty(peerID, peerDisplayID, &remoteParty)) {
    invitationIncomingRefuse("Ignoring this invite, %@ (%@) is not the remote party %@",
                             QLTruncatedLoggingStringForString(peerName), invitationIncomingLogged(peerID),
                             QLTruncatedLoggingStringForString(remoteParty));
    return std::nullopt;
  }

  // An invitation this device sent, coming back to it: the peer list of this account's map first,
  // then of the other accounts' maps in the order of their unique IDs.
  const HVXConferencePeerMaps::PeerList* peers = nullptr;
  if (HVXConferencePeerMaps* maps = conferencePeerMaps()) {
    const auto& conferenceMaps = maps->conferenceMaps();
    auto peersIn = [&](const auto& map) -> const HVXConferencePeerMaps::PeerList* {
      auto conference = map.find(key);
      return conference == map.end() ? nullptr : &conference->second;
    };
    if (auto own = conferenceMaps.find(uniqueID_); own != conferenceMaps.end()) peers = peersIn(own->second);
    for (auto entry = conferenceMaps.begin(); !peers && entry != conferenceMaps.end(); ++entry) {
      peers = peersIn(entry->second);
    }
  }
  QLLog(kInvitationIncomingLog, "Peers for this call %@",
        peers ? HVXConferencePeerListLogDescription(*peers) : std::string("(null)"));
  QLLog(kInvitationIncomingLog, "Is reinitiate: %@", std::string(isReinitiate ? "YES" : "NO"));
  if (peers && !isReinitiate) {
    if (peers->size() > 1) {
      invitationIncomingRefuse(
          "We're inviting ourselves but we have other peers that can receive this invite, ignoring it");
      return std::nullopt;
    }
    invitationIncomingRefuse(
        "We're inviting ourselves and we are the only peer, let's reject this (matching conference IDs: %@)",
        HVXInvitationConferenceLogDescription(key));
    const hvx::ValueDictionary* clientInfo = a.clientInfo ? a.clientInfo->dictionaryValue() : nullptr;
    _sendRejectToPeerIDPeerTokenSessionTokenCallTypeReasonClientInfo(
        peerID, peerPushToken, invitationIncomingBytes(a.sessionToken), static_cast<int32_t>(callType),
        kInvitationIncomingSelfReason, clientInfo ? std::optional<hvx::ValueDictionary>(*clientInfo) : std::nullopt);
    return std::nullopt;
  }

  QLAlwaysLog(kInvitationIncomingLog, "Received invite push from: %@ (%@)  type: %@",
              QLTruncatedLoggingStringForString(peerName), invitationIncomingLogged(peerID),
              HVXInvitationCallTypeName(callType));
  QLAlwaysLog(kInvitationIncomingLog, "Conference ID: %@", HVXInvitationConferenceLogDescription(key));

  if (!isDeviceRegistered()) {
    invitationIncomingRefuse("Device is not registered, not showing invite");
    return std::nullopt;
  }

  // Take the invitation.
  const std::unique_ptr<QLPowerAssertion> awake =
      QLPowerAssertion::initWithIdentifierTimeout("IncomingPelluxCall", kInvitationIncomingAssertionSeconds);
  HVXInvitationIncomingClientValues client;
  client.isReinitiate = isReinitiate;
  const auto sessionIDRead = HVXInvitationClientInfoGetSessionID(a.clientInfo);
  if (sessionIDRead.error) return sessionIDRead.error;
  client.sessionID = sessionIDRead.value;
  const auto audioOnlyRead = HVXInvitationClientInfoGetAudioOnly(a.clientInfo);
  if (audioOnlyRead.error) return audioOnlyRead.error;
  client.audioOnly = audioOnlyRead.value;
  const auto capabilityRead = HVXInvitationClientInfoGetHasReinitiateCapability(a.clientInfo);
  if (capabilityRead.error) return capabilityRead.error;
  client.hasReinitiateCapability = capabilityRead.value;
  const auto keyExchangeRead = HVXInvitationClientInfoGetKeyExchangeData(a.clientInfo);
  if (keyExchangeRead.error) return keyExchangeRead.error;
  client.keyExchangeData = keyExchangeRead.value;

  const hvx::ValueDictionary conference = HVXInvitationIncomingConferenceDictionary(a, client);
  QLLog(kInvitationIncomingLog, "ConferenceDictionary: %@", HVXInvitationIncomingDictionaryLogDescription(conference));
  hvx::ValueDictionary properties = HVXInvitationIncomingCallProperties(conference, a.peerNatIP);
  QLLog(kInvitationIncomingLog, "Generated Properties: %@", HVXInvitationIncomingDictionaryLogDescription(properties));

  remoteBlob_ = invitationIncomingBytes(a.peerBlob);
  sessionID_ = client.sessionID.value_or(0);
  conferenceID_ = key;
  callerProperties_ = std::move(properties);
  acceptInvitation();
  incomingRetarget(peerID, peerName, peerPushToken, key);
  return std::nullopt;
}

}  // namespace hvx::relaytest
