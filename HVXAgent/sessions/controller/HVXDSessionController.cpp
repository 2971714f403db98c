#include "HVXAgent/sessions/controller/HVXDSessionController.h"

#include <algorithm>
#include <utility>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/core/api/HVXDaemonListenerProtocol.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "HVXAgent/sessions/session/SessionLog.h"
#include "HVXAgent/sessions/session/SessionOptionReads.h"
#include "platform/delivery/PXMessageDelivery.h"
#include "platform/device/PXNetworkSupport.h"
#include "platform/foundation/HVXAccountType.h"
#include "platform/foundation/HVXClientRouting.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/log/DGXSessionLog.h"
#include "platform/messaging/QJCoding.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/QLMultiQueue.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/TokenURIs.h"
#include "platform/strings/VZIDs.h"
#include "platform/value/Value.h"

namespace hvx::sessions {

namespace {

constexpr std::string_view kControllerComponent = "SessionController";
constexpr double kControllerInvitationTimeout = 65;
constexpr double kControllerCommandTimeout = 10;
constexpr int64_t kControllerLocalAccountType = 2;
constexpr int64_t kControllerNetworkDeclineReason = 13;
constexpr uint32_t kControllerMissingEncryptionReason = 17;

// A warning for the structured log and the service's diagnostic log.
template <typename... Args>
void controllerWarn(const std::string& serviceName, std::string_view format, const Args&... args) {
  hvx::logWarning(kSessionControllerLog, format, args...);
  DGXWarn(serviceName, kControllerComponent, format, args...);
}

std::string controllerServiceNameOf(const std::shared_ptr<HVXDService>& service) {
  if (!service) return std::string();
  return service->displayName().value_or(service->identifier());
}

std::string controllerAccountServiceName(const std::string& accountID) {
  std::shared_ptr<::HVXDAccountController> registry = ::HVXDAccountController::sharedInstance();
  std::shared_ptr<HVXDAccount> account = registry && !accountID.empty() ? registry->accountWithUniqueID(accountID) : nullptr;
  return controllerServiceNameOf(account ? account->service() : nullptr);
}

// The destination strings of an option (an array; a set travels as one).
HVXDSession::Destinations controllerDestinationsOf(const hvx::ValueDictionary& options) {
  HVXDSession::Destinations destinations;
  const hvx::Value* value = options.find(HVXSessionDestinationsKey);
  const hvx::Value::Array* items = value ? value->arrayValue() : nullptr;
  if (!items) return destinations;
  for (const hvx::Value& item : *items) {
    const std::string* text = item.stringValue();
    if (text && !text->empty() && std::find(destinations.begin(), destinations.end(), *text) == destinations.end())
      destinations.push_back(*text);
  }
  return destinations;
}

struct ControllerSessionReads {
  std::string accountID;
  HVXDSession::Destinations destinations;
  std::string uniqueID;
  bool hasTransportType = false;
};

ControllerSessionReads controllerReadsOf(const hvx::ValueDictionary& options) {
  ControllerSessionReads reads;
  reads.accountID = sessionStringOption(options, HVXSessionAccountIDKey).value_or(std::string());
  reads.destinations = controllerDestinationsOf(options);
  reads.uniqueID = sessionStringOption(options, HVXSessionUniqueIDKey).value_or(std::string());
  reads.hasTransportType = sessionIntegerOption(options, HVXSessionTransportTypeKey).has_value();
  return reads;
}

std::optional<hvx::Value> controllerValueOf(const HVXDSessionController::Payload& payload, std::string_view key) {
  if (!payload) return std::nullopt;
  const hvx::Value* value = payload->find(key);
  if (!value) return std::nullopt;
  return *value;
}

const char* controllerCommandName(HVXDSessionController::SessionCommand command) {
  switch (command) {
    case HVXDSessionController::SessionCommand::accept: return "accept";
    case HVXDSessionController::SessionCommand::decline: return "decline";
    case HVXDSessionController::SessionCommand::cancel: return "cancel";
    case HVXDSessionController::SessionCommand::message: return "message";
    case HVXDSessionController::SessionCommand::end: return "end";
    case HVXDSessionController::SessionCommand::reinitiate: return "reinitiate";
  }
  return "unknown";
}

const char* controllerQueueDescriptionKind(HVXDSessionController::SessionCommand command) {
  switch (command) {
    case HVXDSessionController::SessionCommand::message: return "session message";
    case HVXDSessionController::SessionCommand::reinitiate: return "reinitiate teardown message";
    default: return nullptr;
  }
}

void controllerDispatch(HVXDSessionController::SessionCommand command, HVXDSession& session,
                        const hvx::ValueDictionary& payload, const std::string& originator, bool throughPairedDevice) {
  using Command = HVXDSessionController::SessionCommand;
  switch (command) {
    case Command::accept: session.receivedAcceptMessageFromID(payload, originator, throughPairedDevice); return;
    case Command::decline: session.receivedDeclineMessageFromID(payload, originator, throughPairedDevice); return;
    case Command::cancel: session.receivedCancelMessageFromID(payload, originator, throughPairedDevice); return;
    case Command::message: session.receivedSessionMessageFromID(payload, originator, throughPairedDevice); return;
    case Command::end: session.receivedEndMessageFromID(payload, originator, throughPairedDevice); return;
    case Command::reinitiate: session.receivedReinitiateMessageFromID(payload, originator, throughPairedDevice); return;
  }
}

}  // namespace

std::shared_ptr<HVXDSessionController> HVXDSessionController::create(LinkManagerSource linkManagers) {
  auto controller = std::make_shared<HVXDSessionController>();
  controller->linkManagers_ = std::move(linkManagers);
  return controller;
}

HVXDSessionController::HVXDSessionController() : sessionIDMultiQueue_(QLMultiQueue::create(platform::Queue::main())) {
  hvx::logDefault(kSessionControllerLog, "Building Message delivery");
  messageDelivery_ = PXMessageDelivery::newVPNSMessageDelivery();
  if (messageDelivery_) messageDelivery_->setUserAgent("com.vexlo.invitation-service");
  // With "HVXRelayTestEnabled" the invitation push handler of the relay-test sessions takes the
  // three invitation topics; it belongs to those sessions (RelayTestInvitationPushes, made at
  // start), which add it and log "Add invitationPushHandler for topics [...]".
}

HVXDSessionController::~HVXDSessionController() {
  if (messageDelivery_) messageDelivery_->invalidate();
}

// ---- creation ----

std::shared_ptr<::HVXDSession> HVXDSessionController::setupNewOutgoingSessionWithOptions(
    const hvx::ValueDictionary& options) {
  platform::assertMainQueue();
  const ControllerSessionReads reads = controllerReadsOf(options);
  const std::string serviceName = controllerAccountServiceName(reads.accountID);
  if (reads.accountID.empty()) {
    controllerWarn(serviceName, "Missing accountID for outgoing session, bailing...");
    return nullptr;
  }
  if (reads.destinations.empty()) {
    controllerWarn(serviceName, "Missing destinations for outgoing session, bailing...");
    return nullptr;
  }
  if (!reads.hasTransportType) {
    controllerWarn(serviceName, "Missing transport type for outgoing session, bailing...");
    return nullptr;
  }
  if (reads.uniqueID.empty()) {
    controllerWarn(serviceName, "Missing uniqueID for outgoing session, bailing...");
    return nullptr;
  }
  if (sessions_.count(reads.uniqueID) != 0) {
    controllerWarn(serviceName, "Already have an existing session with uniqueID %@, bailing...", reads.uniqueID);
    return nullptr;
  }
  SessionPointer session = HVXDSession::initWithAccountDestinationsOptions(reads.accountID, reads.destinations, options);
  if (!session) {
    controllerWarn(serviceName, "Failed to create outgoing session.");
    return nullptr;
  }
  if (linkManagers_) session->setLinkManager(linkManagers_());
  sessions_[reads.uniqueID] = Entry{session};
  updateCriticalReliabilityState();
  return session;
}

HVXDSessionController::SessionPointer HVXDSessionController::setupNewIncomingSessionWithOptions(
    const hvx::ValueDictionary& options) {
  platform::assertMainQueue();
  const ControllerSessionReads reads = controllerReadsOf(options);
  const std::string serviceName = controllerAccountServiceName(reads.accountID);
  if (reads.accountID.empty()) {
    controllerWarn(serviceName, "Missing accountID for incoming session, bailing...");
    return nullptr;
  }
  if (reads.destinations.empty()) {
    controllerWarn(serviceName, "Missing destinations for incoming session, bailing...");
    return nullptr;
  }
  if (!reads.hasTransportType) {
    controllerWarn(serviceName, "Missing transport type for incoming session, bailing...");
    return nullptr;
  }
  if (reads.uniqueID.empty()) {
    controllerWarn(serviceName, "Missing uniqueID for incoming session, bailing...");
    return nullptr;
  }
  if (sessions_.count(reads.uniqueID) != 0) {
    hvx::logDefault(kSessionControllerLog, "We already have an existing session with unique ID %@, ignoring self invite...",
                    reads.uniqueID);
    return nullptr;
  }
  SessionPointer session = HVXDSession::initWithAccountDestinationsOptions(reads.accountID, reads.destinations, options);
  if (!session) {
    controllerWarn(serviceName, "%@ - Failed to create incoming session", kControllerComponent);
    return nullptr;
  }
  if (linkManagers_) session->setLinkManager(linkManagers_());
  sessions_[reads.uniqueID] = Entry{session};
  const hvx::Value* blob = options.find(HVXDSessionMessageBlob);
  session->setRemoteBlob(blob && blob->dataValue() ? std::optional<hvx::Data>(*blob->dataValue()) : std::nullopt);
  updateCriticalReliabilityState();
  return session;
}

// ---- the INVITATION ----

void HVXDSessionController::processIncomingInvitationWithPayloadTopicFromTokenFromIDToIDMessageContext(
    const Payload& payload, const std::string& topic, const Token& fromToken, const ID& fromID, const ID& toID,
    const std::shared_ptr<QLMessageContext>& messageContext) {
  platform::assertMainQueue();
  hvx::logDefault(kSessionControllerLog, "Received incoming invitation with payload %@ topic %@ fromToken %@ fromID %@ toID %@",
                  payload ? hvx::Value(*payload) : hvx::Value(), topic, fromToken ? hvx::formatLog("<%@ bytes>", fromToken->size()) : std::string("(null)"),
                  fromID, toID);
  std::shared_ptr<::HVXDServiceController> services = ::HVXDServiceController::sharedInstance();
  std::shared_ptr<HVXDService> service = services ? services->serviceWithPushTopic(topic) : nullptr;
  const std::string serviceName = controllerServiceNameOf(service);

  const std::optional<std::string> sessionID = payload ? sessionStringOption(*payload, HVXDSessionMessageSessionID) : std::nullopt;
  if (!sessionID) {
    controllerWarn(serviceName, "No sessionID provided in invitation, bailing...");
    return;
  }

  std::shared_ptr<::HVXDAccountController> registry = ::HVXDAccountController::sharedInstance();
  std::shared_ptr<HVXDAccount> account;
  if (registry && service && toID && !toID->empty())
    account = registry->accountWithServiceNameAliasURI(service->identifier(), *toID);
  if (!account && registry && service && (!toID || toID->empty()) && fromID) {
    bool fromPairedDevice = hvx::asciiEqualIgnoringCase(*fromID, HVXDefaultPairedDevice);
    if (!fromPairedDevice && hvx::asciiHasPrefixIgnoringCase(*fromID, "device:")) {
      std::shared_ptr<::HVXPairingManager> pairing = ::HVXPairingManager::sharedInstance();
      const std::optional<std::string> paired = pairing ? pairing->pairedDeviceUniqueID() : std::nullopt;
      fromPairedDevice = paired && !paired->empty() && hvx::asciiEqualIgnoringCase(hvx::_stripVZIDPrefix(*fromID), *paired);
    }
    if (fromPairedDevice) account = registry->accountOnServiceWithType(service, kControllerLocalAccountType);
  }
  const std::string accountID = account ? account->uniqueID() : std::string();

  const std::optional<std::string> originator =
      _specificOriginatorFromIDSenderTokenAccountUniqueID(fromID, fromToken, accountID);
  if (!originator || originator->empty()) {
    controllerWarn(serviceName, "Missing originator for session invitation, bailing...");
    return;
  }

  hvx::logDefault(kSessionControllerLog, "Creating HVXSession for incoming invite");
  hvx::ValueDictionary options;
  options.set(std::string(HVXSessionAccountIDKey), hvx::Value(accountID));
  options.set(std::string(HVXSessionDestinationsKey), hvx::Value(hvx::Value::Array{hvx::Value(*originator)}));
  options.set(std::string(HVXSessionUniqueIDKey), hvx::Value(*sessionID));
  options.set(std::string(HVXSessionIsInitiatorKey), hvx::Value(false));
  struct Row {
    std::string_view option;
    std::string_view payloadKey;
    bool onlyWhenPresent;
  };
  static constexpr Row kRows[] = {
      {HVXSessionTransportTypeKey, HVXDSessionMessageTransportType, false},
      {HVXSessionPeerProtocolVersionKey, HVXDSessionMessageVersion, false},
      {HVXSessionConnectionCountHintKey, HVXDSessionMessageConnectionCountHint, false},
      {HVXSessionWaitForPreConnectionDataKey, HVXDSessionMessageNeedsToWaitForPreConnectionData, false},
      {HVXSessionDisableEncryptionKey, HVXDSessionMessageDisableEncryption, true},
      {HVXSessionSingleChannelDirectModeKey, HVXDSessionMessageSingleChannelDirectMode, true},
      {HVXSessionUseStunMessageIntegrityKey, HVXDSessionMessageUseStunMessageIntegrity, true},
      {HVXSessionUseSecureTXControlMessageKey, HVXDSessionMessageUseSecureTXControlMessage, true},
      {HVXDSessionMessageBlob, HVXDSessionMessageBlob, false},
  };
  for (const Row& row : kRows) {
    std::optional<hvx::Value> value = controllerValueOf(payload, row.payloadKey);
    if (value) {
      options.set(std::string(row.option), std::move(*value));
    } else if (!row.onlyWhenPresent) {
      hvx::logWarning(kSessionControllerLog, "Warning, missing %@ to add to %s", row.option, "options");
    }
  }

  SessionPointer session = setupNewIncomingSessionWithOptions(options);
  if (!session) {
    controllerWarn(serviceName, "Couldn't create session for invite, bailing...");
    return;
  }
  session->setTrexaSessionToken(controllerValueOf(payload, HVXDSessionMessageTrexaSessionToken));
  session->setRemoteUseCloudPairedControlChannel(controllerValueOf(payload, HVXDSessionMessageUseCloudPairedControlChannel));
  session->setRemoteUsePhoneVelithLocalMessage(controllerValueOf(payload, HVXDSessionMessageUsePhoneVelithLocalMessage));
  const bool declineOnNetworkError = sessionBoolOption(*payload, HVXDSessionMessageDeclineOnNetworkError);

  hvx::logDefault(kSessionControllerLog, "Enqueuing incoming session invitation block from %@ with key %@", *originator,
                  *sessionID);
  std::weak_ptr<HVXDSessionController> weakSelf = weak_from_this();
  std::optional<hvx::Value> transportType = controllerValueOf(payload, HVXDSessionMessageTransportType);
  sessionIDMultiQueue_->addBlockForKeyWithTimeoutDescription(
      [weakSelf, session, payload = *payload, topic, sessionID = *sessionID, toID, originator = *originator,
       transportType, messageContext, declineOnNetworkError](QLMultiQueue::Done done) mutable {
        std::shared_ptr<HVXDSessionController> self = weakSelf.lock();
        if (!self) {
          done();
          return;
        }
        self->runInvitationWork(std::move(session), std::move(payload), std::move(topic), std::move(sessionID),
                                std::move(toID), std::move(originator), std::move(transportType),
                                std::move(messageContext), declineOnNetworkError, std::move(done));
      },
      *sessionID, kControllerInvitationTimeout, hvx::formatLog("Process incoming session %@ invitation", *sessionID));
  session->submitQMTMetricsForHVXSessionInvitationReceived();
}

void HVXDSessionController::runInvitationWork(SessionPointer session, hvx::ValueDictionary payload, std::string topic,
                                              std::string sessionID, std::optional<std::string> toID,
                                              std::string originator, std::optional<hvx::Value> transportType,
                                              std::shared_ptr<QLMessageContext> messageContext,
                                              bool declineOnNetworkError, std::function<void()> done) {
  std::weak_ptr<HVXDSessionController> weakSelf = weak_from_this();
  auto declineForNetwork = [session, declineOnNetworkError] {
    if (!declineOnNetworkError) return;
    hvx::ValueDictionary reason;
    reason.set("declinereason", hvx::Value(kControllerNetworkDeclineReason));
    session->declineInvitationWithData(QJEncodeDictionary(reason));
  };
  session->runNetworkAvailabilityCheckWithCompletionBlock([=](bool networkOk) mutable {
    hvx::logDefault(kSessionControllerLog, "Done with incoming network availability check; networkOkForSession: %@",
                    sessionYesNo(networkOk));
    std::shared_ptr<HVXDSessionController> self = weakSelf.lock();
    if (!self) {
      done();
      return;
    }
    if (session->state() == HVXDSession::kStateEnded) {
      // Its invitation timer answered while the check ran.
      self->dropRefusedInvitation(session, sessionID);
      done();
      return;
    }
    if (!networkOk) {
      hvx::logDefault(kSessionControllerLog,
                      "Network availability check indicated that we should not continue to process this session invitation");
      declineForNetwork();
      self->dropRefusedInvitation(session, sessionID);
      done();
      return;
    }
    if (session->isLegacy()) {
      const hvx::Value* keyMaterial = payload.find(HVXDSessionMessageKeyMaterial);
      const hvx::Data* keyBytes = keyMaterial ? keyMaterial->dataValue() : nullptr;
      const std::optional<int64_t> ssrc = sessionIntegerOption(payload, HVXDSessionMessageSelfSSRC);
      const std::optional<int64_t> sequence = sessionIntegerOption(payload, HVXDSessionMessageSelfSeqStart);
      // Key material of any other length than 60 bytes counts as missing.
      if (!keyBytes || keyBytes->size() != kHVXSessionKeyMaterialLength || !ssrc || !sequence) {
        controllerWarn(session->serviceName(), "Missing encryption setup info, bailing...");
        session->_endSessionWithReason(kControllerMissingEncryptionReason);
        self->dropRefusedInvitation(session, sessionID);
        done();
        return;
      }
      std::copy(keyBytes->begin(), keyBytes->end(), session->keyMaterial().begin());
      session->setSSRCRecv(static_cast<uint32_t>(*ssrc));
      session->setSeqRecvStart(static_cast<uint16_t>(*sequence));
    }
    session->runConnectivityCheckWithCompletionBlock([=](bool connected) mutable {
      std::shared_ptr<HVXDSessionController> controller = weakSelf.lock();
      if (!controller) {
        done();
        return;
      }
      if (session->state() == HVXDSession::kStateEnded) {
        controller->dropRefusedInvitation(session, sessionID);
        done();
        return;
      }
      if (!connected) {
        hvx::logDefault(kSessionControllerLog, "Wifi connectivity check failed, declining invitation!");
        declineForNetwork();
        controller->dropRefusedInvitation(session, sessionID);
        done();
        return;
      }
      std::shared_ptr<::HVXDaemon> daemon = ::HVXDaemon::sharedInstance();
      if (!daemon) {
        controller->dropRefusedInvitation(session, sessionID);
        done();
        return;
      }
      daemon->enqueueBroadcastForTopicEntitlementCommandCapabilitiesMessageContext(
          [weakSelf, session, payload, topic, sessionID, toID, originator,
           transportType](const ::HVXDaemon::EventProxy& proxy) {
            if (proxy) {
              proxy->sessionInvitationReceivedWithPayloadForTopicSessionIDToIdentifierFromIDTransportType(
                  payload, topic, sessionID, toID, originator, transportType);
              return;
            }
            hvx::logDefault(kSessionControllerLog,
                            "Did not find a client that could handle the invitation for service %@, ignoring invitation...",
                            topic);
            if (std::shared_ptr<HVXDSessionController> owner = weakSelf.lock())
              owner->dropRefusedInvitation(session, sessionID);
          },
          topic, std::string(kHVXSessionEntitlement), std::nullopt, kHVXListenerCapConsumesLaunchOnDemandSessionMessages,
          messageContext);
      done();
    });
  });
}

void HVXDSessionController::dropRefusedInvitation(const SessionPointer& session, const std::string& sessionID) {
  // Only the session queued for this INVITATION is dropped: a later one under the same key stays.
  auto found = sessions_.find(sessionID);
  session->_endQuietly();
  if (found != sessions_.end() && found->second.session == session) removeSessionKey(sessionID);
  updateCriticalReliabilityState();
}

// ---- the later commands ----

void HVXDSessionController::enqueueSessionCommand(SessionCommand command, const Payload& payload,
                                                  const Token& fromToken, const ID& fromID) {
  const std::string sessionID =
      payload ? sessionStringOption(*payload, HVXDSessionMessageSessionID).value_or(std::string()) : std::string();
  SessionPointer session = realTimeSessionWithUniqueID(sessionID);
  if (!session) {
    hvx::logDefault(kSessionControllerLog, "Couldn't find session with ID %@ for %@ command, discarding message...",
                    sessionID, controllerCommandName(command));
    return;
  }
  const std::optional<std::string> originator =
      _specificOriginatorFromIDSenderTokenAccountUniqueID(fromID, fromToken, session->accountID());
  hvx::logDefault(kSessionControllerLog, "Enqueuing incoming session %@ block from %@ with key %@",
                  controllerCommandName(command), originator, sessionID);
  // Paired-device delivery carries no sender token.
  const bool throughPairedDevice = !fromToken || fromToken->empty();
  const char* kind = controllerQueueDescriptionKind(command);
  std::string description = hvx::formatLog("Process incoming session %@ %@", sessionID,
                                           kind ? std::string(kind) : std::string(controllerCommandName(command)) + " message");
  std::weak_ptr<HVXDSessionController> weakSelf = weak_from_this();
  sessionIDMultiQueue_->addBlockForKeyWithTimeoutDescription(
      [weakSelf, command, payload = *payload, originator, sessionID, throughPairedDevice](QLMultiQueue::Done done) {
        std::shared_ptr<HVXDSessionController> self = weakSelf.lock();
        // The session is looked up again: it may have been cleaned up while the block waited.
        SessionPointer current = self ? self->realTimeSessionWithUniqueID(sessionID) : nullptr;
        if (!current) {
          hvx::logDefault(kSessionControllerLog, "Session %@ went away before its %@ command ran, dropping it",
                          sessionID, controllerCommandName(command));
        } else if (self->commandHandler_) {
          self->commandHandler_(command, current, payload, originator);
        } else {
          controllerDispatch(command, *current, payload, originator.value_or(std::string()), throughPairedDevice);
        }
        done();
      },
      sessionID, kControllerCommandTimeout, std::move(description));
}

void HVXDSessionController::processIncomingSessionAcceptMessageFromTokenFromID(const Payload& payload,
                                                                              const Token& token, const ID& fromID) {
  platform::assertMainQueue();
  enqueueSessionCommand(SessionCommand::accept, payload, token, fromID);
}
void HVXDSessionController::processIncomingSessionDeclineMessageFromTokenFromID(const Payload& payload,
                                                                               const Token& token, const ID& fromID) {
  platform::assertMainQueue();
  enqueueSessionCommand(SessionCommand::decline, payload, token, fromID);
}
void HVXDSessionController::processIncomingSessionCancelMessageFromTokenFromID(const Payload& payload,
                                                                              const Token& token, const ID& fromID) {
  platform::assertMainQueue();
  enqueueSessionCommand(SessionCommand::cancel, payload, token, fromID);
}
void HVXDSessionController::processIncomingSessionMessageFromTokenFromID(const Payload& payload, const Token& token,
                                                                        const ID& fromID) {
  platform::assertMainQueue();
  enqueueSessionCommand(SessionCommand::message, payload, token, fromID);
}
void HVXDSessionController::processIncomingSessionEndMessageFromTokenFromID(const Payload& payload,
                                                                           const Token& token, const ID& fromID) {
  platform::assertMainQueue();
  enqueueSessionCommand(SessionCommand::end, payload, token, fromID);
}
void HVXDSessionController::processIncomingSessionReinitiateMessageFromTokenFromID(const Payload& payload,
                                                                                  const Token& token,
                                                                                  const ID& fromID) {
  platform::assertMainQueue();
  enqueueSessionCommand(SessionCommand::reinitiate, payload, token, fromID);
}

// ---- the originator ----

std::optional<std::string> HVXDSessionController::_specificOriginatorFromIDSenderTokenAccountUniqueID(
    const std::optional<std::string>& fromID, const std::optional<hvx::Data>& senderToken,
    const std::string& accountUniqueID) const {
  const std::string sender = fromID.value_or(std::string());
  std::string devicePart;
  if (hvx::asciiHasPrefixIgnoringCase(sender, "device:")) devicePart = hvx::_stripVZIDPrefix(sender);
  if (senderToken && !senderToken->empty()) {
    if (sender.empty()) return std::nullopt;
    return HVXCopyIDForTokenWithURI(*senderToken, sender);
  }
  if (hvx::asciiEqualIgnoringCase(sender, HVXDefaultPairedDevice)) return sender;
  if (!devicePart.empty()) {
    std::shared_ptr<::HVXPairingManager> pairing = ::HVXPairingManager::sharedInstance();
    const std::optional<std::string> paired = pairing ? pairing->pairedDeviceUniqueID() : std::nullopt;
    if (paired && hvx::asciiEqualIgnoringCase(devicePart, *paired)) return sender;
  }
  std::shared_ptr<::HVXDAccountController> registry = ::HVXDAccountController::sharedInstance();
  std::shared_ptr<HVXDAccount> account =
      registry && !accountUniqueID.empty() ? registry->accountWithUniqueID(accountUniqueID) : nullptr;
  if (!account) {
    hvx::logWarning(kSessionControllerLog, "%@ - No account found to build specificOriginator, bailing...",
                    kControllerComponent);
    return std::nullopt;
  }
  const std::optional<hvx::ValueDictionary> device =
      devicePart.empty() ? std::nullopt : account->dependentRegistrationMatchingUUID(devicePart);
  if (!device) {
    hvx::logWarning(kSessionControllerLog, "%@ - No device found to build specificOriginator, bailing...",
                    kControllerComponent);
    return std::nullopt;
  }
  const hvx::Value* token = device->find(HVXDevicePropertyPushToken);
  const hvx::Data* tokenBytes = token ? token->dataValue() : nullptr;
  if (!tokenBytes || tokenBytes->empty()) {
    hvx::logWarning(kSessionControllerLog, "%@ - No device push token found to build specificOriginator, bailing...",
                    kControllerComponent);
    return std::nullopt;
  }
  const hvx::Value* identities = device->find(HVXDevicePropertyIdentities);
  const hvx::Value::Array* list = identities ? identities->arrayValue() : nullptr;
  const hvx::Value* uri = list && !list->empty() ? list->front().find(HVXDevicePropertyIdentitiesURI) : nullptr;
  const std::string* uriText = uri ? uri->stringValue() : nullptr;
  if (!uriText || uriText->empty()) {
    hvx::logWarning(kSessionControllerLog, "%@ - No device identity found to build specificOriginator, bailing...",
                    kControllerComponent);
    return std::nullopt;
  }
  std::optional<std::string> result = HVXCopyIDForTokenWithURI(*tokenBytes, *uriText);
  hvx::logDefault(kSessionControllerLog, "original fromID %@ -> resulting specificOriginator %@", sender, result);
  return result;
}

// ---- lookup, clean-up, critical reliability ----

HVXDSessionController::SessionPointer HVXDSessionController::realTimeSessionWithUniqueID(const std::string& uniqueID) const {
  platform::assertMainQueue();
  if (uniqueID.empty()) return nullptr;
  auto found = sessions_.find(uniqueID);
  return found == sessions_.end() ? nullptr : found->second.session;
}

std::shared_ptr<::HVXDSession> HVXDSessionController::sessionWithUniqueID(const std::string& uniqueID) const {
  platform::assertMainQueue();
  if (uniqueID.empty()) {
    hvx::logWarning(kSessionControllerLog, "%@ - No unique ID provided to lookup session, bailing...",
                    kControllerComponent);
    return nullptr;
  }
  return realTimeSessionWithUniqueID(uniqueID);
}

void HVXDSessionController::cleanupSession(const std::string& uniqueID) {
  platform::assertMainQueue();
  hvx::logDefault(kSessionControllerLog, "Cleaning up session %@", uniqueID);
  SessionPointer session = realTimeSessionWithUniqueID(uniqueID);
  if (!session) return;
  session->cleanupSession();
  removeSessionKey(uniqueID);
  updateCriticalReliabilityState();
}

void HVXDSessionController::cleanupSessionsForClient(const std::string& listenerID) {
  platform::assertMainQueue();
  if (listenerID.empty()) return;
  hvx::logDefault(kSessionControllerLog, "Cleaning up session(s) for client ID: %@ because it died", listenerID);
  std::vector<std::pair<std::string, SessionPointer>> collected;
  for (const auto& [key, entry] : sessions_) {
    if (!entry.session || !entry.session->clientID()) continue;
    if (!hvx::asciiEqualIgnoringCase(*entry.session->clientID(), listenerID)) continue;
    hvx::logDefault(kSessionControllerLog, "Cleaning up session: %@ for client ID: %@", entry.session->description(),
                    listenerID);
    collected.emplace_back(key, entry.session);
  }
  for (const auto& item : collected) {
    item.second->endSession();
    item.second->cleanupSession();
  }
  for (const auto& item : collected) removeSessionKey(item.first);
  if (!collected.empty()) updateCriticalReliabilityState();
}

void HVXDSessionController::updateCriticalReliabilityState() {
  platform::assertMainQueue();
  const bool anyLive = std::any_of(sessions_.begin(), sessions_.end(), [](const auto& item) {
    return item.second.session && item.second.session->state() != HVXDSession::kStateEnded;
  });
  hvx::logDefault(kSessionControllerLog, "Updating critical reliability, any sessions need critical state: %@",
                  sessionYesNo(anyLive));
  if (std::shared_ptr<PXNetworkSupport> network = PXNetworkSupport::sharedInstance())
    network->setEnableCriticalReliability(anyLive);
}

void HVXDSessionController::removeSessionKey(const std::string& key) {
  // The entry's session may be destroyed by the erase: hold it until the table is consistent.
  auto found = sessions_.find(key);
  if (found == sessions_.end()) return;
  Entry removed = std::move(found->second);
  sessions_.erase(found);
}

std::vector<std::string> HVXDSessionController::sessionKeys() const {
  std::vector<std::string> keys;
  for (const auto& item : sessions_) keys.push_back(item.first);
  return keys;
}

}  // namespace hvx::sessions
