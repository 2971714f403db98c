// The relay control messages an invitation session sends once an invitation is answered: relay
// initiate, relay update and relay cancel, the cancel held back while a relay initiate is in
// flight.
#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/relaytest/codecs/HVXInvitationFieldCodecs.h"
#include "HVXAgent/relaytest/messages/HVXInvitationMessage.h"
#include "HVXAgent/relaytest/peers/HVXConferencePeerMaps.h"
#include "HVXAgent/relaytest/registry/HVXInvitationSessionRegistry.h"
#include "HVXAgent/relaytest/session/HVXDInvitationSession.h"
#include "platform/delivery/PXMessageDelivery.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/DispatchAfter.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/Base64Data.h"

namespace hvx::relaytest {

namespace {

// Builds and sends relay control messages to one person in a conference. Each send creates its
// message, lets a shared step resolve the addressing and run the permission checks, fills in the
// relay values from the caller's parameters and hands the result to the envelope sender. If the
// checks refuse, the message is discarded and the caller is not told. A cancel first looks at the
// delivery queue and retries later while a relay initiate is still there.
const hvx::LogHandle kInvitationRelayLog = hvx::LogHandle(hvx::LogFamily::HVX, "Invitation");
const hvx::LogHandle kInvitationRelayVQLog = hvx::LogHandle(hvx::LogFamily::HVX, "VQ");

// These codes tell the shared permission checks which kind of message is about to go out.
constexpr int64_t kInvitationRelayInitiateAction = 7;
constexpr int64_t kInvitationRelayUpdateAction = 8;
constexpr int64_t kInvitationRelayCancelAction = 9;

// The pointer refers to an entry in the caller's dictionary, so it must not outlive that
// dictionary; it is null when the key is absent.
const hvx::Value* invitationRelayFind(const hvx::ValueDictionary& parameters, std::string_view key) {
  return parameters.find(key);
}

// An absent key and a value that holds no bytes both give nullopt, so callers cannot tell them
// apart.
std::optional<hvx::Data> invitationRelayBytes(const hvx::ValueDictionary& parameters, std::string_view key) {
  const hvx::Value* value = invitationRelayFind(parameters, key);
  const hvx::Data* bytes = value ? value->dataValue() : nullptr;
  return bytes ? std::optional<hvx::Data>(*bytes) : std::nullopt;
}

// Returns nullopt instead of 0 for a missing number, since 0 could be a real value.
std::optional<int64_t> invitationRelayInteger(const hvx::ValueDictionary& parameters, std::string_view key) {
  const hvx::Value* value = invitationRelayFind(parameters, key);
  return value ? value->int64Value() : std::nullopt;
}

// Copies a present parameter to the message's push key.
void invitationRelayCopy(HVXInvitationMessage& message, const hvx::ValueDictionary& parameters,
                         std::string_view parameter, const char* pushKey) {
  // An absent parameter leaves its push key out of the message altogether, and no error is raised.
  if (const hvx::Value* value = invitationRelayFind(parameters, parameter)) message.setRelayField(pushKey, *value);
}

// The peer's relay address: its NAT address when the parameters hold one.
void invitationRelayCopyPeerRelayIP(HVXInvitationMessage& message, const hvx::ValueDictionary& parameters,
                                    const char* pushKey) {
  // The choice depends on presence alone. With both addresses given the NAT one is sent, with only
  // the plain one that is sent, and with neither the push key stays unset.
  if (invitationRelayFind(parameters, "VZRelayParameter_PeerRelayNatIP")) {
    invitationRelayCopy(message, parameters, "VZRelayParameter_PeerRelayNatIP", pushKey);
  } else {
    invitationRelayCopy(message, parameters, "VZRelayParameter_PeerRelayIP", pushKey);
  }
}

// "remotePrimaryIdentifier" as base64 text, when the parameters hold the identifier's bytes.
void invitationRelaySetRemotePrimaryID(HVXInvitationMessage& message, const hvx::ValueDictionary& parameters) {
  const std::optional<hvx::Data> identifier = invitationRelayBytes(parameters, "VZRelayParameter_RemotePrimaryId");
  // Without an identifier the message's client info is left untouched.
  if (!identifier) return;
  hvx::ValueDictionary clientInfo;
  // The encoder takes a byte vector, hence the copy. The bytes 01 02 03, for example, become the
  // text AQID.
  const std::string text = _PXStringFromBaseData(std::vector<uint8_t>(identifier->begin(), identifier->end()));
  if (!text.empty()) clientInfo.set("remotePrimaryIdentifier", hvx::Value(text));
  // Set even when the encoded text was empty, in which case the client info is a dictionary with
  // no entries.
  message.setClientInfo(std::move(clientInfo));
}

}  // namespace

// Checks the message being delivered and then the rest of the delivery's messages. The match is on
// the message type alone, so a relay initiate to any person in any conference counts.
bool HVXDInvitationSession::_hasOutgoingRelayInitiateInFlight() const {
  std::shared_ptr<HVXInvitationSessionRegistry> registry = registry_.lock();
  std::shared_ptr<PXMessageDelivery> delivery = registry ? registry->messageDelivery() : nullptr;
  // With the registry or its delivery gone there is nothing to wait for, so a cancel is not held
  // back.
  if (!delivery) return false;
  // The cast gives null for a null pointer as well as for another type, so an idle delivery needs
  // no test of its own.
  if (std::dynamic_pointer_cast<HVXRelayInitiateMessage>(delivery->currentMessage())) return true;
  for (const std::shared_ptr<HVXBaseMessage>& message : delivery->allMessages()) {
    if (std::dynamic_pointer_cast<HVXRelayInitiateMessage>(message)) return true;
  }
  return false;
}

// Common first step of the three sends. On true the message has its session token, peer ID and
// peer token; on false none of these is set and the caller must not send it. The call type is
// written in both cases. The trace format must take two text values, the person and then the call
// type's name.
bool HVXDInvitationSession::prepareRelayMessage(HVXInvitationMessage& message, int64_t action, const char* traceFormat,
                                                const std::string& relayID, const std::string& person,
                                                int64_t* callType) {
  // Looked up first because the conference may be known to the other side under a different token
  // than its ID here.
  const std::optional<hvx::Data> mapped = _mappedSessionTokenForConferenceID(relayID);
  HVXConferencePeerMaps* maps = conferencePeerMaps();
  // The lookups form a chain, from person to peer ID to push token. Either may come back empty,
  // and the peer ID goes to the checks below in that state.
  const std::optional<std::string> peerID =
      maps ? maps->peerIDForDiplayIDDisplayIDConferenceID(uniqueID_, person, relayID) : std::nullopt;
  const std::optional<hvx::Data> peerToken =
      maps ? maps->pushTokenForPeerIDPeerIDConferenceID(uniqueID_, peerID, relayID) : std::nullopt;
  *callType = _callTypeForConferenceID(relayID);
  // Logged before the checks, so this line alone does not prove that a message went out.
  QLAlwaysLog(kInvitationRelayVQLog, traceFormat, QLTruncatedLoggingStringForString(person),
              HVXInvitationCallTypeName(*callType));
  // The action code is what differs between the sends here; the call type is narrowed to 32 bits
  // for this call.
  if (!relayControlChecksPassActionCallTypeConferenceIDWithPersonPropertiesPeerID(
          action, static_cast<int32_t>(*callType), relayID, person, std::nullopt, peerID)) {
    return false;
  }
  // Without a mapped token the conference ID itself is read as hex, so an ID of "0a1b" gives the
  // two bytes 0a and 1b.
  message.setSessionToken(mapped ? mapped : HVXInvitationDataFromHexString(relayID));
  message.setPeerID(peerID);
  message.setPeerPushToken(peerToken);
  return true;
}

void HVXDInvitationSession::relaySendInitateRequestToPerson(const std::string& relayID,
                                                             const hvx::ValueDictionary& parameters,
                                                             const std::string& person) {
  platform::assertMainQueue();
  auto message = std::make_shared<HVXRelayInitiateMessage>();
  int64_t callType = 0;
  if (!prepareRelayMessage(*message, kInvitationRelayInitiateAction, "Sending relay initate to: %@  callType: %@",
                           relayID, person, &callType)) {
    return;
  }
  message->setSelfPushToken(pushToken());
  message->setSelfNATType(invitationRelayInteger(parameters, "VZRelayParameter_SelfNatType"));
  message->setSelfNATIP(invitationRelayBytes(parameters, "VZRelayParameter_SelfNatIP"));
  message->setPeerNATType(invitationRelayInteger(parameters, "VZRelayParameter_PeerNatType"));
  message->setPeerNATIP(invitationRelayBytes(parameters, "VZRelayParameter_PeerNatIP"));
  invitationRelaySetRemotePrimaryID(*message, parameters);
  sendWithEnvelope(message, callType,
                   HVXMessageUserInfo{{"ID", std::any(person)},
                                      {"conference", std::any(relayID)},
                                      {"sendDate", std::any(platform::Clock::now())}});
}

void HVXDInvitationSession::relaySendUpdateToPerson(const std::string& relayID, const hvx::ValueDictionary& parameters,
                                                     const std::string& person) {
  platform::assertMainQueue();
  auto message = std::make_shared<HVXRelayUpdateMessage>();
  int64_t callType = 0;
  if (!prepareRelayMessage(*message, kInvitationRelayUpdateAction, "Sending relay update to: %@   callType: %@",
                           relayID, person, &callType)) {
    return;
  }
  message->setSelfPushToken(pushToken());
  invitationRelayCopy(*message, parameters, "VZRelayType", "t");
  invitationRelayCopy(*message, parameters, "VZRelayParameter_ConnectionID", "k");
  invitationRelayCopy(*message, parameters, "VZRelayParameter_TransactionID", "q");
  invitationRelayCopy(*message, parameters, "VZRelayParameter_Token", "r");
  invitationRelayCopy(*message, parameters, "VZRelayParameter_RelayBlob", "L");
  // The receiver binds its channel to this side's address as its relay sees it.
  invitationRelayCopy(*message, parameters, "VZRelayParameter_SelfRelayNatIP", "U");
  invitationRelayCopy(*message, parameters, "VZRelayParameter_SelfRelayNatPort", "V");
  invitationRelaySetRemotePrimaryID(*message, parameters);
  sendWithEnvelope(message, callType,
                   HVXMessageUserInfo{{"ID", std::any(person)},
                                      {"conference", std::any(relayID)},
                                      {"sendDate", std::any(platform::Clock::now())}});
}

void HVXDInvitationSession::relaySendCancelToPerson(const std::string& relayID, const hvx::ValueDictionary& parameters,
                                                     const std::string& person) {
  platform::assertMainQueue();
  relayCancelWithRetry(relayID, parameters, person, 0);
}

// Calls itself through a timer until no relay initiate is in flight or the tries run out. The
// parameters are copied for each wait, so the caller's dictionary may change or go away in the
// meantime.
void HVXDInvitationSession::relayCancelWithRetry(const std::string& relayID, const hvx::ValueDictionary& parameters,
                                                  const std::string& person, int attempt) {
  // A cancel that overtook the initiate could reach the peer first, and the initiate arriving
  // after it would then stand uncancelled.
  if (_hasOutgoingRelayInitiateInFlight()) {
    // Held back at most kCancelRetryLimit tries, so that a stuck delivery cannot keep it forever.
    if (attempt + 1 >= kCancelRetryLimit) {
      // The count starts at 0, hence the added 1. With a limit of 3, tries 0 and 1 are
      // rescheduled, and try 2 logs 3 tries and drops the cancel for good.
      QLWarn(kInvitationRelayLog,
             "%@ - giving up the relay cancel to %@ after %d tries while a relay initiate is in flight", description(),
             QLTruncatedLoggingStringForString(person), static_cast<int64_t>(attempt + 1));
      return;
    }
    // A strong reference keeps the session alive through the wait. The session must already be
    // owned by a shared_ptr, otherwise shared_from_this throws.
    std::shared_ptr<HVXDInvitationSession> self = shared_from_this();
    ql_dispatch_after(
        [self, relayID, parameters, person, attempt] { self->relayCancelWithRetry(relayID, parameters, person, attempt + 1); },
        kCancelRetryDelaySeconds);
    return;
  }
  auto message = std::make_shared<HVXRelayCancelMessage>();
  int64_t callType = 0;
  // Peer ID, token and permission are resolved now and not when the cancel was requested, so after
  // a wait they reflect the conference's current state.
  if (!prepareRelayMessage(*message, kInvitationRelayCancelAction, "Sending relay cancel to: %@  callType: %@", relayID,
                           person, &callType)) {
    return;
  }
  message->setReason(0);
  invitationRelayCopy(*message, parameters, "VZRelayType", "t");
  invitationRelayCopy(*message, parameters, "VZRelayParameter_ConnectionID", "k");
  // The cancel names both ends of the relay: this side's address and port here, the peer's under
  // the capital letters below.
  invitationRelayCopy(*message, parameters, "VZRelayParameter_SelfRelayIP", "h");
  invitationRelayCopy(*message, parameters, "VZRelayParameter_SelfRelayPort", "o");
  invitationRelayCopyPeerRelayIP(*message, parameters, "H");
  invitationRelayCopy(*message, parameters, "VZRelayParameter_PeerRelayPort", "O");
  // Carries no send date, unlike the initiate and the update, so code reading the user info must
  // allow for its absence.
  sendWithEnvelope(message, callType, HVXMessageUserInfo{{"ID", std::any(person)}, {"conference", std::any(relayID)}});
}

}  // namespace hvx::relaytest
