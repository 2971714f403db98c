// The client's side of an invitation: the initiator invites or cancels, the receiver accepts or
// declines. Each chooses the session's data path (default paired device, relay, tunnel
// connection data or the legacy connection), moves the state and arms or clears the timers.
// As the client asks: none of these tests the state.
#include <algorithm>
#include <memory>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "HVXAgent/relay/api/HVXTrexaAllocator.h"
#include "HVXAgent/sessions/api/HVXDSessionController.h"
#include "HVXAgent/sessions/session/HVXDSession.h"
#include "HVXAgent/sessions/session/SessionLog.h"
#include "HVXAgent/sessions/session/SessionOptionReads.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "platform/log/LoggingStringForArray.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/runtime/Clock.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/VZIDs.h"

namespace hvx::sessions {

namespace {

// An account type that confines invitations to the default paired device. A session without an
// account is given type -1 below, so the restriction never applies to it.
constexpr int64_t kSessionInvitationsLocalAccountType = 2;
// Reasons for ending the session on this side, passed to _endSessionWithReason. What the other
// side is told travels separately, in the cancel or decline message.
constexpr uint32_t kSessionInvitationsReasonDeclined = 2;
constexpr uint32_t kSessionInvitationsReasonCancelled = 5;
constexpr uint32_t kSessionInvitationsReasonNoConnectionData = 8;
constexpr uint32_t kSessionInvitationsReasonNoRemoteConnectionData = 9;
constexpr uint32_t kSessionInvitationsReasonNoNetwork = 13;

// Gives null when there is no registry or the ID is empty. Callers carry on without an account: an
// invitation then treats every unpaired destination as remote, and a relay allocation goes out
// with no identity and an empty service name.
std::shared_ptr<HVXDAccount> sessionInvitationsAccount(const std::string& accountID) {
  std::shared_ptr<::HVXDAccountController> registry = ::HVXDAccountController::sharedInstance();
  return registry && !accountID.empty() ? registry->accountWithUniqueID(accountID) : nullptr;
}

void sessionInvitationsRecomputeCriticalReliability() {
  if (std::shared_ptr<::HVXDSessionController> controller = hvx::Instances::existingInstance<::HVXDSessionController>())
    controller->updateCriticalReliabilityState();
}

const char* sessionInvitationsYesNo(bool value) { return value ? "YES" : "NO"; }

}  // namespace

// ---- inviting ----

void HVXDSession::sendInvitationWithOptionsDeclineOnError(const std::optional<hvx::ValueDictionary>& options,
                                                          bool declineOnError) {
  _sendInvitationWithOptionsDataDeclineOnError(options, std::nullopt, declineOnError);
}

void HVXDSession::sendInvitationWithDataDeclineOnError(const std::optional<hvx::Data>& data, bool declineOnError) {
  _sendInvitationWithOptionsDataDeclineOnError(std::nullopt, data, declineOnError);
}

void HVXDSession::_sendInvitationWithOptionsDataDeclineOnError(const std::optional<hvx::ValueDictionary>& options,
                                                               const std::optional<hvx::Data>& data,
                                                               bool declineOnError) {
  if (isLegacy_ && !connection_) {
    hvx::logWarning(kSessionLog, "No legacy connection, bailing...");
    return;
  }
  std::shared_ptr<HVXDSession> self = shared_from_this();
  auto connectionDataHandler = [self, options, data, declineOnError](const std::optional<hvx::Data>& connectionData,
                                                                     const std::optional<HVXError>& error) {
    // A session that ended while its data was made sends nothing.
    if (self->state_ == kStateEnded) {
      self->inviteDestinations_.reset();
      return;
    }
    if (!connectionData || error) {
      hvx::logWarning(kSessionLog, "Failed to get connection data with error %@, _isLegacy %@",
                      error ? error->description() : std::string("(null)"), sessionInvitationsYesNo(self->isLegacy_));
      self->_endSessionWithReason(kSessionInvitationsReasonNoConnectionData);
    } else {
      hvx::logDefault(kSessionLog, "Got connection data %@, _isLegacy %@", hvx::Value(*connectionData),
                      sessionInvitationsYesNo(self->isLegacy_));
      self->_sendInvitationMessageWithOptionsContextDataDeclineOnErrorConnectionData(options, data, declineOnError,
                                                                                    connectionData);
    }
    self->inviteDestinations_.reset();
  };

  std::shared_ptr<HVXDAccount> account = sessionInvitationsAccount(accountID_);
  const int64_t accountType = account ? account->accountType() : -1;
  Destinations kept;
  Destinations paired;
  Destinations remote;
  for (const std::string& destination : destinations_) {
    if (_destinationIsDefaultPairedDevice(destination)) {
      paired.push_back(destination);
      kept.push_back(destination);
      continue;
    }
    if (accountType == kSessionInvitationsLocalAccountType) {
      hvx::logDefault(kSessionLog, "Using local account, can only send invitation to active device, ignoring %@...",
                      QLTruncatedLoggingStringForString(destination));
      continue;
    }
    if (account && hvx::asciiHasPrefixIgnoringCase(destination, "device:")) {
      const std::optional<hvx::ValueDictionary> device =
          account->dependentRegistrationMatchingUUID(hvx::_stripVZIDPrefix(destination));
      if (device && sessionBoolOption(*device, HVXDevicePropertyDefaultLocalDevice) &&
          !sessionBoolOption(*device, HVXDevicePropertyIsActivePairedDevice)) {
        hvx::logDefault(kSessionLog, "Trying to send invite to inactive device, ignoring %@...",
                        QLTruncatedLoggingStringForString(destination));
        continue;
      }
    }
    remote.push_back(destination);
    kept.push_back(destination);
  }
  destinations_ = std::move(kept);

  if (!paired.empty()) {
    inviteDestinations_ = paired;
    connectionDataHandler(hvx::Data{}, std::nullopt);
    _setInvitationTimeoutTimer();
  }
  if (!remote.empty()) {
    inviteDestinations_ = remote;
    const bool pairedInvited = !paired.empty();
    runNetworkAvailabilityCheckWithCompletionBlock(
        [self, remote, pairedInvited, options, data, declineOnError, connectionDataHandler](bool networkOk) {
          hvx::logDefault(kSessionLog, "Done with outgoing network availability check; networkOkForSession: %@",
                          sessionInvitationsYesNo(networkOk));
          if (self->state_ == kStateEnded) {
            hvx::logDefault(kSessionLog, "Session %@ has ended; NOT sending remote invitations!", self->uniqueID_);
            return;
          }
          // The paired part may have taken the invite destinations in between.
          self->inviteDestinations_ = remote;
          if (!networkOk) {
            hvx::logDefault(kSessionLog,
                            "Network availability check indicated that we should not attempt to send remote invitation(s)");
            if (!pairedInvited) {
              hvx::logWarning(kSessionLog,
                              "%@: sendInvitationWithOptions could not find active Wifi connection, ending session with reason %d",
                              "HVXDSession", kSessionInvitationsReasonNoNetwork);
              self->_endSessionWithReason(kSessionInvitationsReasonNoNetwork);
            }
            self->inviteDestinations_.reset();
            return;
          }
          hvx::logDefault(kSessionLog, "Creating connection data, _isLegacy: %@", sessionInvitationsYesNo(self->isLegacy_));
          if (self->isLegacy_) {
            if (self->connection_) self->connection_->createConnectionDataHandler(false, connectionDataHandler);
          } else if (self->enableTrexa_) {
            self->requestRelayAllocation();
            self->_sendInvitationMessageWithOptionsContextDataDeclineOnErrorConnectionData(options, data,
                                                                                          declineOnError, std::nullopt);
            self->inviteDestinations_.reset();
          } else if (std::shared_ptr<::HVXUTunController> tunnel = ::HVXUTunController::sharedInstance()) {
            tunnel->createConnectionDataForDeviceLocalPartyIDDataReadyHandler(self->uniqueID_, self->participantID_,
                                                                             connectionDataHandler);
          } else {
            connectionDataHandler(std::nullopt, std::nullopt);
          }
          self->_setInvitationTimeoutTimer();
        });
  }
  state_ = kStateInvited;
  submitQMTMetricsForHVXSessionInvitationSentWithNumberOfRecipients(
      hvx::Value(static_cast<int64_t>(destinations_.size())));
  sessionInvitationsRecomputeCriticalReliability();
}

// Asks the allocator for a relay allocation for all of destinations_ under this session's ID.
// Without an allocator it returns quietly. Account, certificate and sender are each optional, and
// a missing one is passed on as absent or empty rather than stopping the request.
void HVXDSession::requestRelayAllocation() {
  std::shared_ptr<HVXTrexaAllocator> allocator = HVXTrexaAllocator::sharedInstance();
  if (!allocator) return;
  std::shared_ptr<HVXDAccount> account = sessionInvitationsAccount(accountID_);
  std::optional<hvx::Data> identity;
  if (account) {
    const std::optional<hvx::Value> certificate = account->_certForFromURI(accountID_);
    // The certificate is used only if the value really holds data; any other kind of value leaves
    // the identity absent.
    if (certificate && certificate->dataValue()) identity = *certificate->dataValue();
  }
  std::shared_ptr<HVXDService> service = account ? account->service() : nullptr;
  allocator->setupNewAllocationSessionIDFromIdentityFromURIFromServiceOptionsConnectReadyHandler(
      destinations_, uniqueID_, identity, fromID_.empty() ? std::nullopt : std::optional<std::string>(_bestGuessURI(fromID_)),
      service ? service->identifier() : std::string(), _getTrexaAllocateOptions(), nullptr);
}

// ---- cancelling ----

void HVXDSession::sendCancelInvitationToDestinationsWithData(const std::optional<Destinations>& destinations,
                                                             const std::optional<hvx::Data>& data) {
  sendCancelInvitationToDestinationsRemoteEndReasonData(destinations, 0, data);
}

// Sends the cancel message but does not end the session on the initiator's side; the
// cancelInvitation methods do that afterwards. A receiver is turned over to the decline, which
// uses only the data: the given destinations and the remote end reason are not carried along.
void HVXDSession::sendCancelInvitationToDestinationsRemoteEndReasonData(const std::optional<Destinations>& destinations,
                                                                         uint32_t remoteEndReason,
                                                                         const std::optional<hvx::Data>& data) {
  if (!isInitiator_) {
    hvx::logWarning(kSessionLog, "We are the receiver, we can only DECLINE the invite, not CANCEL");
    declineInvitationWithData(data);
    return;
  }
  _clearAllTimers();
  const hvx::ValueDictionary message = cancelMessage(remoteEndReason, data);
  // No list and an empty list both mean everyone still in destinations_. With three destinations
  // and an empty list, the cancel goes to three and the metric reports three.
  const Destinations targets = destinations && !destinations->empty() ? *destinations : destinations_;
  hvx::logDefault(kSessionLog, "Sending CANCEL %@, %@ <%@>", targets, uniqueID_, hvx::Value(message));
  _sendMessageToDestinationsWithCommand(message, targets, kCommandCancel);
  submitQMTMetricsForHVXSessionCancelSentWithRemoteEndReasonNumberOfRecipients(
      remoteEndReason, hvx::Value(static_cast<int64_t>(targets.size())));
}

// The message goes out before the session is ended, so it is built and addressed while the session
// is still in place. The two variants below keep the same order.
void HVXDSession::cancelInvitation() {
  sendCancelInvitationToDestinationsWithData(std::nullopt, std::nullopt);
  _endSessionWithReason(kSessionInvitationsReasonCancelled);
}

void HVXDSession::cancelInvitationWithData(const std::optional<hvx::Data>& data) {
  sendCancelInvitationToDestinationsWithData(std::nullopt, data);
  _endSessionWithReason(kSessionInvitationsReasonCancelled);
}

// The given reason goes only into the message for the other side. This side still ends with the
// ordinary cancelled reason, 5.
void HVXDSession::cancelInvitationWithRemoteEndedReasonOverride(uint32_t remoteEndReason) {
  sendCancelInvitationToDestinationsRemoteEndReasonData(std::nullopt, remoteEndReason, std::nullopt);
  _endSessionWithReason(kSessionInvitationsReasonCancelled);
}

// ---- accepting ----

void HVXDSession::acceptInvitation() { acceptInvitationWithData(std::nullopt); }

void HVXDSession::acceptInvitationWithData(const std::optional<hvx::Data>& data) {
  startConnectingDate_ = platform::Clock::now();
  const bool withPairedDevice = isWithDefaultPairedDevice();
  hvx::logDefault(kSessionLog,
                  "acceptInvitationWithData isWithDefaultDevice (%@) _enableTrexa (%@), _useTXDirectly (%@), _isPellux(%@)",
                  sessionInvitationsYesNo(withPairedDevice), sessionInvitationsYesNo(enableTrexa_),
                  sessionInvitationsYesNo(useTXDirectly_), sessionInvitationsYesNo(clientType_ == kClientTypeCalling));
  if (!withPairedDevice && !remoteBlob_ && !enableTrexa_) {
    hvx::logWarning(kSessionLog, "No remote blob, bailing...");
    _endSessionWithReason(kSessionInvitationsReasonNoRemoteConnectionData);
    return;
  }
  _clearAllTimers();
  _setConnectionTimeoutTimer();
  state_ = kStateAccepted;
  _registerClientChannel();

  std::optional<hvx::ValueDictionary> message;
  if (isLegacy_) {
    hvx::logDefault(kSessionLog, "acceptInvitationWithData remoteBlob %@",
                    remoteBlob_ ? hvx::Value(*remoteBlob_) : hvx::Value());
    if (connection_ && remoteBlob_) connection_->receivedRemoteConnectionData(*remoteBlob_);
    std::weak_ptr<HVXDSession> weak = weak_from_this();
    auto legacyHandler = [weak, data](const std::optional<hvx::Data>& archive, const std::optional<HVXError>& error) {
      std::shared_ptr<HVXDSession> self = weak.lock();
      if (!self) return;
      if (!archive || error) {
        hvx::logWarning(kSessionLog, "Failed to get legacy connection data with error %@",
                        error ? error->description() : std::string("(null)"));
        self->_handleConfluoError(error);
        self->_endSessionWithReason(kSessionInvitationsReasonNoConnectionData);
        return;
      }
      if (self->connection_)
        self->connection_->startConnectionAsInitiatorPeerProtocolVersionErrorHandler(false, self->peerProtocolVersion_,
                                                                                    self->legacyStartErrorHandler());
      self->_sendAcceptMessageWithContextConnectionData(data, archive);
    };
    if (connection_) {
      connection_->createConnectionDataHandler(false, legacyHandler);
    } else {
      legacyHandler(std::nullopt, std::nullopt);
    }
  } else if (withPairedDevice) {
    openSocketToDevice(std::string(kHVXDefaultPairedDeviceID));
    message = acceptMessage(AcceptForm::DefaultPairedDevice, data, std::nullopt);
  } else if (enableTrexa_) {
    if (useTXDirectly_ || clientType_ == kClientTypeCalling) sessionStartWithSocketDescriptor(-1);
    if (std::shared_ptr<HVXTrexaAllocator> allocator = HVXTrexaAllocator::sharedInstance())
      allocator->requestAllocationForRecipient(uniqueID_);
    message = acceptMessage(AcceptForm::Remote, data, std::nullopt);
  } else {
    hvx::logDefault(kSessionLog, "acceptInvitationWithData remoteBlob %@",
                    remoteBlob_ ? hvx::Value(*remoteBlob_) : hvx::Value());
    if (!localBlob_) {
      hvx::logWarning(kSessionLog, "Failed to get local connection data, bailing...");
      _endSessionWithReason(kSessionInvitationsReasonNoConnectionData);
    } else {
      openSocketToDevice(uniqueID_);
      if (std::shared_ptr<::HVXUTunController> tunnel = ::HVXUTunController::sharedInstance())
        tunnel->startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck(uniqueID_, false, std::nullopt,
                                                                               useStunMICheck_);
      message = acceptMessage(AcceptForm::Remote, data, std::nullopt);
    }
  }
  if (message) {
    hvx::logDefault(kSessionLog, "Sending ACCEPT to %@, %@ <%@>", QLLoggingStringForArray(destinations_), uniqueID_,
                    hvx::Value(*message));
    _sendMessageWithCommand(*message, kCommandAccept);
  }
  submitQMTMetricsForHVXSessionAcceptSent();
}

void HVXDSession::_sendAcceptMessageWithContextConnectionData(const std::optional<hvx::Data>& context,
                                                              const std::optional<hvx::Data>& connectionData) {
  // The builder draws this side's 60 bytes into the key material; the initiator's are combined in.
  const std::array<uint8_t, kHVXSessionKeyMaterialLength> initiators = keyMaterial_;
  std::optional<hvx::ValueDictionary> message = acceptMessage(AcceptForm::Legacy, context, connectionData);
  if (!message) return;
  for (size_t i = 0; i < keyMaterial_.size(); ++i) keyMaterial_[i] ^= initiators[i];
  if (!setUpLegacyPacketTransform(false)) {
    _endSessionWithReason(kEndReasonEncryptionFailed);
    return;
  }
  hvx::logDefault(kSessionLog, "Sending ACCEPT to %@, %@, <%@>", QLLoggingStringForArray(destinations_), uniqueID_,
                  hvx::Value(*message));
  _sendMessageWithCommand(*message, kCommandAccept);
}

// ---- declining ----

void HVXDSession::declineInvitation() { declineInvitationWithData(std::nullopt); }

void HVXDSession::declineInvitationWithData(const std::optional<hvx::Data>& data) {
  _clearAllTimers();
  const hvx::ValueDictionary message = declineMessage(data);
  hvx::logDefault(kSessionLog, "Sending DECLINE to %@, %@ <%@>", QLLoggingStringForArray(destinations_), uniqueID_,
                  hvx::Value(message));
  _sendMessageWithCommand(message, kCommandDecline);
  submitQMTMetricsForHVXSessionDeclineSent();
  _endSessionWithReason(kSessionInvitationsReasonDeclined);
}

}  // namespace hvx::sessions
