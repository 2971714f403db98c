// The messages an invitation session sends: initiate, respond (accept, decline, busy), reject,
// cancel and the generic session message, each with the protocol's envelope.
#include <algorithm>
#include <any>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/relaytest/api/HVXVQProperties.h"
#include "HVXAgent/relaytest/codecs/HVXInvitationFieldCodecs.h"
#include "HVXAgent/relaytest/messages/HVXInvitationMessage.h"
#include "HVXAgent/relaytest/peers/HVXConferencePeerMaps.h"
#include "HVXAgent/relaytest/registry/HVXInvitationSessionRegistry.h"
#include "HVXAgent/relaytest/session/HVXDInvitationSession.h"
#include "platform/delivery/PXMessageDelivery.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/plist/PlistDictionaryDecoder.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/DispatchAfter.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/VZIDs.h"

namespace hvx::relaytest {

namespace {

// Two log categories split the output of this code. The first takes operational warnings and the
// envelope trace, the second the short record of what was sent to whom.
const hvx::LogHandle kInvitationSendLog = hvx::LogHandle(hvx::LogFamily::HVX, "Invitation");
const hvx::LogHandle kInvitationSendVQLog = hvx::LogHandle(hvx::LogFamily::HVX, "VQ");

// These codes tell the _check... methods which operation is being tried. They are passed to those
// checks alone and are not written into the messages built below.
constexpr int64_t kInvitationSendInitiateAction = 1;
constexpr int64_t kInvitationSendCancelAction = 3;
constexpr int64_t kInvitationSendRespondAction = 4;
constexpr int64_t kInvitationSendMessageAction = 6;

using SendProperties = HVXDInvitationSession::Properties;

// Gives null both for an absent dictionary and for a missing key, so callers test once. The
// pointer refers into the dictionary passed in, which must outlive its use.
const hvx::Value* invitationSendFind(const std::optional<hvx::ValueDictionary>& dictionary, std::string_view key) {
  return dictionary ? dictionary->find(key) : nullptr;
}

// A nested dictionary: property-list data of one, or the dictionary itself.
std::optional<hvx::ValueDictionary> invitationSendNested(const SendProperties& properties, std::string_view key) {
  const hvx::Value* value = invitationSendFind(properties, key);
  if (!value) return std::nullopt;
  if (const hvx::ValueDictionary* dictionary = value->dictionaryValue()) return *dictionary;
  // Bytes are taken as a binary property list. When they cannot be decoded the result is the same
  // as for a missing key, apart from the warning, so callers go on with no nested values. A value
  // of another kind gives nullopt without a log line.
  if (const hvx::Data* bytes = value->dataValue()) {
    hvx::PlistDictionaryResult decoded = hvx::decodeBinaryPlistDictionary(std::span<const uint8_t>(*bytes));
    if (decoded) return std::move(*decoded.dictionary);
    QLWarn(kInvitationSendLog, "Unreadable %@ (%d bytes)", std::string(key), static_cast<int64_t>(bytes->size()));
  }
  return std::nullopt;
}

// Copies the bytes out, so the result does not depend on the dictionary's lifetime. A value that
// is not data counts as missing.
std::optional<hvx::Data> invitationSendBytes(const std::optional<hvx::ValueDictionary>& dictionary,
                                             std::string_view key) {
  const hvx::Value* value = invitationSendFind(dictionary, key);
  const hvx::Data* bytes = value ? value->dataValue() : nullptr;
  return bytes ? std::optional<hvx::Data>(*bytes) : std::nullopt;
}

// Accepts the ways a number may arrive, trying integer, then boolean, then real. True gives 1, and
// a real loses its fraction, so 2.9 gives 2. Text is not parsed and counts as missing.
std::optional<int64_t> invitationSendInteger(const std::optional<hvx::ValueDictionary>& dictionary,
                                             std::string_view key) {
  const hvx::Value* value = invitationSendFind(dictionary, key);
  if (!value) return std::nullopt;
  if (std::optional<int64_t> number = value->int64Value()) return number;
  if (std::optional<bool> flag = value->boolValue()) return *flag ? 1 : 0;
  if (std::optional<double> real = value->doubleValue()) return static_cast<int64_t>(*real);
  return std::nullopt;
}

std::optional<uint64_t> invitationSendSessionID(const std::optional<hvx::ValueDictionary>& dictionary) {
  const std::optional<int64_t> number = invitationSendInteger(dictionary, HVXVQPropertySessionID);
  if (!number) return std::nullopt;
  // Keeps the low 32 bits, so a session ID stored as a signed number comes out unsigned: -1
  // becomes 4294967295, and 4294967297 becomes 1.
  return static_cast<uint64_t>(*number) & 0xffffffffu;
}

// Shortens both strings before they reach the log. A format with one placeholder leaves the second
// argument at its empty default.
void invitationSendTrace(std::string_view format, const std::string& first, const std::string& second = {}) {
  QLAlwaysLog(kInvitationSendVQLog, format, QLTruncatedLoggingStringForString(first),
              QLTruncatedLoggingStringForString(second));
}

// The peer maps may answer with no list or with an empty one, and both mean there is nobody to
// address.
bool invitationSendListEmpty(const std::optional<hvx::Value::Array>& list) { return !list || list->empty(); }

}  // namespace

// A preference of 1 second or more replaces the timeout of every message sent through this
// session. Zero or a negative value leaves the message's own timeout in force, cut to whole
// seconds, so 30.7 becomes 30.
double HVXDInvitationSession::_messageTimeoutTimeForMessage(const HVXBaseMessage& message) const {
  const int64_t override = QLGetCachedDomainIntForKey("com.vexlo.conference", "MessageDeliveryTimeout");
  if (override >= 1) {
    QLWarn(kInvitationSendLog, "Using override timeout for message delivery of %ld seconds", override);
    return static_cast<double>(override);
  }
  return std::trunc(message.timeout());
}

void HVXDInvitationSession::sendWithEnvelope(const std::shared_ptr<HVXInvitationMessage>& message, int64_t callType,
                                             HVXMessageUserInfo bookkeeping) {
  platform::assertMainQueue();
  message->setTopic(topicForCallType(callType));
  message->setUserInfo(std::move(bookkeeping));
  message->setCompletionBlock(active_ ? completionBlock_ : HVXMessageCompletion());
  message->setTimeout(_messageTimeoutTimeForMessage(*message));
  message->setIDCertificate(callerCertForCallType(callType));
  message->setIdentityPrivateKey(callerPrivateKey());
  message->setSelfURI(callerURI());
  std::shared_ptr<HVXInvitationSessionRegistry> registry = registry_.lock();
  std::shared_ptr<PXMessageDelivery> delivery = registry ? registry->messageDelivery() : nullptr;
  if (!delivery) {
    QLWarn(kInvitationSendLog, "%@ - no invitation delivery for %@", description(), std::string(message->className()));
    return;
  }
  const std::optional<hvx::ValueDictionary> body = message->messageBody();
  QLLog(kInvitationSendLog, "%@ - sending %@ (body of %d keys)", description(), std::string(message->className()),
        static_cast<int64_t>(body ? body->size() : 0));
  delivery->sendMessage(message);
}

// ---- initiate ----

void HVXDInvitationSession::requestVCWithPersonPropertiesConference(const std::string& person,
                                                                    const Properties& properties,
                                                                    const std::string& conferenceID) {
  platform::assertMainQueue();
  invitationSendTrace("Sending invitation to: %@   from: %@", person, callerURI().value_or(""));
  const std::string uri = hvx::_URIFromVZIDType(person, hvx::_VZBestGuessVZIDType(person));
  const std::optional<hvx::ValueDictionary> conference = invitationSendNested(properties, HVXVQPropertyConferenceData);
  const std::optional<int64_t> audio = invitationSendInteger(properties, HVXVQPropertyAudioOnly);
  const hvx::Value* ongoingValue = invitationSendFind(properties, HVXVQPropertyOngoingConferenceID);
  const std::string* ongoing = ongoingValue ? ongoingValue->stringValue() : nullptr;
  const bool reinitiate = invitationSendFind(properties, HVXVQPropertyCallIsReinitiate) != nullptr;
  const int64_t callType = audio.value_or(0) != 0 ? 1 : 0;
  const std::string& cid = conferenceID;
  if (!_checkRegistrationAndFailIfNecessaryActionCallTypeConferenceIDWithPersonProperties(
          kInvitationSendInitiateAction, callType, cid, person, properties) ||
      !_checkManagedProfileAndFailIfNecessaryActionCallTypeConferenceIDWithPersonProperties(
          kInvitationSendInitiateAction, callType, cid, person, properties) ||
      !_checkAliasInfoAndFailIfNecessaryWithActionCallTypeConferenceIDWithPersonProperties(
          kInvitationSendInitiateAction, callType, cid, person, properties) ||
      !_checkForBadPeerIDWithActionCallTypeConferenceIDWithPersonPropertiesPeerID(
          kInvitationSendInitiateAction, callType, cid, person, properties, uri)) {
    return;
  }
  auto message = std::make_shared<HVXInitiateMessage>();
  message->setSelfNATType(invitationSendInteger(conference, HVXVQPropertyNATType));
  message->setSelfNatIP(invitationSendBytes(conference, HVXVQPropertyNATIP));
  message->setSelfPushToken(pushToken());
  message->setSelfBlob(invitationSendBytes(conference, HVXVQPropertyICEData));
  if (ongoing) message->setSessionToken(HVXInvitationDataFromHexString(*ongoing));
  hvx::Value::Array peers;
  std::vector<std::string> seen;
  if (const hvx::Value* invitees = invitationSendFind(conference, HVXVQPropertyInviteesList)) {
    if (const hvx::Value::Array* list = invitees->arrayValue()) {
      for (const hvx::Value& invitee : *list) {
        const std::string* text = invitee.stringValue();
        if (!text) continue;
        const std::string inviteeURI = hvx::_URIFromVZIDType(*text, hvx::_VZBestGuessVZIDType(*text));
        if (std::find(seen.begin(), seen.end(), inviteeURI) != seen.end()) continue;
        seen.push_back(inviteeURI);
        peers.push_back(hvx::Value(hvx::ValueDictionary{{"raw-id", hvx::Value(inviteeURI)}}));
      }
    }
  }
  message->setPeers(std::move(peers));
  const std::optional<uint64_t> sessionID = invitationSendSessionID(conference);
  hvx::ValueDictionary clientInfo;
  HVXInvitationClientInfoSetSessionID(sessionID, &clientInfo);
  HVXInvitationClientInfoSetAudioOnly(audio ? std::optional<uint64_t>(*audio != 0 ? 1 : 0) : std::nullopt, &clientInfo);
  if (reinitiate) HVXInvitationClientInfoSetIsReinitiate(1, &clientInfo);
  HVXInvitationClientInfoSetKeyExchangeData(invitationSendBytes(conference, HVXVQPropertySKEData), &clientInfo);
  HVXInvitationClientInfoSetHasReinitiateCapability(1, &clientInfo);
  message->setClientInfo(std::move(clientInfo));

  hvx::ValueDictionary region;
  std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
  std::shared_ptr<HVXDAccount> found = accounts ? accounts->accountWithUniqueID(uniqueID_) : nullptr;
  std::optional<std::string> number;
  if (found && found->accountType() == 1) {
    if (std::optional<std::string> id = regionID()) region.set("region-id", hvx::Value(*id));
    if (std::optional<std::string> extra = regionServerContext()) region.set("extra", hvx::Value(*extra));
    number = regionBasePhoneNumber();
    std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
    if (device && device->isTelephonyDevice()) {
      const std::optional<std::string> own = device->telephoneNumber();
      if (own && !own->empty()) number = own;
    }
  } else {
    number = phoneNumber();
  }
  if (number) region.set("base-phone-number", hvx::Value(*number));
  message->setRegionInformation(std::move(region));

  HVXMessageUserInfo bookkeeping{
      {"ID", std::any(person)}, {"conference", std::any(conferenceID)}, {"sendDate", std::any(platform::Clock::now())}};
  if (sessionID) bookkeeping["sessionID"] = std::any(static_cast<int64_t>(*sessionID));
  if (properties) bookkeeping["properties"] = std::any(*properties);
  sendWithEnvelope(message, callType, std::move(bookkeeping));
}

// ---- respond ----

void HVXDInvitationSession::respondToVCInvitationWithPersonPropertiesConference(const std::string& person,
                                                                                const Properties& properties,
                                                                                const std::string& conferenceID) {
  platform::assertMainQueue();
  const int64_t callType = _callTypeForConferenceID(conferenceID);
  HVXConferencePeerMaps* maps = conferencePeerMaps();
  const std::optional<std::string> peerID =
      maps ? maps->peerIDForDiplayIDDisplayIDConferenceID(uniqueID_, person, conferenceID) : std::nullopt;
  const std::optional<hvx::Data> peerToken =
      maps ? maps->pushTokenForPeerIDPeerIDConferenceID(uniqueID_, peerID, conferenceID) : std::nullopt;
  const std::optional<int64_t> response = invitationSendInteger(properties, HVXVQPropertyResponse);
  const std::optional<hvx::ValueDictionary> answer = invitationSendNested(properties, HVXVQPropertyResponseData);
  const std::optional<uint64_t> sessionID = invitationSendSessionID(answer);
  if (!_checkRegistrationAndFailIfNecessaryActionCallTypeConferenceIDWithPersonProperties(
          kInvitationSendRespondAction, callType, conferenceID, person, properties) ||
      !_checkConferenceIDAndFailIfNecessaryWithActionCallTypeConferenceIDWithPersonProperties(
          kInvitationSendRespondAction, callType, conferenceID, person, properties) ||
      !_checkManagedProfileAndFailIfNecessaryActionCallTypeConferenceIDWithPersonProperties(
          kInvitationSendRespondAction, callType, conferenceID, person, properties) ||
      !_checkAliasInfoAndFailIfNecessaryWithActionCallTypeConferenceIDWithPersonProperties(
          kInvitationSendRespondAction, callType, conferenceID, person, properties) ||
      !_checkForBadPeerIDWithActionCallTypeConferenceIDWithPersonPropertiesPeerID(
          kInvitationSendRespondAction, callType, conferenceID, person, properties, peerID)) {
    return;
  }
  hvx::ValueDictionary clientInfo;
  HVXInvitationClientInfoSetSessionID(sessionID, &clientInfo);
  if (const std::optional<int64_t> able = invitationSendInteger(properties, HVXVQPropertyHasReinitiateCapability)) {
    HVXInvitationClientInfoSetHasReinitiateCapability(static_cast<uint64_t>(*able), &clientInfo);
  }
  HVXInvitationClientInfoSetKeyExchangeData(invitationSendBytes(answer, HVXVQPropertySKEData), &clientInfo);

  if (response.value_or(0) != 0) {
    invitationSendTrace(
        *response == 1 ? "Sending decline to: %@  for conference: %@" : "Sending busy to: %@  for conference: %@",
        person, conferenceID);
    _sendRejectToPeerIDPeerTokenSessionTokenCallTypeReasonClientInfo(
        peerID, peerToken, HVXInvitationDataFromHexString(conferenceID), static_cast<int32_t>(callType), *response,
        clientInfo);
    return;
  }
  invitationSendTrace("Sending accept to: %@  for conference: %@", person, conferenceID);
  auto message = std::make_shared<HVXAcceptMessage>();
  message->setClientInfo(std::move(clientInfo));
  message->setSessionToken(HVXInvitationDataFromHexString(conferenceID));
  message->setSelfPushToken(pushToken());
  message->setSelfBlob(invitationSendBytes(answer, HVXVQPropertyICEData));
  message->setSelfNATType(invitationSendInteger(answer, HVXVQPropertyNATType));
  message->setSelfNATIP(invitationSendBytes(answer, HVXVQPropertyNATIP));
  message->setPeerID(peerID);
  message->setPeerPushToken(peerToken);
  message->setPeerBlob(invitationSendBytes(answer, HVXVQPropertyPeerICEData));
  message->setPeerNATType(invitationSendInteger(answer, HVXVQPropertyPeerNATType));
  message->setPeerNATIP(invitationSendBytes(answer, HVXVQPropertyPeerNATIP));
  HVXMessageUserInfo bookkeeping{
      {"ID", std::any(person)}, {"conference", std::any(conferenceID)}, {"sendDate", std::any(platform::Clock::now())}};
  if (response) bookkeeping["response"] = std::any(*response);
  if (sessionID) bookkeeping["sessionID"] = std::any(static_cast<int64_t>(*sessionID));
  if (properties) bookkeeping["properties"] = std::any(*properties);
  sendWithEnvelope(message, callType, std::move(bookkeeping));
}

// The peer is addressed by ID and token alone, with no peer list. The user info holds just the
// send date, so code handling the result of a reject cannot read the person or conference from it.
void HVXDInvitationSession::_sendRejectToPeerIDPeerTokenSessionTokenCallTypeReasonClientInfo(
    const std::optional<std::string>& peerID, const std::optional<hvx::Data>& peerToken,
    const std::optional<hvx::Data>& sessionToken, int32_t callType, int64_t reason,
    const std::optional<hvx::ValueDictionary>& clientInfo) {
  auto message = std::make_shared<HVXRejectMessage>();
  message->setReason(reason);
  message->setPeerID(peerID);
  message->setClientInfo(clientInfo);
  message->setSessionToken(sessionToken);
  message->setPeerPushToken(peerToken);
  message->setSelfPushToken(pushToken());
  sendWithEnvelope(message, callType, HVXMessageUserInfo{{"sendDate", std::any(platform::Clock::now())}});
}

// ---- cancel ----

void HVXDInvitationSession::cancelVCRequestWithPersonPropertiesConference(const std::string& person,
                                                                          const Properties& properties,
                                                                          const std::string& conferenceID) {
  platform::assertMainQueue();
  _cancelVCRequestWithPersonPropertiesConferencePairsToSkipReason(person, properties, conferenceID, std::nullopt,
                                                                  std::nullopt);
}

void HVXDInvitationSession::_cancelVCRequestWithPersonPropertiesConferencePairsToSkipReason(
    const std::string& person, const Properties& properties, const std::string& conferenceID,
    const PairList& pairsToSkip, const std::optional<int64_t>& reason) {
  cancelWithRetry(person, properties, conferenceID, pairsToSkip, reason, 0);
}

// Every attempt starts from the beginning: token, call type, checks and peers are worked out
// again. A retry therefore uses peers that were recorded after the previous attempt, and also
// stops if a check has begun to fail.
void HVXDInvitationSession::cancelWithRetry(const std::string& person, const Properties& properties,
                                            const std::string& conferenceID, const PairList& pairsToSkip,
                                            const std::optional<int64_t>& reason, int attempt) {
  const std::optional<hvx::Data> mapped = _mappedSessionTokenForConferenceID(conferenceID);
  const int64_t callType = _callTypeForConferenceID(conferenceID);
  // Read from the top level of the properties, whereas initiate and respond take it from their
  // nested data.
  const std::optional<uint64_t> sessionID = invitationSendSessionID(properties);
  if (!_checkRegistrationAndFailIfNecessaryActionCallTypeConferenceIDWithPersonProperties(
          kInvitationSendCancelAction, callType, conferenceID, person, properties) ||
      !_checkManagedProfileAndFailIfNecessaryActionCallTypeConferenceIDWithPersonProperties(
          kInvitationSendCancelAction, callType, conferenceID, person, properties) ||
      !_checkAliasInfoAndFailIfNecessaryWithActionCallTypeConferenceIDWithPersonProperties(
          kInvitationSendCancelAction, callType, conferenceID, person, properties)) {
    return;
  }
  HVXConferencePeerMaps* maps = conferencePeerMaps();
  std::optional<hvx::Value::Array> peers =
      maps ? maps->peerInfoForDisplayIDDisplayIDConferenceIDSkippingPairs(uniqueID_, person, conferenceID, pairsToSkip)
           : std::nullopt;
  // Peers may be filed under the conference's mapped token instead of the caller's ID. The token's
  // hexadecimal form is tried as a second name, but only if it differs, since the same name would
  // repeat the lookup that just came back empty.
  if (invitationSendListEmpty(peers) && mapped && maps) {
    const std::string serverName = HVXInvitationHexStringFromData(*mapped);
    if (serverName != conferenceID) {
      peers = maps->peerInfoForDisplayIDDisplayIDConferenceIDSkippingPairs(uniqueID_, person, serverName, pairsToSkip);
    }
  }
  if (invitationSendListEmpty(peers)) {
    // An initiate still under way may yet bring in peers, so an empty list is not final. With none
    // in flight there is nothing to wait for, and the cancel ends here.
    if (_hasOutgoingInvitationInFlight()) {
      // Attempts count from 0, so attempt + 1 is the number of tries made, this one included. With
      // a limit of 3, attempts 0 and 1 would schedule another and attempt 2 would give up.
      if (attempt + 1 >= kCancelRetryLimit) {
        QLWarn(kInvitationSendLog, "%@ - giving up the cancel to %@ after %d tries while an initiate is in flight",
               description(), QLTruncatedLoggingStringForString(person), static_cast<int64_t>(attempt + 1));
      } else {
        // The block owns the session and copies of the arguments. The parameters are references
        // that may be gone when the delay ends, and the shared pointer keeps the session alive
        // until then.
        std::shared_ptr<HVXDInvitationSession> self = shared_from_this();
        ql_dispatch_after(
            [self, person, properties, conferenceID, pairsToSkip, reason, attempt] {
              self->cancelWithRetry(person, properties, conferenceID, pairsToSkip, reason, attempt + 1);
            },
            kCancelRetryDelaySeconds);
      }
    }
    // Reached whenever the list is empty, even right after a retry was scheduled. This log line
    // alone therefore does not show that the cancel was abandoned.
    QLAlwaysLog(kInvitationSendVQLog, "No peers to send cancel invitation to, ignoring");
    return;
  }
  invitationSendTrace("Sending cancel invitation to: %@", person);
  auto message = std::make_shared<HVXCancelMessage>();
  // The mapped token is preferred. Without a mapping the conference ID itself is read as
  // hexadecimal text.
  message->setSessionToken(mapped ? mapped : HVXInvitationDataFromHexString(conferenceID));
  // The reason is sent only when some pairs are being skipped. Reason 5 with a non-empty skip list
  // goes out as 5, but with no list or an empty one it becomes 0.
  message->setReason(invitationSendListEmpty(pairsToSkip) ? 0 : reason.value_or(0));
  message->setPeers(std::move(peers));
  hvx::ValueDictionary clientInfo;
  HVXInvitationClientInfoSetSessionID(sessionID, &clientInfo);
  message->setClientInfo(std::move(clientInfo));
  sendWithEnvelope(message, callType,
                   HVXMessageUserInfo{{"ID", std::any(person)},
                                      {"conference", std::any(conferenceID)},
                                      {"sendDate", std::any(platform::Clock::now())}});
}

// Cancels the invitation at a person's other peers, leaving out skipPairs. It turns the peer ID
// back into a display ID and uses the ordinary cancel, including its checks and retries.
void HVXDInvitationSession::_cancelOtherInvitesForPeerIDSkipPairsPropertiesConferenceReason(
    const std::optional<std::string>& peerID, const PairList& skipPairs, const Properties& properties,
    const std::string& conferenceID, const std::optional<int64_t>& reason) {
  HVXConferencePeerMaps* maps = conferencePeerMaps();
  if (!maps) return;
  // The pairs found only answer whether anyone is left to cancel. They are not passed on, because
  // the cancel makes its own lookup with the same skip list. Stopping here on an empty list also
  // avoids starting retries for nothing.
  const std::optional<hvx::Value::Array> pairs =
      maps->peerIDPushTokensPairsForPeerIDPeerIDConferenceIDSkippingPairs(uniqueID_, peerID, conferenceID, skipPairs);
  if (invitationSendListEmpty(pairs)) return;
  const std::optional<std::string> person = maps->displayIDForPeerIDPeerIDConferenceID(uniqueID_, peerID, conferenceID);
  _cancelVCRequestWithPersonPropertiesConferencePairsToSkipReason(person.value_or(""), properties, conferenceID,
                                                                  skipPairs, reason);
}

// ---- the generic session message ----

void HVXDInvitationSession::sendAVMessageToPersonSessionIDTypeUserInfoConference(
    const std::string& person, uint32_t sessionID, uint32_t type, const std::optional<hvx::ValueDictionary>& userInfo,
    const std::string& conferenceID) {
  platform::assertMainQueue();
  if (type != 1000 && type != 1001 && type != 1500) {
    QLLog(kInvitationSendLog, " => Not sending, not supported message type: %d", static_cast<int64_t>(type));
    return;
  }
  const std::optional<hvx::Data> mapped = _mappedSessionTokenForConferenceID(conferenceID);
  const int64_t callType = _callTypeForConferenceID(conferenceID);
  const Properties none;
  if (!_checkRegistrationAndFailIfNecessaryActionCallTypeConferenceIDWithPersonProperties(
          kInvitationSendMessageAction, callType, conferenceID, person, none) ||
      !_checkManagedProfileAndFailIfNecessaryActionCallTypeConferenceIDWithPersonProperties(
          kInvitationSendMessageAction, callType, conferenceID, person, none) ||
      !_checkAliasInfoAndFailIfNecessaryWithActionCallTypeConferenceIDWithPersonProperties(
          kInvitationSendMessageAction, callType, conferenceID, person, none)) {
    return;
  }
  invitationSendTrace("Sending generic message to: %@", person);
  HVXConferencePeerMaps* maps = conferencePeerMaps();
  auto message = std::make_shared<HVXSendMessage>();
  message->setSessionToken(mapped ? mapped : HVXInvitationDataFromHexString(conferenceID));
  message->setReason(static_cast<int64_t>(type));
  message->setPeers(
      maps ? maps->peerInfoForDisplayIDDisplayIDConferenceIDSkippingPairs(uniqueID_, person, conferenceID, std::nullopt)
           : std::nullopt);
  hvx::ValueDictionary clientInfo;
  HVXInvitationClientInfoSetSessionID(sessionID, &clientInfo);
  if (userInfo) clientInfo.set("info", hvx::Value(*userInfo));
  message->setClientInfo(std::move(clientInfo));
  message->setSelfPushToken(pushToken());
  sendWithEnvelope(message, callType,
                   HVXMessageUserInfo{{"ID", std::any(person)}, {"conference", std::any(conferenceID)}});
}

}  // namespace hvx::relaytest
