// The envelopes of protected messages: sealed to a nearby device's public key, or wrapped for an
// OTR session with the default paired device (encrypted once OTR is on and the session ready).

#include <cstdlib>

#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/encryption/api/HVXEncryptionController.h"
#include "HVXAgent/tunneldelivery/api/HVXOTRController.h"
#include "HVXAgent/pairing/api/HVXOTRSessionToken.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "HVXAgent/tunneldelivery/connection/HVXUTunConnection.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXLocalDeliveryMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairControlMessages.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairOTRMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairResourceTransferMessage.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Clock.h"

namespace hvx::tunneldelivery {

namespace {

// Wraps outgoing messages in envelopes and hands them to the socket connection. When the
// connection is not a Fluxar one, the message is sealed at once for uniqueID_. Otherwise a session
// token is worked out, internal traffic leaves immediately in plain form, and other messages join
// the list kept for their token in tokenToOTREncryptionQueue_. sendOTREncryptionQueue empties that
// list when the session is ready or no encryption is called for; until then the messages wait
// while one negotiation runs.
constexpr uint8_t kUTunConnectionEnvelopeVersion = 1;
constexpr int64_t kUTunConnectionEnvelopeOTRType = 0;
constexpr int64_t kUTunConnectionEnvelopeMessageProtectionType = 1;

// The stream ID of the connection's own traffic, which is never OTR-encrypted.
uint16_t utunConnectionInternalStreamID() {
  // A function-local static, so the topic is hashed once, on the first call, and the result reused
  // for each later message.
  static const uint16_t streamID = ::HVXUTunDeliveryController::hashForString(kHVXUTunConnectionInternalTopic);
  return streamID;
}

}  // namespace

void HVXUTunConnection::_sendEncryptedMessage(const std::shared_ptr<HVXSocketPairMessage>& message) {
  auto local = message->context();
  if (!_isFluxarConnection()) {
    auto encryption = HVXEncryptionController::sharedInstance();
    // The encryption call takes the type by address, hence a local variable instead of the
    // constant itself.
    int64_t type = kUTunConnectionEnvelopeMessageProtectionType;
    int64_t error = 0;
    const hvx::Data plain = message->underlyingData();
    std::optional<hvx::Data> sealed;
    if (encryption) {
      sealed = encryption->encryptMessageDataToTokenTypeDeviceIDPriorityError(plain, std::nullopt, &type, uniqueID_,
                                                                              priority_, &error);
    }
    if (!encryption || error != 0 || !sealed) {
      // Logs -1 when there is no encryption controller. Otherwise it logs the reported code, which
      // is 0 if no bytes came back and no error was given.
      QLLog("Failed to encrypt UTunConnection message! Error %ld", encryption ? error : -1);
      return;
    }
    QLLogDebug("Encrypted message for device unique ID %@  original size: %lu  encrypted size: %lu", uniqueID_,
               plain.size(), sealed->size());
    QLLog("Send public key encrypted message.");
    auto envelope = std::make_shared<HVXSocketPairEncryptedMessage>(std::move(*sealed));
    // The envelope travels in place of the message, so it takes over the topic and the local
    // context; code that later handles the envelope can still reach the local message through it.
    envelope->setTopic(message->topic());
    envelope->setContext(local);
    if (socketConnection_) socketConnection_->sendDataMessageCanFragment(envelope, false);
    return;
  }

  // The connection's own traffic (no topic and no priority) goes unencrypted on its internal topic.
  const bool internal = !local || (!local->topic() && local->priority() == 0);
  const std::string topic = internal ? std::string(kHVXUTunConnectionInternalTopic) : local->topic().value_or("");
  // Internal traffic has no priority of its own and borrows the connection's.
  const int64_t priority = internal ? priority_ : local->priority();
  uint32_t dataProtectionClass = 0;
  if (auto services = HVXDServiceController::sharedInstance()) {
    if (auto service = services->serviceWithPushTopic(topic)) dataProtectionClass = service->dataProtectionClass();
  }
  const bool resource = message->command() == HVXSocketPairResourceTransferMessage::kCommand;
  std::string token;
  // Holds the protection class with a shared session, and otherwise 1 for a resource transfer and
  // 0 for the rest. sendOTREncryptedMessage tells the two meanings apart by useSharedOTRSession_
  // again.
  uint32_t flag = 0;
  if (useSharedOTRSession_) {
    // A shared token leaves the topic out, so messages of different topics with the same priority
    // and class wait in one list. The per-topic form in the other branch keeps them apart, and
    // resource transfers as well.
    token = useNamedOTRSessionToken_
                ? HVXOTRNamedSessionTokenCreate(static_cast<uint32_t>(priority), dataProtectionClass, otrTokenIdentifier_)
                : HVXOTRSessionTokenCreate(static_cast<uint32_t>(priority), dataProtectionClass);
    flag = dataProtectionClass;
  } else {
    token = topic + "-" + std::to_string(priority) + "-" + (resource ? "1" : "0");
    flag = resource ? 1 : 0;
  }
  // The envelope names the topic by its hash, which the peer maps back whatever stream ID the
  // message inside carries (a service-map one, or none).
  const uint16_t streamID = ::HVXUTunDeliveryController::hashForString(topic);
  // Sent directly, past the token's list, so the connection's own messages are not held up by a
  // session that is not ready.
  if (internal) {
    if (useSharedOTRSession_) QLLogDebug("Send OTR message for %@ E:0.", token);
    sendOTREncryptedMessage(message, false, streamID, priority, flag, token);
    return;
  }
  // The message joins the list even when it could leave at once, which keeps the order: if A and B
  // are waiting and C arrives with the session ready, they go out as A, B, C.
  tokenToOTREncryptionQueue_[token].push_back(message);
  auto otr = HVXOTRController::sharedInstance();
  // Waiting takes three things together: OTR is on, the topic is not the internal one, and the
  // session is not ready. A missing OTR controller counts as not ready.
  const bool mustWait =
      enableOTR_ && streamID != utunConnectionInternalStreamID() && !(otr && otr->isSessionReady(token));
  if (!mustWait) {
    sendOTREncryptionQueue(token, streamID);
    return;
  }
  // One negotiation per token: later messages wait behind the first in the list.
  if (tokenToOTRError_[token]) {
    // The decryption handlers use the same map. A mark set by a failed decryption therefore also
    // prevents a negotiation from starting here, and a successful decryption removes it.
    QLLog("OTR session negotiation for %@ is in progress", token);
    return;
  }
  tokenToOTRError_[token] = true;
  QLLog("Waiting OTR session for %04x(%@) ...", streamID, token);
  if (!otr) return;
  // The callback may run long after this method returns. It keeps the message and its context
  // alive for the removal, but not the connection.
  std::weak_ptr<HVXUTunConnection> weak = weak_from_this();
  const int64_t connectionPriority = priority_;
  otr->startOTRNegotiationWithDeviceIfNeededTokenResetErrorHandler(
      std::string(HVXDeviceDefaultPairedDeviceUniqueID), token, false,
      [weak, message, local, connectionPriority](int32_t code) {
        // Only code 1 ends the message; with other codes it stays in its list.
        if (code != 1) return;
        auto queues = HVXDaemonPriorityQueueController::sharedInstance();
        if (!queues) return;
        // The removal asserts that it runs on the priority queue, so the callback posts it there
        // and does not rely on the thread it was called on.
        queues->performBlockWithPriorityPriority(
            [weak, message, local] {
              if (auto self = weak.lock()) {
                self->_removeSocketPairMessageLocalMessageReasonResponseCode(
                    message, local, "Data protection class unavailable", kHVXUTunConnectionResponseClassUnavailable);
              }
            },
            static_cast<int32_t>(connectionPriority));
      });
}

void HVXUTunConnection::sendOTREncryptionQueue(const std::string& token, uint16_t streamID) {
  const std::optional<HVXOTRSessionTokenParts> parts = HVXOTRSessionTokenSplit(token);
  // Checked before the list is taken, so a token that does not split leaves its messages where
  // they are.
  if (!parts) {
    QLLog("_sendOTREncryptionQueue: invalid OTR token %@", token);
    return;
  }
  const int64_t priority = std::strtoll(parts->priority.c_str(), nullptr, 10);
  const uint32_t flag = static_cast<uint32_t>(std::strtoul(parts->flag.c_str(), nullptr, 10));
  // The same test as in _sendEncryptedMessage but without the session's readiness, which is not
  // checked here. Callers that need encryption must make sure the session is ready first.
  const bool useEncryption = enableOTR_ && streamID != utunConnectionInternalStreamID();
  // The list is taken out before sending, so a message queued for this token during the loop lands
  // in the stored list and does not disturb the iteration.
  auto waiting = std::move(tokenToOTREncryptionQueue_[token]);
  // A moved-from container is valid but has unspecified contents, so it is emptied explicitly.
  tokenToOTREncryptionQueue_[token].clear();
  for (const auto& message : waiting) sendOTREncryptedMessage(message, useEncryption, streamID, priority, flag, token);
}

void HVXUTunConnection::sendOTREncryptedMessage(const std::shared_ptr<HVXSocketPairMessage>& message,
                                                bool useEncryption, uint16_t streamID, int64_t priority, uint32_t flag,
                                                const std::string& token) {
  // Removal takes a message out of the token lists, but cannot reach a list already moved out for
  // sending. The cancelled flag set by the removal catches it here.
  if (message->cancelled()) return;
  auto local = message->context();
  const uint32_t sequenceNumber = local ? local->messageID() : 0;
  std::optional<hvx::Data> payload = message->underlyingData();
  std::shared_ptr<HVXSocketPairMessage> envelope;
  // With a shared session the flag is a protection class, cut to its low eight bits, so 0x103
  // would go out as 3. In the other branch any nonzero flag marks a file transfer.
  if (useSharedOTRSession_) {
    // Sealed by the socket-pair connection just before it is written, when asked to.
    envelope = std::make_shared<HVXSocketPairOTRMessage>(kUTunConnectionEnvelopeVersion, false, useEncryption,
                                                         flag & 0xff, streamID, static_cast<uint16_t>(priority),
                                                         sequenceNumber, std::move(*payload));
  } else {
    // A failed encryption leaves the payload empty and the next line drops the message, so it does
    // not go out in plain form instead. An empty payload is dropped there even when no encryption
    // was asked for.
    if (useEncryption) payload = _encryptDataWithOTRToken(*payload, token);
    if (!payload || payload->empty()) return;
    QLLogDebug("Send OTR message for %@ E:%u SN:%u.", token, useEncryption ? 1u : 0u, sequenceNumber);
    envelope = std::make_shared<HVXSocketPairOTREncryptedMessage>(kUTunConnectionEnvelopeVersion, useEncryption,
                                                                  streamID, static_cast<uint16_t>(priority),
                                                                  sequenceNumber, flag != 0, std::move(*payload));
  }
  envelope->setTopic(message->topic());
  envelope->setContext(local);
  if (socketConnection_) socketConnection_->sendDataMessageCanFragment(envelope, true);
}

// Also the socket-pair connection's encryption hook, called on the encryption queue of the priority.
std::optional<hvx::Data> HVXUTunConnection::_encryptDataWithOTRToken(const hvx::Data& data, const std::string& token) {
  auto encryption = HVXEncryptionController::sharedInstance();
  if (!encryption) return std::nullopt;
  const double started = platform::Clock::monotonicNow();
  int64_t type = kUTunConnectionEnvelopeOTRType;
  int64_t error = 0;
  auto sealed = encryption->encryptMessageDataToTokenOtrTokenDeviceIDTypePriorityError(
      data, std::nullopt, token, std::string(HVXDeviceDefaultPairedDeviceUniqueID), &type, priority_, &error);
  // Both a reported error and missing bytes give an empty result, so the caller needs a single
  // test to know there is nothing to send.
  if (error != 0 || !sealed) {
    QLLog("Failed to encrypt UTunConnection message! Error %ld", error);
    return std::nullopt;
  }
  const double elapsed = platform::Clock::monotonicNow() - started;
  QLLogDebug("Encrypted message for token %@  original size: %lu  encrypted size: %lu  elapsed: %.6f", token,
             data.size(), sealed->size(), elapsed);
  return sealed;
}

}  // namespace hvx::tunneldelivery
