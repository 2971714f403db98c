// What a session does with each command its peer sends after the INVITATION (ACCEPT, DECLINE,
// CANCEL, MESSAGE, END, REINITIATE), and the reinitiation exchange by which two connected relay
// sessions bring up a new allocation and global link without ending.
#include <algorithm>
#include <memory>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/core/api/HVXDaemonListenerProtocol.h"
#include "HVXAgent/relay/api/HVXTrexaAllocator.h"
#include "HVXAgent/sessions/api/HVXDSessionController.h"
#include "HVXAgent/sessions/session/HVXDSession.h"
#include "HVXAgent/sessions/session/SessionLog.h"
#include "HVXAgent/sessions/session/SessionOptionReads.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/instances/Instances.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/log/LoggingStringForArray.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/messaging/QJCoding.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/DispatchAfter.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/TokenURIs.h"
#include "platform/strings/VZIDs.h"

namespace hvx::sessions {

namespace {

constexpr uint32_t kSessionIncomingReasonDeclined = 2;
constexpr uint32_t kSessionIncomingReasonCancelled = 5;
constexpr uint32_t kSessionIncomingReasonEndedByPeer = 7;
constexpr uint32_t kSessionIncomingReasonNoRemoteConnectionData = 9;
constexpr uint32_t kSessionIncomingReasonNoVersionOrParticipant = 14;
constexpr uint32_t kSessionIncomingReasonPeerHadNoNetwork = 15;
constexpr uint32_t kSessionIncomingRemoteReasonAnsweredElsewhere = 29;
constexpr uint32_t kSessionIncomingRemoteReasonDeclinedElsewhere = 30;
constexpr int64_t kSessionIncomingPeerDeclineReasonNoNetwork = 13;
constexpr double kSessionIncomingCancelDelay = 1.0;
constexpr std::string_view kSessionIncomingSecureControlMessageKey = "HVXGlobalLinkOptionUseSecureControlMessageKey";

std::optional<hvx::Data> sessionIncomingTokenOf(const std::string& destination) {
  std::optional<std::vector<uint8_t>> token;
  hvx::_stripPotentialTokenURIWithToken(destination, &token);
  if (!token || token->empty()) return std::nullopt;
  return *token;
}

std::optional<hvx::Data> sessionIncomingData(const hvx::ValueDictionary& message, std::string_view key) {
  const hvx::Value* value = message.find(key);
  const hvx::Data* data = value ? value->dataValue() : nullptr;
  if (!data) return std::nullopt;
  return *data;
}

void sessionIncomingRecomputeCriticalReliability() {
  if (std::shared_ptr<::HVXDSessionController> controller = hvx::Instances::existingInstance<::HVXDSessionController>())
    controller->updateCriticalReliabilityState();
}

std::string sessionIncomingTokenText(const std::optional<hvx::Data>& token) {
  return token ? hvx::truncatedLoggingStringForBytes(*token) : std::string("(null)");
}

}  // namespace

bool HVXDSession::_isValidSender(const std::string& originator, bool throughPairedDevice) const {
  if (originator.empty()) return false;
  // The placeholder names no device: only paired-device delivery, which has no sender token,
  // may speak for it, and only to a session with the paired device.
  if (hvx::asciiEqualIgnoringCase(originator, HVXDefaultPairedDevice)) {
    return throughPairedDevice && std::any_of(destinations_.begin(), destinations_.end(), [this](const std::string& d) {
             return _destinationIsDefaultPairedDevice(d);
           });
  }
  return _isValidDestination(originator);
}

void HVXDSession::tellSessionClients(std::string_view entitlement,
                                     const std::function<void(const std::shared_ptr<HVXDaemonListenerProtocol>&)>& tell) {
  std::shared_ptr<::HVXDaemon> daemon = ::HVXDaemon::sharedInstance();
  if (!daemon) return;
  std::shared_ptr<::HVXDAccountController> registry = ::HVXDAccountController::sharedInstance();
  std::shared_ptr<HVXDAccount> account = registry ? registry->accountWithUniqueID(accountID_) : nullptr;
  std::shared_ptr<HVXDService> service = account ? account->service() : nullptr;
  auto context = std::make_shared<QLMessageContext>();
  context->setShouldBoost(true);
  ::HVXDaemon::EventProxy broadcaster = daemon->broadcasterForTopicEntitlementCommandMessageContext(
      service ? std::optional<std::string>(service->pushTopic()) : std::nullopt, std::string(entitlement),
      std::nullopt, context);
  if (broadcaster) tell(broadcaster);
}

// ---- ACCEPT ----

void HVXDSession::receivedAcceptMessageFromID(const hvx::ValueDictionary& message, const std::string& originator,
                                              bool throughPairedDevice) {
  submitQMTMetricsForHVXSessionAcceptReceived();
  startConnectingDate_ = platform::Clock::now();
  // Only an initiator still waiting for an answer takes an ACCEPT, and only from an invitee.
  if (!isInitiator_ || state_ > kStateInvited) {
    hvx::logDefault(kSessionLog,
                    "Ignoring incoming accept from %@, session is not waiting for an invite response anymore",
                    QLTruncatedLoggingStringForString(originator));
    return;
  }
  if (!_isValidSender(originator, throughPairedDevice)) {
    hvx::logDefault(kSessionLog, "Ignoring ACCEPT from %@, %@, not in destinations: %@",
                    QLTruncatedLoggingStringForString(originator), uniqueID_, QLLoggingStringForArray(destinations_));
    return;
  }
  const bool fromPairedDevice = _destinationIsDefaultPairedDevice(originator);
  const std::optional<hvx::Data> blob = sessionIncomingData(message, HVXDSessionMessageBlob);
  if (!fromPairedDevice && (!blob || blob->empty()) && !enableTrexa_) {
    hvx::logWarning(kSessionLog, "No remote blob, bailing...");
    _endSessionWithReason(kSessionIncomingReasonNoRemoteConnectionData);
    return;
  }
  const std::optional<std::string> participantID = sessionStringOption(message, HVXDSessionMessageParticipantID);
  if (!participantID || participantID->empty()) {
    hvx::logWarning(kSessionLog, "No participantID, bailing...");
    _endSessionWithReason(kSessionIncomingReasonNoVersionOrParticipant);
    return;
  }
  const std::optional<int64_t> version = sessionIntegerOption(message, HVXDSessionMessageVersion);
  if (!version) {
    hvx::logWarning(kSessionLog, "No message version, bailing...");
    _endSessionWithReason(kSessionIncomingReasonNoVersionOrParticipant);
    return;
  }
  peerProtocolVersion_ = static_cast<uint32_t>(*version);
  hvx::logDefault(kSessionLog, "Setting peer protocol version to %d", static_cast<int64_t>(peerProtocolVersion_));
  auto valueOf = [&message](std::string_view key) -> std::optional<hvx::Value> {
    const hvx::Value* value = message.find(key);
    if (!value) return std::nullopt;
    return *value;
  };
  remoteUseCloudPairedControlChannel_ = valueOf(HVXDSessionMessageUseCloudPairedControlChannel);
  remoteUsePhoneVelithLocalMessage_ = valueOf(HVXDSessionMessageUsePhoneVelithLocalMessage);
  useStunMICheck_ = sessionBoolOption(message, HVXDSessionMessageUseStunMessageIntegrity);
  useSecureTXControlMessage_ = sessionBoolOption(message, HVXDSessionMessageUseSecureTXControlMessage);

  if (isLegacy_) {
    const std::optional<hvx::Data> keyBytes = sessionIncomingData(message, HVXDSessionMessageKeyMaterial);
    const std::optional<int64_t> ssrc = sessionIntegerOption(message, HVXDSessionMessageSelfSSRC);
    const std::optional<int64_t> sequence = sessionIntegerOption(message, HVXDSessionMessageSelfSeqStart);
    // Key material of any other length than 60 bytes counts as missing.
    if (!keyBytes || keyBytes->size() != kHVXSessionKeyMaterialLength || !ssrc || !sequence) {
      encryptionInitialized_ = false;
      _endSessionWithReason(kEndReasonEncryptionFailed);
      return;
    }
    SSRCRecv_ = static_cast<uint32_t>(*ssrc);
    seqRecvStart_ = static_cast<uint16_t>(*sequence);
    for (size_t i = 0; i < keyMaterial_.size(); ++i) keyMaterial_[i] ^= (*keyBytes)[i];
    if (!setUpLegacyPacketTransform(true)) {
      _endSessionWithReason(kEndReasonEncryptionFailed);
      return;
    }
  }

  _clearAllTimers();
  state_ = kStateAccepted;
  const std::optional<hvx::Data> acceptorToken = sessionIncomingTokenOf(originator);
  hvx::logDefault(kSessionLog, "Received ACCEPT from %@, session %@, fromToken %@.",
                  QLTruncatedLoggingStringForString(originator), uniqueID_, sessionIncomingTokenText(acceptorToken));
  Destinations toCancel;
  for (const std::string& destination : destinations_) {
    if (fromPairedDevice && _destinationIsDefaultPairedDevice(destination)) continue;
    const std::optional<hvx::Data> token = sessionIncomingTokenOf(destination);
    if (token && acceptorToken && *token == *acceptorToken) continue;
    hvx::logDefault(kSessionLog, "Adding %@ to set to cancel", QLTruncatedLoggingStringForString(destination));
    toCancel.push_back(destination);
  }
  if (!toCancel.empty()) {
    hvx::logDefault(kSessionLog, "Canceling invitations to %@", QLLoggingStringForArray(toCancel));
    sendCancelInvitationToDestinationsRemoteEndReasonData(toCancel, kSessionIncomingRemoteReasonAnsweredElsewhere,
                                                          std::nullopt);
  }
  std::shared_ptr<::HVXUTunController> tunnel = ::HVXUTunController::sharedInstance();
  if (fromPairedDevice && tunnel) tunnel->stopUDPGlobalLinkForDevice(uniqueID_);
  destinations_ = Destinations{originator};
  remoteBlob_ = blob;
  _setConnectionTimeoutTimer();

  if (!isLegacy_) {
    hvx::logDefault(kSessionLog, "Starting connection with remote blob");
    if (fromPairedDevice) {
      openSocketToDevice(std::string(kHVXDefaultPairedDeviceID));
    } else {
      openSocketToDevice(uniqueID_);
      if (!enableTrexa_) {
        if (tunnel) tunnel->startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck(uniqueID_, true, participantID,
                                                                                            useStunMICheck_);
      } else if (std::shared_ptr<HVXTrexaAllocator> allocator = HVXTrexaAllocator::sharedInstance()) {
        const std::optional<std::string> relaySessionID =
            acceptorToken ? allocator->getRelaySessionIDForHVXSessionIDPushToken(uniqueID_, *acceptorToken)
                          : std::nullopt;
        if (!relaySessionID) {
          hvx::logDefault(kSessionLog, "Accepted relay-session-id %@ waits for TX connection.", relaySessionID);
          allocator->setInitiatorsAcceptedTokenPushToken(uniqueID_, acceptorToken);
        } else {
          hvx::ValueDictionary options;
          options.set(std::string(kSessionIncomingSecureControlMessageKey), hvx::Value(useSecureTXControlMessage_));
          hvx::logDefault(kSessionLog, "Accepted relay-session-id %@.", *relaySessionID);
          if (tunnel) tunnel->setAcceptedRelaySessionRelaySessionIDOptions(uniqueID_, relaySessionID, options);
        }
      }
    }
  } else {
    hvx::logDefault(kSessionLog, "Starting legacy connection with remote blob");
    if (connection_) {
      if (blob) connection_->receivedRemoteConnectionData(*blob);
      connection_->startConnectionAsInitiatorPeerProtocolVersionErrorHandler(true, peerProtocolVersion_,
                                                                             legacyStartErrorHandler());
    }
  }

  const std::string uniqueID = uniqueID_;
  const std::optional<hvx::Data> context = sessionIncomingData(message, HVXDSessionMessageContext);
  tellSessionClients(kHVXSessionEntitlement, [&](const std::shared_ptr<HVXDaemonListenerProtocol>& clients) {
    clients->sessionAcceptReceivedFromIDWithData(uniqueID, originator, context);
  });
  sessionIncomingRecomputeCriticalReliability();
}

// ---- DECLINE, CANCEL, MESSAGE, END ----

void HVXDSession::receivedDeclineMessageFromID(const hvx::ValueDictionary& message, const std::string& originator,
                                               bool throughPairedDevice) {
  hvx::logDefault(kSessionLog, "Received DECLINE %@ from %@, %@", hvx::Value(message),
                  QLTruncatedLoggingStringForString(originator), uniqueID_);
  submitQMTMetricsForHVXSessionDeclineReceived();
  if (!_isValidSender(originator, throughPairedDevice)) {
    hvx::logDefault(kSessionLog, "Ignoring Decline from %@, %@, not in destinations: %@",
                    QLTruncatedLoggingStringForString(originator), uniqueID_, QLLoggingStringForArray(destinations_));
    return;
  }
  hvx::logDefault(kSessionLog, "Invite was declined, notifying everyone I invited: %@",
                  QLLoggingStringForArray(destinations_));
  sendCancelInvitationToDestinationsRemoteEndReasonData(destinations_, kSessionIncomingRemoteReasonDeclinedElsewhere,
                                                        std::nullopt);
  _clearAllTimers();
  destinations_ = Destinations{originator};
  const std::optional<hvx::Data> context = sessionIncomingData(message, HVXDSessionMessageContext);
  uint32_t reason = kSessionIncomingReasonDeclined;
  if (context) {
    const std::optional<hvx::ValueDictionary> decoded = QJDecodeDictionary(*context);
    const std::optional<int64_t> declineReason =
        decoded ? sessionIntegerOption(*decoded, "declinereason") : std::nullopt;
    if (declineReason && static_cast<uint32_t>(*declineReason) == kSessionIncomingPeerDeclineReasonNoNetwork)
      reason = kSessionIncomingReasonPeerHadNoNetwork;
  }
  const std::string uniqueID = uniqueID_;
  tellSessionClients(kHVXSessionEntitlement, [&](const std::shared_ptr<HVXDaemonListenerProtocol>& clients) {
    clients->sessionDeclineReceivedFromIDWithData(uniqueID, originator, context);
  });
  _endSessionWithReason(reason);
}

void HVXDSession::receivedCancelMessageFromID(const hvx::ValueDictionary& message, const std::string& originator,
                                              bool throughPairedDevice) {
  hvx::logDefault(kSessionLog, "Received CANCEL %@ from %@, %@", hvx::Value(message),
                  QLTruncatedLoggingStringForString(originator), uniqueID_);
  submitQMTMetricsForHVXSessionCancelReceived();
  if (!_isValidSender(originator, throughPairedDevice)) {
    hvx::logDefault(kSessionLog, "Ignoring CANCEL from %@, %@, not in destinations: %@",
                    QLTruncatedLoggingStringForString(originator), uniqueID_, QLLoggingStringForArray(destinations_));
    return;
  }
  _clearAllTimers();
  destinations_ = Destinations{originator};
  std::shared_ptr<HVXDSession> self = shared_from_this();
  ql_dispatch_after(
      [self, message, originator] {
        const std::optional<hvx::Data> context = sessionIncomingData(message, HVXDSessionMessageContext);
        const std::string uniqueID = self->uniqueID_;
        self->tellSessionClients(kHVXSessionEntitlement, [&](const std::shared_ptr<HVXDaemonListenerProtocol>& clients) {
          clients->sessionCancelReceivedFromIDWithData(uniqueID, originator, context);
        });
        const std::optional<int64_t> remoteReason = sessionIntegerOption(message, HVXDSessionMessageRemoteEndReason);
        self->_endSessionWithReason(remoteReason ? static_cast<uint32_t>(*remoteReason)
                                                 : kSessionIncomingReasonCancelled);
      },
      kSessionIncomingCancelDelay);
}

void HVXDSession::receivedSessionMessageFromID(const hvx::ValueDictionary& message, const std::string& originator,
                                               bool throughPairedDevice) {
  hvx::logDefault(kSessionLog, "Received MESSAGE %@ from %@, %@", hvx::Value(message),
                  QLTruncatedLoggingStringForString(originator), uniqueID_);
  if (!_isValidSender(originator, throughPairedDevice)) return;
  const std::optional<hvx::Data> info = sessionIncomingData(message, HVXDSessionMessageInfo);
  const std::string uniqueID = uniqueID_;
  tellSessionClients(kHVXSessionPrivateEntitlement, [&](const std::shared_ptr<HVXDaemonListenerProtocol>& clients) {
    clients->sessionMessageReceivedFromIDWithData(uniqueID, originator, info);
  });
}

void HVXDSession::receivedEndMessageFromID(const hvx::ValueDictionary& message, const std::string& originator,
                                           bool throughPairedDevice) {
  hvx::logDefault(kSessionLog, "Received END %@ from %@, %@", hvx::Value(message),
                  QLTruncatedLoggingStringForString(originator), uniqueID_);
  if (!_isValidSender(originator, throughPairedDevice)) return;
  const std::optional<hvx::Data> context = sessionIncomingData(message, HVXDSessionMessageContext);
  const std::string uniqueID = uniqueID_;
  tellSessionClients(kHVXSessionPrivateEntitlement, [&](const std::shared_ptr<HVXDaemonListenerProtocol>& clients) {
    clients->sessionEndReceivedFromIDWithData(uniqueID, originator, context);
  });
  _endSessionWithReason(kSessionIncomingReasonEndedByPeer);
}

// ---- REINITIATE ----

void HVXDSession::receivedReinitiateMessageFromID(const hvx::ValueDictionary& message, const std::string& originator,
                                                  bool throughPairedDevice) {
  if (!_isValidSender(originator, throughPairedDevice)) return;
  const int64_t subcommand = sessionIntegerOption(message, HVXDSessionMessageReinitiateSubcommand).value_or(0);
  switch (subcommand) {
    case 1: _receivedReinitiateRequestMessageFromID(message, originator); return;
    case 2: _receivedReinitiateTeardownMessageFromID(message, originator); return;
    case 3: _receivedReinitiateTeardownAckMessageFromID(message, originator); return;
    case 4: _receivedReinitiateBringupMessageFromID(message, originator); return;
    case 5: _receivedReinitiateBringupAckMessageFromID(message, originator); return;
    default:
      hvx::logDefault(kSessionLog, "Unhandled reinitiate subcommand type %@ for session %@", subcommand, uniqueID_);
  }
}

bool HVXDSession::_supportsReinitiate() const {
  return clientType_ == kClientTypeCalling && enableTrexa_ && useTXDirectly_;
}

void HVXDSession::_reinitiate() {
  hvx::logDefault(kSessionLog, "Reinitiate called for session %@", uniqueID_);
  if (!_supportsReinitiate()) {
    hvx::logDefault(kSessionLog, "Session %@ reinitiate called, but we don't support reinitiate", uniqueID_);
    return;
  }
  if (state_ != kStateStarted) {
    hvx::logDefault(kSessionLog, "Session %@ reinitiate called, but our current state is not connected (current state: %u)",
                    uniqueID_, state_);
    return;
  }
  if (isWithDefaultPairedDevice()) {
    hvx::logDefault(kSessionLog, "Session %@ reinitiate called, but this session is with the default paired device",
                    uniqueID_);
    return;
  }
  if (!isInitiator_) {
    hvx::logDefault(kSessionLog, "Session %@ reinitiate: sending request for initiator to kick off reinitiate flow",
                    uniqueID_);
    _sendReinitiateMessageWithSubcommand(1);
    submitQMTMetricsForHVXSessionReinitiateRequested();
    // An initiator that is gone never answers: the request has the initiator's deadline.
    _setReinitiateTimer();
    return;
  }
  state_ = kStateReinitiating;
  submitQMTMetricsForHVXSessionReinitiateStarted();
  enableSKE_ = false;
  const uint64_t generation = ++reinitiateGeneration_;
  reinitiateTeardownSent_ = false;
  // The watch of the old link (still armed when the peer's request started this) would start a
  // second reinitiation once the bring-up is back in 5; it starts again with the new link.
  _clearPacketLossTimer();
  _setReinitiateTimer();
  if (std::shared_ptr<HVXTrexaAllocator> allocator = HVXTrexaAllocator::sharedInstance())
    allocator->invalidateSession(uniqueID_);
  hvx::logDefault(kSessionLog, "Session %@ reinitiate: disconnecting global link", uniqueID_);
  std::shared_ptr<::HVXUTunController> tunnel = ::HVXUTunController::sharedInstance();
  if (!tunnel) return;
  std::shared_ptr<HVXDSession> self = shared_from_this();
  tunnel->disconnectGlobalLinkCompletionHandler(uniqueID_, [self, generation](const std::optional<HVXError>& error) {
    if (error) hvx::logDefault(kSessionLog, "disconnectGlobalLink during reinitiate failed with error %@", error->description());
    // A later exchange, or this one's deadline, has already stopped this link; another stop now
    // could take the link a later exchange brought up.
    if (generation != self->reinitiateGeneration_ || self->reinitiateTeardownSent_) return;
    if (self->state_ == kStateReinitiating) {
      self->finishInitiatorTeardown();
      return;
    }
    // The session ended while its link went down: the link still goes (the end's own disconnect
    // of a link already disconnecting never completes), but no teardown is sent for an
    // exchange that is over.
    hvx::logDefault(kSessionLog,
                    "Session %@ reinitiate: the session ended (state %u), stopping the global link only",
                    self->uniqueID_, self->state_);
    self->reinitiateTeardownSent_ = true;
    if (std::shared_ptr<::HVXUTunController> current = ::HVXUTunController::sharedInstance())
      current->stopGlobalLink(self->uniqueID_);
  });
}

void HVXDSession::finishInitiatorTeardown() {
  if (reinitiateTeardownSent_) return;
  reinitiateTeardownSent_ = true;
  if (std::shared_ptr<::HVXUTunController> tunnel = ::HVXUTunController::sharedInstance())
    tunnel->stopGlobalLink(uniqueID_);
  _sendReinitiateMessageWithSubcommand(2);
}

void HVXDSession::_receivedReinitiateRequestMessageFromID(const hvx::ValueDictionary& message,
                                                          const std::string& /*originator*/) {
  hvx::logDefault(kSessionLog, "Reinitiate request message received for session %@: %@", uniqueID_, hvx::Value(message));
  _reinitiate();
}

void HVXDSession::_receivedReinitiateTeardownMessageFromID(const hvx::ValueDictionary& message,
                                                           const std::string& /*originator*/) {
  hvx::logDefault(kSessionLog, "Reinitiate teardown message received for session %@: %@", uniqueID_, hvx::Value(message));
  if (!_supportsReinitiate()) {
    hvx::logDefault(kSessionLog, "Session %@ received reinitiate teardown message, but we don't support reinitiate",
                    uniqueID_);
    return;
  }
  if (state_ != kStateStarted) {
    hvx::logDefault(kSessionLog,
                    "Session %@ received reinitiate teardown message, but our current state is not connected (current state: %u)",
                    uniqueID_, state_);
    return;
  }
  state_ = kStateReinitiating;
  enableSKE_ = false;
  const uint64_t generation = ++reinitiateGeneration_;
  _clearPacketLossTimer();
  _setReinitiateTimer();
  if (std::shared_ptr<HVXTrexaAllocator> allocator = HVXTrexaAllocator::sharedInstance())
    allocator->invalidateSession(uniqueID_);
  hvx::logDefault(kSessionLog, "Session %@ reinitiate teardown: disconnecting global link", uniqueID_);
  if (std::shared_ptr<::HVXUTunController> tunnel = ::HVXUTunController::sharedInstance()) {
    const std::string uniqueID = uniqueID_;
    std::weak_ptr<::HVXUTunController> weakTunnel = tunnel;
    std::weak_ptr<HVXDSession> weakSelf = weak_from_this();
    reinitiateLinkDisconnecting_ = true;
    tunnel->disconnectGlobalLinkCompletionHandler(
        uniqueID, [weakTunnel, weakSelf, uniqueID, generation](const std::optional<HVXError>& error) {
          if (error)
            hvx::logDefault(kSessionLog, "disconnectGlobalLink during reinitiate teardown failed with error %@",
                            error->description());
          // The link under the session's ID may be the new allocation's by now, when the old one
          // was stopped for it: only the old one is stopped here.
          if (std::shared_ptr<HVXDSession> self = weakSelf.lock()) {
            if (generation != self->reinitiateGeneration_ || !self->reinitiateLinkDisconnecting_) return;
            self->reinitiateLinkDisconnecting_ = false;
          }
          if (std::shared_ptr<::HVXUTunController> owner = weakTunnel.lock()) owner->stopGlobalLink(uniqueID);
        });
  }
  _sendReinitiateMessageWithSubcommand(3);
}

void HVXDSession::_receivedReinitiateTeardownAckMessageFromID(const hvx::ValueDictionary& message,
                                                              const std::string& /*originator*/) {
  hvx::logDefault(kSessionLog, "Reinitiate teardown ack message received for session %@: %@", uniqueID_,
                  hvx::Value(message));
  if (state_ != kStateReinitiating) {
    hvx::logDefault(kSessionLog,
                    "Session %@ received reinitiate teardown ack message, but our current state is not reinitiating (current state: %u)",
                    uniqueID_, state_);
    return;
  }
  hvx::logDefault(kSessionLog, "Session %@ reinitiate: setting up new TX allocation", uniqueID_);
  requestRelayAllocation();
  _sendReinitiateMessageWithSubcommand(4);
}

void HVXDSession::_receivedReinitiateBringupMessageFromID(const hvx::ValueDictionary& message,
                                                          const std::string& /*originator*/) {
  hvx::logDefault(kSessionLog, "Reinitiate bringup message received for session %@: %@", uniqueID_, hvx::Value(message));
  if (state_ != kStateReinitiating) {
    hvx::logDefault(kSessionLog,
                    "Session %@ received reinitiate bringup message, but our current state is not reintiating (current state: %u)",
                    uniqueID_, state_);
    return;
  }
  hvx::logDefault(kSessionLog, "Session %@ reinitiate bringup: requesting allocation for recipient", uniqueID_);
  if (std::shared_ptr<HVXTrexaAllocator> allocator = HVXTrexaAllocator::sharedInstance())
    allocator->requestAllocationForRecipient(uniqueID_);
  // The deadline stays until the new allocation's link connects.
  state_ = kStateStarted;
  _sendReinitiateMessageWithSubcommand(5);
}

void HVXDSession::_receivedReinitiateBringupAckMessageFromID(const hvx::ValueDictionary& message,
                                                             const std::string& originator) {
  hvx::logDefault(kSessionLog, "Reinitiate bringup ack message received for session %@: %@", uniqueID_,
                  hvx::Value(message));
  if (state_ != kStateReinitiating) {
    hvx::logDefault(kSessionLog,
                    "Session %@ received reinitiate bringup ack message, but our current state is not reintiating (current state: %u)",
                    uniqueID_, state_);
    return;
  }
  const std::optional<hvx::Data> token = sessionIncomingTokenOf(originator);
  std::shared_ptr<HVXTrexaAllocator> allocator = HVXTrexaAllocator::sharedInstance();
  const std::optional<std::string> relaySessionID =
      allocator && token ? allocator->getRelaySessionIDForHVXSessionIDPushToken(uniqueID_, *token) : std::nullopt;
  hvx::ValueDictionary options;
  options.set(std::string(kSessionIncomingSecureControlMessageKey), hvx::Value(useSecureTXControlMessage_));
  hvx::logDefault(kSessionLog, "Reinitiate accepted relay-session-id %@", relaySessionID);
  if (std::shared_ptr<::HVXUTunController> tunnel = ::HVXUTunController::sharedInstance())
    tunnel->setAcceptedRelaySessionRelaySessionIDOptions(uniqueID_, relaySessionID, options);
  // The deadline stays until the new allocation's link connects.
  state_ = kStateStarted;
  submitQMTMetricsForHVXSessionReinitiateConnected();
}

}  // namespace hvx::sessions
