// Opening the OTR envelopes the default paired device sends, and what a success or a failure
// does to the connection's error marks.
#include <string>

#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/encryption/api/HVXEncryptionController.h"
#include "HVXAgent/tunneldelivery/api/HVXOTRController.h"
#include "HVXAgent/pairing/api/HVXOTRSessionToken.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "HVXAgent/tunneldelivery/connection/HVXUTunConnection.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairConnection.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairControlMessages.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairOTRMessage.h"
#include "platform/foundation/HVXDataProtectionClass.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Clock.h"

namespace hvx::tunneldelivery {
namespace {

// Turns an incoming OTR envelope into its inner bytes, or into nothing when it has to wait or
// cannot be opened. The connection first copies its settings into a context, and the decryption
// then works from that context, the message and the shared controllers alone. Outcomes travel back
// as handlers posted to the priority queue, the place where tokenToOTRError_ may be touched. A
// failure sets the token's mark and starts a negotiation, and a later success clears the mark
// again.
constexpr int64_t kUTunConnectionDecryptionOTRType = 0;

using UTunConnectionDecryptionHandler = void (HVXUTunConnection::*)(const std::string&);

// Posts a handler to the connection's priority queue; never runs it inline.
void utunConnectionPostDecryptionHandler(const std::weak_ptr<HVXUTunConnection>& connection, int64_t priority,
                                         UTunConnectionDecryptionHandler handler, const std::string& token) {
  auto queues = HVXDaemonPriorityQueueController::sharedInstance();
  if (!queues) return;
  queues->performBlockWithPriorityPriority(
      [connection, handler, token] {
        // The weak reference means a queued outcome does not keep a closed connection alive; if
        // the connection has gone, the outcome is dropped. The token is captured by copy because
        // the caller's string may not outlive the call.
        if (auto self = connection.lock()) ((*self).*handler)(token);
      },
      static_cast<int32_t>(priority));
}

}  // namespace

// Reads the settings in one go, so a setting changed afterwards does not affect an envelope
// already being opened with this context. The connection itself goes in as a weak pointer, used
// only for posting outcomes from here.
HVXUTunConnection::OTRDecryptionContext HVXUTunConnection::_otrDecryptionContext() {
  OTRDecryptionContext context;
  context.useSharedOTRSession = useSharedOTRSession_;
  context.useNamedOTRSessionToken = useNamedOTRSessionToken_;
  context.otrTokenIdentifier = otrTokenIdentifier_;
  context.priority = priority_;
  context.connection = weak_from_this();
  context.held = heldIncomingMessages_;
  return context;
}

// An empty result does not always mean failure, since an envelope stored for later gives it too.
// The error handler is posted only when the session is missing or the decryption fails. An unknown
// message type, an unknown topic or an absent encryption controller returns without touching the
// error marks.
std::optional<hvx::Data> HVXUTunConnection::_decryptOTREnvelope(const OTRDecryptionContext& context,
                                                                const std::shared_ptr<HVXSocketPairMessage>& message) {
  // A null message reads as command 0, fails both casts and leaves through the invalid-type
  // branch, so the code after that branch can dereference it.
  const uint8_t command = message ? message->command() : 0;
  bool encrypted = false;
  uint16_t priority = 0;
  uint32_t protectionClass = 0;
  bool fileXfer = false;
  // This older envelope carries a file-transfer marker but no protection class, so the class stays
  // 0 until the topic's service supplies it further down.
  if (auto old = std::dynamic_pointer_cast<HVXSocketPairOTREncryptedMessage>(message)) {
    if (context.useSharedOTRSession) {
      QLWarn("*** Recv old OTREncryptedMessage but remote device asserts useSharedOTRSession message %@",
             std::to_string(message->sequenceNumber()));
    }
    encrypted = old->encrypted();
    priority = old->priority();
    fileXfer = old->fileXfer();
  } else if (auto shared = std::dynamic_pointer_cast<HVXSocketPairOTRMessage>(message)) {
    encrypted = shared->encrypted();
    priority = shared->priority();
    protectionClass = shared->protectionClass();
  } else {
    QLWarn("Attempt to decrypt invalid message type %u.", static_cast<unsigned>(command));
    return std::nullopt;
  }

  // A plain envelope needs no session: its bytes go on as they came.
  if (!encrypted) return message->data();

  std::optional<std::string> token;
  std::string topicName;
  if (command == HVXSocketPairOTRMessage::kCommand) {
    // A stream ID that maps to no topic does not stop this kind of envelope: its token is built
    // from priority and protection class, and the topic is only passed along when the envelope is
    // stored.
    if (auto controller = HVXUTunDeliveryController::sharedInstance()) {
      topicName = controller->topicForStreamID(message->streamID()).value_or("");
    }
    if (context.useSharedOTRSession) {
      token = context.useNamedOTRSessionToken
                  ? HVXOTRNamedSessionTokenCreate(priority, protectionClass, context.otrTokenIdentifier)
                  : HVXOTRSessionTokenCreate(priority, protectionClass);
    }
  } else {
    auto controller = HVXUTunDeliveryController::sharedInstance();
    std::optional<std::string> topic = controller ? controller->topicForStreamID(message->streamID()) : std::nullopt;
    // Here the topic is part of the token, so without it no session can be looked up and the
    // envelope is given up.
    if (!topic) {
      QLWarn("*** Recv OTR message with unknown topic, command:%d, sequenceNumber:%u, streamID:%04x, version:%u, "
             "priority:%d",
             static_cast<int>(command), message->sequenceNumber(), static_cast<unsigned>(message->streamID()), 1u,
             static_cast<int>(priority));
      return std::nullopt;
    }
    if (auto services = HVXDServiceController::sharedInstance()) {
      if (auto service = services->serviceWithPushTopic(*topic)) protectionClass = service->dataProtectionClass();
    }
    topicName = *topic;
    // Topic "a.b" with priority 300 and a file transfer gives "a.b-300-1". _sendEncryptedMessage
    // joins the same three parts in the same way, and the two must stay alike or the sides would
    // look up different sessions.
    token = *topic + "-" + std::to_string(priority) + "-" + (fileXfer ? "1" : "0");
    QLLog("Recv OTR message for %@ E:1 SN:%u.", *token, message->sequenceNumber());
  }

  const std::string sessionToken = token.value_or("");
  const uint32_t sequenceNumber = message->sequenceNumber();
  // Class C waits while its keys are unread, and behind any class-C envelope already waiting.
  if (protectionClass == kHVXDataProtectionClassC &&
      _storeIncomingClassCDataMessageIfNeeded(context, message, topicName, sequenceNumber)) {
    QLLog("Stored class C OTR message for %@, sequneceNumber:%u.", sessionToken, sequenceNumber);
    // Storing is not a failure, so no handler is posted and the token's error mark stays as it
    // was.
    return std::nullopt;
  }
  auto otr = ::HVXOTRController::sharedInstance();
  // Remembers that the session was usable but not yet flagged ready. The flag is set only once an
  // envelope has really been opened with it.
  bool markReady = false;
  if (!(otr && otr->isSessionReady(sessionToken))) {
    // A session that is not ready may still be able to open messages, so the error path is taken
    // only when this second check fails too.
    if (!(otr && otr->hasMessagableOTRSessionForToken(sessionToken))) {
      QLLog("*** OTR session for %@ is not ready.", sessionToken);
      // Class A without a session waits while the device is locked: no negotiation could
      // read its keys now.
      if (protectionClass == kHVXDataProtectionClassA &&
          _storeIncomingClassADataMesageIfNeeded(context, message, topicName, sequenceNumber)) {
        QLLog("Stored class A OTR message for %@ sequenceNumber:%u, ignore decryption failure.", sessionToken,
              sequenceNumber);
        return std::nullopt;
      }
      utunConnectionPostDecryptionHandler(context.connection, context.priority,
                                          &HVXUTunConnection::_handleOTRDecryptionError, sessionToken);
      return std::nullopt;
    }
    markReady = true;
  }
  auto encryption = HVXEncryptionController::sharedInstance();
  if (!encryption) return std::nullopt;
  const double started = platform::Clock::monotonicNow();
  int64_t error = 0;
  // The priority passed here is the envelope's own; context.priority merely picks the queue on
  // which the outcome is handled.
  auto plain = encryption->decryptMessageDataFromTokenOtrTokenDeviceIDTypePriorityError(
      message->data(), std::nullopt, token, std::string(HVXDeviceDefaultPairedDeviceUniqueID),
      kUTunConnectionDecryptionOTRType, priority, &error);
  // A nonzero error discards the result even if bytes came back with it.
  if (error != 0 || !plain) {
    utunConnectionPostDecryptionHandler(context.connection, context.priority,
                                        &HVXUTunConnection::_handleOTRDecryptionError, sessionToken);
    return std::nullopt;
  }
  const double elapsed = platform::Clock::monotonicNow() - started;
  QLLogDebug("Decrypted message for %@  original size: %lu  unencrypted size: %lu  elapsed: %.6f", sessionToken,
             message->data().size(), plain->size(), elapsed);
  // The sending side asks for this same flag before it encrypts, so a successful decryption also
  // lets later messages for the token go out without waiting.
  if (markReady && otr) otr->setSessionReady(sessionToken);
  utunConnectionPostDecryptionHandler(context.connection, context.priority,
                                      &HVXUTunConnection::_handleOTRDecryptionSuccess, sessionToken);
  return plain;
}

void HVXUTunConnection::_handleOTRDecryptionSuccess(const std::string& token) {
  assertPriorityQueue();
  // Looking up an unseen token creates a mark that is false, so a success with no earlier failure
  // ends at the next line.
  bool& mark = tokenToOTRError_[token];
  if (!mark) return;
  QLLog("Clear OTR error map for %@.", token);
  mark = false;
}

void HVXUTunConnection::_handleOTRDecryptionError(const std::string& token) {
  assertPriorityQueue();
  bool& mark = tokenToOTRError_[token];
  if (mark) {
    QLLog("OTR session for %@ is in error state, skip negotiation.", token);
  } else {
    // Set before the negotiation starts, so that failures queued behind this one find it. Three
    // failed envelopes with one token start a single negotiation; the second and third only log,
    // then go on to the removal below.
    mark = true;
    QLLog("Set OTR error map for %@.", token);
    if (auto otr = ::HVXOTRController::sharedInstance()) {
      otr->startOTRNegotiationWithDeviceIfNeededTokenResetErrorHandler(
          std::string(HVXDeviceDefaultPairedDeviceUniqueID), token, true, nullptr);
    }
  }
  // A shared session in error: what waits unwritten for its class would fail the same way.
  const std::optional<HVXOTRSessionTokenParts> parts = HVXOTRSessionTokenSplit(token);
  // The mark and the negotiation have already been dealt with at this point, so a token that does
  // not split only misses the removal of pending messages.
  if (!parts) {
    QLWarn("_handleOTRDecryptionError: invalid OTR token %@", token);
    return;
  }
  // Only a shared token carries a protection class in its flag. In a per-topic token the last part
  // is the file-transfer digit, and without this check its "1" would be taken for class 1.
  if (parts->shared && socketConnection_) {
    socketConnection_->removePendingMessagesForProtectionClass(
        static_cast<uint32_t>(std::strtoul(parts->flag.c_str(), nullptr, 10)));
  }
}

}  // namespace hvx::tunneldelivery
