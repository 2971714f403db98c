#include "HVXAgent/store/incoming/NonMessagingPayloads.h"

#include <set>

#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/encryption/api/HVXEncryptionController.h"
#include "HVXAgent/encryption/api/HVXPeerIDManager.h"
#include "HVXAgent/sessions/api/HVXDSessionController.h"
#include "HVXAgent/store/incoming/IncomingLog.h"
#include "HVXAgent/store/incoming/IncomingPayloadDecoding.h"
#include "HVXAgent/store/incoming/IncomingSenderKey.h"
#include "platform/foundation/HVXClientRouting.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/Base64Data.h"

namespace hvx::store {

namespace {

// An absent payload, a value that is not a string and an empty string all give no ID, so the
// caller has a single failure case to test.
std::optional<std::string> sessionIDOf(const std::optional<hvx::ValueDictionary>& payload) {
  if (!payload) return std::nullopt;
  const hvx::Value* value = payload->find(HVXDSessionMessageSessionID);
  const std::string* text = value ? value->stringValue() : nullptr;
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

// The service's own identifier stands in when it names no query service; a null service gives an
// empty string.
std::string queryServiceOf(const std::shared_ptr<HVXDService>& service) {
  if (!service) return std::string();
  return service->queryService().value_or(service->identifier());
}

}  // namespace

// Covers 232 to 238 only. The delivery notice 244 is handled by the same dispatcher but is not a
// session command, so it needs no session ID.
bool _commandIsSessionCommand(int64_t command) {
  static const std::set<int64_t> commands = {232, 233, 234, 235, 236, 237, 238};
  return commands.count(command) != 0;
}

// The token under "t" may be raw bytes, returned as they are, or text, which is decoded as base64.
// A value of another type counts as no token.
std::optional<hvx::Data> senderTokenOf(const hvx::ValueDictionary& message) {
  const hvx::Value* value = message.find("t");
  if (!value) return std::nullopt;
  if (const hvx::Data* data = value->dataValue()) return *data;
  if (const std::string* text = value->stringValue()) return _PXDataFromBase64String(*text);
  return std::nullopt;
}

// Returns true when the payload is consumed, which includes session messages discarded for a
// missing ID or unknown session; the caller must not read true as success. False means the command
// is absent or not handled here.
bool _processNonMessagingPayloadWithCommand(const NonMessagingPayload& payload,
                                            std::shared_ptr<QLMessageContext> messageContext) {
  if (!payload.command) return false;
  const int64_t command = *payload.command;
  // A caller without a context gets a fresh boosted one; only the invitation and the delivery
  // broadcast below pass it on.
  if (!messageContext) {
    messageContext = std::make_shared<QLMessageContext>();
    messageContext->setShouldBoost(true);
  }
  std::shared_ptr<::HVXDSessionController> sessions = ::HVXDSessionController::sharedInstance();
  // The invitation, 232, is exempt because it need not refer to a session already known here. The
  // other session commands must name one the controller can find.
  if (_commandIsSessionCommand(command) && command != 232) {
    const std::optional<std::string> sessionID = sessionIDOf(payload.dictionaryPayload);
    if (!sessionID) {
      logIncoming("No session ID provided in the message for command code %@, discarding message...", command);
      return true;
    }
    // This test also rejects a null controller, which is why cases 233 to 238 use sessions without
    // checking it again. Moving one of them ahead of this block would lose that guarantee.
    if (!sessions || !sessions->sessionWithUniqueID(*sessionID)) {
      logIncoming("Couldn't find session with ID %@ for command code %@, discarding message...", *sessionID, command);
      return true;
    }
  }
  if (command < 232 || command > 244) return false;
  const std::string from = payload.fromID.value_or("(none)");
  switch (command) {
    case 232:
      logIncoming("Received session invitation fromID %@, processing message %@", from,
                  payload.storageGuid.value_or(""));
      if (sessions) {
        sessions->processIncomingInvitationWithPayloadTopicFromTokenFromIDToIDMessageContext(
            payload.dictionaryPayload, payload.topic, payload.senderToken, payload.fromID, payload.toIdentifier,
            messageContext);
      }
      return true;
    case 233:
      logIncoming("Received accept response fromID %@, processing message %@", from, payload.storageGuid.value_or(""));
      sessions->processIncomingSessionAcceptMessageFromTokenFromID(payload.dictionaryPayload, payload.senderToken,
                                                                   payload.fromID);
      return true;
    case 234:
      logIncoming("Received decline response fromID %@, processing message %@", from, payload.storageGuid.value_or(""));
      sessions->processIncomingSessionDeclineMessageFromTokenFromID(payload.dictionaryPayload, payload.senderToken,
                                                                    payload.fromID);
      return true;
    case 235:
      logIncoming("Received cancel response fromID %@, processing message %@", from, payload.storageGuid.value_or(""));
      sessions->processIncomingSessionCancelMessageFromTokenFromID(payload.dictionaryPayload, payload.senderToken,
                                                                   payload.fromID);
      return true;
    case 236:
      logIncoming("Received session message fromID %@, processing message %@", from, payload.storageGuid.value_or(""));
      sessions->processIncomingSessionMessageFromTokenFromID(payload.dictionaryPayload, payload.senderToken,
                                                             payload.fromID);
      return true;
    case 237:
      logIncoming("Received session end message fromID %@, processing message %@", from, payload.storageGuid.value_or(""));
      sessions->processIncomingSessionEndMessageFromTokenFromID(payload.dictionaryPayload, payload.senderToken,
                                                                payload.fromID);
      return true;
    case 238:
      logIncoming("Received session reinitiate message fromID %@, processing message %@", from, payload.storageGuid.value_or(""));
      sessions->processIncomingSessionReinitiateMessageFromTokenFromID(payload.dictionaryPayload,
                                                                       payload.senderToken, payload.fromID);
      return true;
    case 244:
      // The notice counts as consumed even when there is no daemon to broadcast it.
      if (std::shared_ptr<::HVXDaemon> daemon = ::HVXDaemon::sharedInstance()) {
        daemon->enqueueBroadcastForTopicEntitlementCommandCapabilitiesMessageContext(
            [identifier = payload.peerResponseIdentifier, topic = payload.topic,
             to = payload.toIdentifier](const ::HVXDaemon::EventProxy& proxy) {
              if (proxy) proxy->messageIdentifierForTopicToIdentifierHasBeenDeliveredWithContext(identifier, topic, to,
                                                                                                  std::nullopt);
            },
            payload.topic, std::string(kHVXMessagingEntitlement), std::nullopt,
            kHVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates, messageContext);
      }
      return true;
    default:
      return false;  // 239 to 243
  }
}

PeerErrorReport readPeerErrorReport(const hvx::ValueDictionary& message) {
  PeerErrorReport report;
  report.token = senderTokenOf(message);
  if (const hvx::Value* reason = message.find(HVXFailureReasonKey)) {
    if (std::optional<int64_t> number = reason->int64Value()) {
      // Keeps the low 32 bits and reads them as signed, so 200 stays 200, -1 stays -1 and
      // 4294967496 also becomes 200. Going through unsigned types makes the narrowing explicit.
      report.reason = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*number)));
    } else if (std::optional<uint64_t> big = reason->uint64Value()) {
      report.reason = static_cast<int32_t>(static_cast<uint32_t>(*big));
    }
  }
  if (const hvx::Value* uuid = message.find(HVXFailedUUIDKey)) {
    if (const std::string* text = uuid->stringValue()) report.failedUUID = *text;
  }
  return report;
}

// Each result holds the log format, the error type to note with the encryption controller, if any,
// and whether the peer's tokens are forgotten. Reason 200 gives type 1 and forgets; 400 is only
// logged. An unlisted reason has no format, which selects the warning in the caller, yet still
// forgets the tokens.
PeerErrorReason peerErrorReasonFor(int32_t reason) {
  switch (reason) {
    case 0: return {" => No error!?", std::nullopt, false};
    case 120: return {" => OTR un-supported error for messageID: %@", 0, true};
    case 200: return {" => Pair decryption failure for messageID: %@", 1, true};
    case 201: return {" => Pair encryption failure for messageID: %@", 1, true};
    case 250: return {" => Remote encryption credentials are invalid failure for messageID: %@", 1, true};
    case 400: return {" => Remote attachment download failure for messageID: %@", std::nullopt, false};
    case 500: return {" => Empty message for message ID: %@", std::nullopt, false};
    case 600: return {" => Remote identity encryption failure for messageID: %@", 1, true};
    case 601: return {" => Remote Identity decryption failure for messageID: %@", 1, true};
    default: return {nullptr, std::nullopt, true};
  }
}

hvx::ValueDictionary processPeerErrorReport(const hvx::ValueDictionary& message, const hvx::ValueDictionary& topLevel,
                                            const std::shared_ptr<HVXDService>& service,
                                            const std::optional<std::string>& fromID,
                                            const std::optional<std::string>& toIdentifier) {
  const PeerErrorReport report = readPeerErrorReport(message);
  const std::string sender = fromID.value_or("");
  const std::string recipient = toIdentifier.value_or("");
  const std::string queryService = queryServiceOf(service);
  const hvx::Data token = report.token.value_or(hvx::Data());

  std::shared_ptr<::HVXPeerIDManager> peers = ::HVXPeerIDManager::sharedInstance();
  const bool showErrors = peers && peers->shouldShowPeerErrorsForPushTokenFromURIService(sender, token, recipient,
                                                                                          queryService);
  hvx::ValueDictionary updated = topLevel;
  updated.set(std::string(kIncomingMessageShouldShowPeerErrorsKey), hvx::Value(showErrors));

  const PeerErrorReason handling = peerErrorReasonFor(report.reason);
  const std::string failed = report.failedUUID.value_or("(none)");
  if (handling.logFormat) {
    hvx::logDefault(kMessageServiceLog, handling.logFormat, failed);
  } else {
    hvx::logWarning(kMessageServiceLog, "Received unknown/unhandled error type: %d", int64_t{report.reason});
  }
  if (handling.decryptionErrorType && (showErrors || !hvx::asciiEqualIgnoringCase(sender, recipient))) {
    if (std::shared_ptr<::HVXEncryptionController> encryption = ::HVXEncryptionController::sharedInstance()) {
      encryption->noteRemoteDecryptionErrorForTokenForURIFromURIForServiceMessageDataType(
          token, sender, recipient, queryService, std::nullopt, *handling.decryptionErrorType);
    }
  }
  if (handling.forgetsTokens && peers) {
    // Only a device we hold a key for can have failed on a key of ours that went stale.
    const std::string keyService = service ? service->identifier() : queryService;
    if (incomingSenderTokenHasKey(report.token, sender, recipient, keyService)) {
      peers->forgetPeerTokensForURIFromURIService(sender, recipient, queryService);
    } else {
      hvx::logDefault(kMessageServiceLog, " => Not forgetting the devices of %@: no device of it holds the reporting token",
                      sender);
    }
  }
  return updated;
}

}  // namespace hvx::store
