/*
 * Turns a local delivery message into the socket-pair message that carries it, and guards its
 * completion against being called twice. socketPairMessage builds the object on first use: a table
 * translates the command number into a one-byte socket command, and a switch on that byte picks
 * the class and hands it the fields it takes. The result is kept and returned by later calls. Null
 * means that the command has no class, or that a resource transfer has no file path.
 */
#include "HVXAgent/tunneldelivery/socketpair/HVXLocalDeliveryMessage.h"

#include <atomic>

#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairDataMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairResourceTransferSender.h"

namespace {

// Serves the classes that share this constructor, with its arguments in this order. A missing
// payload becomes empty data, so the built message cannot tell the two apart.
template <typename Kind>
std::shared_ptr<HVXSocketPairMessage> localDeliveryPayloadKind(uint32_t sequenceNumber, uint16_t streamID,
                                                               bool expectsPeerResponse, bool wantsAppAck,
                                                               bool compressed,
                                                               const std::optional<std::string>& peerResponseIdentifier,
                                                               const std::optional<std::string>& messageUUID,
                                                               const std::optional<hvx::Data>& payload,
                                                               std::optional<double> expiryDate) {
  return std::make_shared<Kind>(sequenceNumber, streamID, expectsPeerResponse, wantsAppAck, compressed,
                                peerResponseIdentifier, messageUUID, payload.value_or(hvx::Data()), expiryDate);
}

}  // namespace

void HVXLocalDeliveryMessage::setCompletionBlock(CompletionBlock block) {
  // An empty block is stored as null and not wrapped, because the wrapper would look like a set
  // completion and then call nothing.
  if (!block) {
    completionBlock_ = nullptr;
    return;
  }
  // Shared by every copy of the wrapper: the first call wins.
  auto called = std::make_shared<std::atomic<bool>>(false);
  // Each block set gets a flag of its own, so replacing the completion allows one more call, for
  // the new block.
  completionBlock_ = [called, block = std::move(block)](int64_t responseCode,
                                                         const std::optional<std::string>& toDeviceID) {
    // The exchange reads and sets in one step: of two threads arriving together, one gets false
    // and goes on, the other gets true and returns.
    if (called->exchange(true)) return;
    block(responseCode, toDeviceID);
  };
}

std::shared_ptr<HVXSocketPairMessage> HVXLocalDeliveryMessage::socketPairMessage() {
  // Fields changed after the first build do not reach the kept message; only its context is set
  // again.
  if (underlyingSocketPairMessage_) {
    underlyingSocketPairMessage_->setContext(shared_from_this());
    return underlyingSocketPairMessage_;
  }
  // The message ID goes in twice, the first time as the sequence number. A missing command becomes
  // 0, which the table does not list, and the domain hash is cut to 16 bits for the stream ID. The
  // expiration date goes along only if the remote timeout is to be enforced.
  auto message =
      socketPairMessageWithCommandStreamIDSequenceNumberMessageIDExpectsPeerResponseWantsAppAckCompressPayloadCompressedPeerResponseIdentifierMessageUUIDPayloadProtobufResourcePathResourceMetadataExpiryDate(
          command_.value_or(0), static_cast<uint16_t>(domainHash_.value_or(0)), messageID_, messageID_,
          expectsPeerResponse_, wantsAppAck_, compressPayload_, compressed_, peerResponseIdentifier_, messageUUID_,
          payload_, protobuf_, resourcePath_, resourceMetadata_,
          shouldEnforceRemoteTimeout_ ? expirationDate_ : std::nullopt);
  // A failure is not kept, so a later call builds anew, for instance once a resource path has been
  // set.
  if (!message) return nullptr;
  // The context is this object itself, which must therefore be owned by a shared pointer.
  message->setContext(shared_from_this());
  underlyingSocketPairMessage_ = message;
  return message;
}

// A plain lookup with no rule behind the pairs: a new command needs its own row here and a case in
// the switch that builds the message.
uint8_t HVXLocalDeliveryMessage::_nuvoToSocketCommand(int64_t command) {
  switch (command) {
    case 100: return 27;
    case 101: return 28;
    case 102: return 29;
    case 104: return 30;
    case 105: return 31;
    case 106: return 32;
    case 107: return 33;
    case 120: return 38;
    case 140: return 14;
    case 141: return 15;
    case 143: return 16;
    case 144: return 17;
    case 146: return 18;
    case 147: return 19;
    case 149: return 20;
    case 180: return 34;
    case 190: return 35;
    case 195: return 36;
    // 40 has no class in the switch below, so command 196 ends in a null message; 238, which
    // becomes 41, does the same.
    case 196: return 40;
    case 227: return 6;
    case 228: return 25;
    case 229: return 26;
    case 232: return 8;
    case 233: return 9;
    case 234: return 10;
    case 235: return 11;
    case 236: return 12;
    case 237: return 13;
    case 238: return 41;
    // 0 is a real socket command, so a result of 0 must not be read as a failed lookup.
    case 242: return 0;
    case 243: return 3;
    case 244: return 7;
    case 245: return 22;
    default: return kHVXSocketPairCommandNone;
  }
}

// The message ID and the compress-payload flag are accepted but not used. Which of the other
// arguments count depends on the class chosen.
std::shared_ptr<HVXSocketPairMessage> HVXLocalDeliveryMessage::
    socketPairMessageWithCommandStreamIDSequenceNumberMessageIDExpectsPeerResponseWantsAppAckCompressPayloadCompressedPeerResponseIdentifierMessageUUIDPayloadProtobufResourcePathResourceMetadataExpiryDate(
        int64_t command, uint16_t streamID, uint32_t sequenceNumber, uint32_t /*messageID*/, bool expectsPeerResponse,
        bool wantsAppAck, bool /*compressPayload*/, bool compressed,
        const std::optional<std::string>& peerResponseIdentifier, const std::optional<std::string>& messageUUID,
        const std::optional<hvx::Data>& payload, const std::optional<HVXProtobuf>& protobuf,
        const std::optional<std::string>& resourcePath,
        const std::optional<hvx::ValueDictionary>& resourceMetadata, std::optional<double> expiryDate) {
  const uint8_t socketCommand = _nuvoToSocketCommand(command);
// Expands to a case that returns, so no kind runs on into the next. Two classes with the same
// kCommand would be a duplicate case and would not compile.
#define HVX_LOCAL_DELIVERY_KIND_D(Kind)                                                                              \
  case Kind::kCommand:                                                                                               \
    return localDeliveryPayloadKind<Kind>(sequenceNumber, streamID, expectsPeerResponse, wantsAppAck, compressed,   \
                                          peerResponseIdentifier, messageUUID, payload, expiryDate)
  switch (socketCommand) {
    // The kinds listed this way take the raw payload; a protobuf, resource path or metadata given
    // along with them is dropped.
    HVX_LOCAL_DELIVERY_KIND_D(HVXSocketPairDataMessage);
    HVX_LOCAL_DELIVERY_KIND_D(HVXSocketPairDictionaryMessage);
    HVX_LOCAL_DELIVERY_KIND_D(HVXSocketPairSessionInvitationMessage);
    HVX_LOCAL_DELIVERY_KIND_D(HVXSocketPairSessionAcceptMessage);
    HVX_LOCAL_DELIVERY_KIND_D(HVXSocketPairSessionDeclineMessage);
    HVX_LOCAL_DELIVERY_KIND_D(HVXSocketPairSessionCancelMessage);
    HVX_LOCAL_DELIVERY_KIND_D(HVXSocketPairSessionMessage);
    HVX_LOCAL_DELIVERY_KIND_D(HVXSocketPairSessionEndMessage);
    HVX_LOCAL_DELIVERY_KIND_D(HVXSocketPairSMSTextMessage);
    HVX_LOCAL_DELIVERY_KIND_D(HVXSocketPairSMSTextDownloadMessage);
    HVX_LOCAL_DELIVERY_KIND_D(HVXSocketPairSMSOutgoing);
    HVX_LOCAL_DELIVERY_KIND_D(HVXSocketPairSMSDownloadOutgoing);
    HVX_LOCAL_DELIVERY_KIND_D(HVXSocketPairSMSDeliveryReceipt);
    HVX_LOCAL_DELIVERY_KIND_D(HVXSocketPairSMSReadReceipt);
    HVX_LOCAL_DELIVERY_KIND_D(HVXSocketPairSMSFailure);
    HVX_LOCAL_DELIVERY_KIND_D(HVXSocketPairProxyOutgoingNuvoMessage);
    HVX_LOCAL_DELIVERY_KIND_D(HVXSocketPairProxyIncomingNuvoMessage);
    HVX_LOCAL_DELIVERY_KIND_D(HVXSocketPairTextMessage);
    HVX_LOCAL_DELIVERY_KIND_D(HVXSocketPairDeliveryReceipt);
    HVX_LOCAL_DELIVERY_KIND_D(HVXSocketPairReadReceipt);
    HVX_LOCAL_DELIVERY_KIND_D(HVXSocketPairAttachmentMessage);
    HVX_LOCAL_DELIVERY_KIND_D(HVXSocketPairPlayedReceipt);
    HVX_LOCAL_DELIVERY_KIND_D(HVXSocketPairSavedReceipt);
    HVX_LOCAL_DELIVERY_KIND_D(HVXSocketPairReflectedDeliveryReceipt);
    HVX_LOCAL_DELIVERY_KIND_D(HVXSocketPairGenericCommandMessage);
    HVX_LOCAL_DELIVERY_KIND_D(HVXSocketPairGenericGroupMessageCommand);
    HVX_LOCAL_DELIVERY_KIND_D(HVXSocketPairLocationShareOfferCommand);
    HVX_LOCAL_DELIVERY_KIND_D(HVXSocketPairErrorMessage);
    case HVXSocketPairProtobufMessage::kCommand:
      // Takes the protobuf in place of the payload, and a default-built one if none was given.
      return std::make_shared<HVXSocketPairProtobufMessage>(sequenceNumber, streamID, expectsPeerResponse, wantsAppAck,
                                                            compressed, peerResponseIdentifier, messageUUID, expiryDate,
                                                            protobuf.value_or(HVXProtobuf()));
    case HVXSocketPairAppAckMessage::kCommand:
      // An acknowledgement carries just the sequence number, the stream and the identifier it
      // answers; payload, message UUID and expiry are left out.
      return std::make_shared<HVXSocketPairAppAckMessage>(sequenceNumber, streamID, peerResponseIdentifier);
    case HVXSocketPairResourceTransferMessage::kCommand:
      // A file goes as a transfer of pieces; without a file there is nothing to send.
      if (!resourcePath) return nullptr;
      // Chosen by the transfer message's command, yet the object built is the sender, which gets
      // the path and metadata. Neither the compressed flag nor the expiry date is passed to it.
      return std::make_shared<HVXSocketPairResourceTransferSender>(sequenceNumber, streamID, expectsPeerResponse,
                                                                   wantsAppAck, peerResponseIdentifier, messageUUID,
                                                                   *resourcePath, resourceMetadata);
    default:
      // 40, 41, 42: no kind.
      return nullptr;
  }
#undef HVX_LOCAL_DELIVERY_KIND_D
}
