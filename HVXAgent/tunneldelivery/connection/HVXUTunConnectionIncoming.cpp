// What the other device sends: checked, unwrapped, its topic resolved and handed to the
// delegate by command; acknowledgements complete the connection's own messages.
#include <optional>
#include <span>

#include "HVXAgent/encryption/api/HVXEncryptionController.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "HVXAgent/tunneldelivery/connection/HVXUTunConnection.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairCommand.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairControlMessages.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairDataMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairOTRMessage.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Clock.h"

namespace hvx::tunneldelivery {

namespace {

// Key type of a public-key envelope at the encryption controller.
constexpr int64_t kUTunConnectionIncomingMessageProtectionType = 1;
// Data-protection classes A, C and D, in the order their emptied reports go.
constexpr uint32_t kUTunConnectionIncomingClasses[] = {1, 0, 2};

}  // namespace

// The set answers whether a name is known and the list keeps the order of arrival; both must hold
// the same names. A known name returns at once and does not move to the back, so the name dropped
// is the one first seen longest ago, not the one least recently used.
void HVXUTunConnection::notePeerServiceName(const std::string& serviceName) {
  if (!peerServiceNameSet_.insert(serviceName).second) return;
  peerServiceNames_.push_back(serviceName);
  if (peerServiceNames_.size() <= kHVXUTunConnectionMaxPeerServiceNames) return;
  // A copy, because pop_front destroys the element while the name is still needed for the set, the
  // log and both maps.
  const std::string oldest = peerServiceNames_.front();
  peerServiceNames_.pop_front();
  peerServiceNameSet_.erase(oldest);
  QLLog("%@ dropping the oldest peer service name %@ (more than %lu)", identifier_, oldest,
        kHVXUTunConnectionMaxPeerServiceNames);
  // The mappings go together with the name, so the limit on names also bounds what the two maps
  // keep for peer-supplied topics.
  if (incomingServiceMap_) incomingServiceMap_->removeServiceName(oldest);
  if (outgoingServiceMap_) outgoingServiceMap_->removeServiceName(oldest);
}

void HVXUTunConnection::connectionDidReceiveDataMessage(const std::shared_ptr<HVXSocketPairConnection>& connection,
                                                        const std::shared_ptr<HVXSocketPairMessage>& message) {
  assertPriorityQueue();
  // A message from a socket that has since been replaced is ignored; it must neither clear the
  // fall-back state nor be processed for the current link.
  if (connection != socketConnection_ || !message) return;
  _clearLastFallbackWithReason("message received via local link");
  _processIncomingDataMessage(message);
}

// Off the default paired device's connection only the greeting and the two envelopes are taken.
bool HVXUTunConnection::_messageHasValidEncryptionStatus(const HVXSocketPairMessage& message) {
  // Judged by the command as received, before anything is opened, so other kinds from such a
  // device get through only inside an envelope.
  switch (static_cast<HVXSocketPairCommand>(message.command())) {
    case HVXSocketPairCommand::kHandshake:
    case HVXSocketPairCommand::kEncrypted:
    case HVXSocketPairCommand::kOTREncrypted:
      return true;
    default:
      return false;
  }
}

std::optional<hvx::Data> HVXUTunConnection::_decryptPublicKeyEncryptedMessage(const HVXSocketPairMessage& message) {
  auto encryption = HVXEncryptionController::sharedInstance();
  int64_t error = 0;
  std::optional<hvx::Data> plain;
  if (encryption) {
    plain = encryption->decryptMessageDataFromTokenTypeDeviceIDPriorityError(
        message.data(), std::nullopt, kUTunConnectionIncomingMessageProtectionType, uniqueID_, priority_, &error);
  }
  // Three failures end here alike: no controller (logged as -1), a reported error, or no plaintext
  // without an error.
  if (!encryption || error != 0 || !plain) {
    QLLog("Failed to decrypt UTunConnection message! Error %ld", encryption ? error : -1);
    return std::nullopt;
  }
  QLLogDebug("Decrypted message for device unique ID %@  original size: %lu  unencrypted size: %lu", uniqueID_,
             message.data().size(), plain->size());
  auto controller = HVXUTunDeliveryController::sharedInstance();
  // The peer is locked to this Bluetooth UUID only after a message has really been decrypted with
  // its unique ID, and only if no peer is locked to that UUID yet, so a later message does not
  // replace an existing lock.
  if (controller && cbuuid_ && !uniqueID_.empty() && !controller->lockedVelithPeerID(*cbuuid_)) {
    QLLog("Decrypted velith message, lock peer %@ for btUUID %@.", uniqueID_, *cbuuid_);
    controller->lockVelithPeerBtUUID(uniqueID_, *cbuuid_);
  }
  return plain;
}

std::optional<hvx::Data> HVXUTunConnection::_decryptOTREncrtypedMessage(
    const std::shared_ptr<HVXSocketPairMessage>& message) {
  assertPriorityQueue();
  return _decryptOTREnvelope(_otrDecryptionContext(), message);
}

// Three results are possible: the message itself when it is no envelope or could not be opened,
// the inner message when it was opened, and null when the opened bytes do not form a message. The
// caller drops null.
std::shared_ptr<HVXSocketPairMessage> HVXUTunConnection::_optionallyDecryptMessage(
    const std::shared_ptr<HVXSocketPairMessage>& message) {
  assertPriorityQueue();
  const uint8_t command = message->command();
  if (command != HVXSocketPairEncryptedMessage::kCommand && command != HVXSocketPairOTREncryptedMessage::kCommand) {
    return message;
  }
  // Null for the other kind of envelope, so every use below tests it first.
  auto envelope = std::dynamic_pointer_cast<HVXSocketPairOTREncryptedMessage>(message);
  std::optional<hvx::Data> bytes;
  std::optional<std::span<const uint8_t>> plain;
  // Off the paired device's connection both kinds of envelope are opened with the public-key path;
  // the OTR session is used only for the paired device.
  if (!_isFluxarConnection()) {
    bytes = _decryptPublicKeyEncryptedMessage(*message);
  } else if (command == HVXSocketPairEncryptedMessage::kCommand ||
             (envelope && !envelope->encrypted() && !useSharedOTRSession_)) {
    // A plain envelope's message is read where it lies (no session to open it with).
    plain = std::span<const uint8_t>(message->data());
  } else {
    // Reached by a per-topic envelope that is encrypted, or by any such envelope while the shared
    // OTR session is in use.
    bytes = _decryptOTREncrtypedMessage(message);
  }
  // The span only points into bytes, so bytes is declared outside the branches and has to live
  // until the inner message has been built.
  if (bytes) plain = std::span<const uint8_t>(*bytes);
  // An unopened envelope keeps its own command, and _dispatchIncomingMessage lets that command end
  // without reaching the delegate.
  if (!plain) return message;
  auto inner = HVXSocketPairMessage::messageWithData(*plain);
  // _receiveProxiedOutgoing relies on this mark, so it is set only when the envelope itself was
  // encrypted, not for one whose content was read in the clear.
  if (inner && envelope && envelope->encrypted()) inner->setOpenedFromEncryptedEnvelope(true);
  return inner;
}

void HVXUTunConnection::_processIncomingDataMessage(const std::shared_ptr<HVXSocketPairMessage>& received) {
  assertPriorityQueue();
  uint64_t countsBefore[3] = {};
  // Counted before dispatch because an acknowledgement may complete sends. With counts of 2, 0 and
  // 1 before and 0, 0 and 1 after, only the first class is reported as emptied; the second was
  // empty all along.
  for (int i = 0; i < 3; ++i) countsBefore[i] = _sendingMessageCountForClass(kUTunConnectionIncomingClasses[i]);

  if (!_isFluxarConnection() && !_messageHasValidEncryptionStatus(*received)) {
    QLLog("%@ received a message that we cannot accept without encryption! %@", identifier_,
          static_cast<unsigned>(received->command()));
    return;
  }
  const std::shared_ptr<HVXSocketPairMessage> message = _optionallyDecryptMessage(received);
  if (!message) return;

  // Tested on the opened message. An expired one is answered with an expired ack, which the
  // receiving side of that ack treats as a time-out, and it never reaches the topic maps or the
  // delegate.
  if (const auto expiry = message->expiryDate(); expiry && *expiry - platform::Clock::now() < 0) {
    QLLog("Recived a message that has passed its expiry date, sending back an expired ack MessageUUID: %@",
          message->messageUUID());
    _sendExpiredAckForMessage(message);
    return;
  }

  const uint8_t command = message->command();
  // Until _receiveHandshake clears the flag, everything but a handshake is dropped. The command is
  // that of the opened message, so a handshake inside an envelope passes as well.
  if (needsHandshake_ && command != HVXSocketPairHandshake::kCommand) {
    QLLog("%@ [%@] received a %d message when it was expecting a handshake!", identifier_, "",
          static_cast<int>(command));
    QLLog("Incompatible HVX version number!");
    QLLog("Incompatible HVX version number - please make sure your build versions match!");
    auto device = PXDeviceSupport::sharedInstance();
    if (device && device->isInternalInstall()) _dumpLogs();
    return;
  }

  IncomingMessage in;
  in.message = message;
  in.streamID = message->answers(HVXSocketPairProperty::kStreamID) ? message->streamID() : 0;
  // A false result means the topic was required but could not be found; the message is dropped
  // before any handler could acknowledge it. A true result may still leave the topic unset.
  if (!_resolveIncomingTopic(*message, in.streamID, in.topic)) return;
  // The weak delegate is locked once here, so one message is handled with one delegate throughout;
  // handlers still have to allow for null.
  in.delegate = delegate_.lock();
  in.self = shared_from_this();
  in.topicText = in.topic.value_or("");
  in.defaultDeviceID =
      _isFluxarConnection() ? std::optional<std::string>(std::string(kHVXDefaultPairedDeviceID)) : cbuuid_;
  // Despite the field's name this comes from the opened message, not from the envelope around it.
  in.outerCommand = _socketToNuvoCommand(command);

  // False means a handler refused the message. Those paths return before acknowledging or
  // completing anything, so the emptied check has nothing to find.
  if (!_dispatchIncomingMessage(in)) return;

  for (int i = 0; i < 3; ++i) {
    const uint32_t dataProtectionClass = kUTunConnectionIncomingClasses[i];
    if (countsBefore[i] > 0 && _sendingMessageCountForClass(dataProtectionClass) == 0) {
      _handleBecomingEmptyForDataProtectionClass(dataProtectionClass);
    }
  }
}

// The last argument of _receiveDevicePayload decides whether this layer acknowledges: plain data
// and dictionaries are not acknowledged here, the SMS and session kinds are. IncomingCall picks
// the delegate method that gets the payload.
bool HVXUTunConnection::_dispatchIncomingMessage(const IncomingMessage& in) {
  using Command = HVXSocketPairCommand;
  const HVXSocketPairMessage& message = *in.message;
  switch (static_cast<Command>(message.command())) {
    case Command::kData:
      return _receiveDevicePayload(in, IncomingCall::kData, false);
    case Command::kSMSText:
    case Command::kSMSTextDownload:
    case Command::kSMSOutgoing:
    case Command::kSMSDownloadOutgoing:
    case Command::kSMSDeliveryReceipt:
    case Command::kSMSReadReceipt:
    case Command::kSMSFailure:
      return _receiveDevicePayload(in, IncomingCall::kData, true);
    case Command::kAck:
      // Both kinds of ack end the matching send and differ only in the response code it ends with.
      return _receiveAcknowledgement(in, kHVXUTunConnectionResponseDelivered);
    case Command::kExpiredAck:
      return _receiveAcknowledgement(in, kHVXUTunConnectionResponseTimedOut);
    case Command::kProtobuf:
      // The cast gives null if the object is not of the class its command promises; the handlers
      // that take a cast pointer check for that themselves.
      return _receiveProtobuf(in, dynamic_cast<const HVXSocketPairProtobufMessage*>(&message));
    case Command::kHandshake:
      return _receiveHandshake(dynamic_cast<const HVXSocketPairHandshake*>(&message));
    case Command::kDictionary:
      return _receiveDevicePayload(in, IncomingCall::kMessage, false);
    case Command::kSessionInvitation:
    case Command::kSessionAccept:
    case Command::kSessionDecline:
    case Command::kSessionCancel:
    case Command::kSession:
    case Command::kSessionEnd:
      return _receiveDevicePayload(in, IncomingCall::kMessage, true);
    case Command::kAppAck:
      return _receiveAppAck(in);
    case Command::kFragmented:
      QLLog("SocketPairConnection should have consumed this and never pass it up");
      return true;
    case Command::kResourceTransfer:
      return _receiveResourceTransfer(in);
    case Command::kProxyOutgoingNuvo:
      return _receiveProxiedOutgoing(in);
    case Command::kProxyIncomingNuvo:
      return _receiveProxiedIncoming(in);
    case Command::kText:
    case Command::kDeliveryReceipt:
    case Command::kReadReceipt:
    case Command::kAttachment:
    case Command::kPlayedReceipt:
    case Command::kSavedReceipt:
    case Command::kReflectedDeliveryReceipt:
    case Command::kGenericCommand:
    case Command::kGenericGroupMessageCommand:
    case Command::kLocationShareOffer:
    case Command::kError:
      return _receiveWrappedMessage(in);
    case Command::kServiceMap:
      return _receiveServiceMap(dynamic_cast<const HVXSocketPairServiceMapMessage*>(&message));
    // Envelopes that did not open, and the OTR message, reach no delegate.
    case Command::kEncrypted:
    case Command::kOTREncrypted:
    case Command::kOTR:
      return true;
  }
  // There is no default case, so a command byte that matches none of the cases ends up here and is
  // ignored without an error.
  return true;
}

}  // namespace hvx::tunneldelivery
