#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairMessage.h"

#include <bitset>

#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairCommand.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairControlMessages.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairDataMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairFragmentedMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairOTRMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairResourceTransferMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/SocketPairFields.h"

using hvx::tunneldelivery::SocketPairFieldReader;
using hvx::tunneldelivery::SocketPairFieldWriter;

namespace {

template <typename Kind, HVXSocketPairCommand Command>
std::shared_ptr<HVXSocketPairMessage> socketPairEmptyKind() {
  static_assert(Kind::kCommand == static_cast<uint8_t>(Command), "a kind decodes from its own command");
  return std::make_shared<Kind>();
}

// The kinds a received command decodes to.
std::shared_ptr<HVXSocketPairMessage> socketPairEmptyMessageForCommand(uint8_t command) {
  using C = HVXSocketPairCommand;
  switch (static_cast<C>(command)) {
    case C::kData: return socketPairEmptyKind<HVXSocketPairDataMessage, C::kData>();
    case C::kAck: return socketPairEmptyKind<HVXSocketPairAckMessage, C::kAck>();
    case C::kProtobuf: return socketPairEmptyKind<HVXSocketPairProtobufMessage, C::kProtobuf>();
    case C::kHandshake: return socketPairEmptyKind<HVXSocketPairHandshake, C::kHandshake>();
    case C::kEncrypted: return socketPairEmptyKind<HVXSocketPairEncryptedMessage, C::kEncrypted>();
    case C::kDictionary: return socketPairEmptyKind<HVXSocketPairDictionaryMessage, C::kDictionary>();
    case C::kAppAck: return socketPairEmptyKind<HVXSocketPairAppAckMessage, C::kAppAck>();
    case C::kSessionInvitation: return socketPairEmptyKind<HVXSocketPairSessionInvitationMessage, C::kSessionInvitation>();
    case C::kSessionAccept: return socketPairEmptyKind<HVXSocketPairSessionAcceptMessage, C::kSessionAccept>();
    case C::kSessionDecline: return socketPairEmptyKind<HVXSocketPairSessionDeclineMessage, C::kSessionDecline>();
    case C::kSessionCancel: return socketPairEmptyKind<HVXSocketPairSessionCancelMessage, C::kSessionCancel>();
    case C::kSession: return socketPairEmptyKind<HVXSocketPairSessionMessage, C::kSession>();
    case C::kSessionEnd: return socketPairEmptyKind<HVXSocketPairSessionEndMessage, C::kSessionEnd>();
    case C::kSMSText: return socketPairEmptyKind<HVXSocketPairSMSTextMessage, C::kSMSText>();
    case C::kSMSTextDownload: return socketPairEmptyKind<HVXSocketPairSMSTextDownloadMessage, C::kSMSTextDownload>();
    case C::kSMSOutgoing: return socketPairEmptyKind<HVXSocketPairSMSOutgoing, C::kSMSOutgoing>();
    case C::kSMSDownloadOutgoing: return socketPairEmptyKind<HVXSocketPairSMSDownloadOutgoing, C::kSMSDownloadOutgoing>();
    case C::kSMSDeliveryReceipt: return socketPairEmptyKind<HVXSocketPairSMSDeliveryReceipt, C::kSMSDeliveryReceipt>();
    case C::kSMSReadReceipt: return socketPairEmptyKind<HVXSocketPairSMSReadReceipt, C::kSMSReadReceipt>();
    case C::kSMSFailure: return socketPairEmptyKind<HVXSocketPairSMSFailure, C::kSMSFailure>();
    case C::kFragmented: return socketPairEmptyKind<HVXSocketPairFragmentedMessage, C::kFragmented>();
    case C::kResourceTransfer: return socketPairEmptyKind<HVXSocketPairResourceTransferMessage, C::kResourceTransfer>();
    case C::kOTREncrypted: return socketPairEmptyKind<HVXSocketPairOTREncryptedMessage, C::kOTREncrypted>();
    case C::kOTR: return socketPairEmptyKind<HVXSocketPairOTRMessage, C::kOTR>();
    case C::kProxyOutgoingNuvo: return socketPairEmptyKind<HVXSocketPairProxyOutgoingNuvoMessage, C::kProxyOutgoingNuvo>();
    case C::kProxyIncomingNuvo: return socketPairEmptyKind<HVXSocketPairProxyIncomingNuvoMessage, C::kProxyIncomingNuvo>();
    case C::kText: return socketPairEmptyKind<HVXSocketPairTextMessage, C::kText>();
    case C::kDeliveryReceipt: return socketPairEmptyKind<HVXSocketPairDeliveryReceipt, C::kDeliveryReceipt>();
    case C::kReadReceipt: return socketPairEmptyKind<HVXSocketPairReadReceipt, C::kReadReceipt>();
    case C::kAttachment: return socketPairEmptyKind<HVXSocketPairAttachmentMessage, C::kAttachment>();
    case C::kPlayedReceipt: return socketPairEmptyKind<HVXSocketPairPlayedReceipt, C::kPlayedReceipt>();
    case C::kSavedReceipt: return socketPairEmptyKind<HVXSocketPairSavedReceipt, C::kSavedReceipt>();
    case C::kReflectedDeliveryReceipt: return socketPairEmptyKind<HVXSocketPairReflectedDeliveryReceipt, C::kReflectedDeliveryReceipt>();
    case C::kGenericCommand: return socketPairEmptyKind<HVXSocketPairGenericCommandMessage, C::kGenericCommand>();
    case C::kGenericGroupMessageCommand: return socketPairEmptyKind<HVXSocketPairGenericGroupMessageCommand, C::kGenericGroupMessageCommand>();
    case C::kLocationShareOffer: return socketPairEmptyKind<HVXSocketPairLocationShareOfferCommand, C::kLocationShareOffer>();
    case C::kExpiredAck: return socketPairEmptyKind<HVXSocketPairExpiredAckMessage, C::kExpiredAck>();
    case C::kError: return socketPairEmptyKind<HVXSocketPairErrorMessage, C::kError>();
    case C::kServiceMap: return socketPairEmptyKind<HVXSocketPairServiceMapMessage, C::kServiceMap>();
    default: return nullptr;
  }
}

// Copies the bytes as they are, with no check of the encoding, and zero bytes inside are kept. An
// empty field gives an empty string, not none.
std::optional<std::string> socketPairFieldText(std::span<const uint8_t> value) {
  return std::string(value.begin(), value.end());
}

}  // namespace

void HVXSocketPairMessage::writeFields(SocketPairFieldWriter& writer) const {
  if (useDynamicServiceName_ && topic_) writer.text(kHVXSocketPairFieldTopic, *topic_);
  writeBody(writer);
}

size_t HVXSocketPairMessage::underlyingDataLength() const {
  SocketPairFieldWriter counter;
  writeFields(counter);
  return headerDataSize() + counter.length();
}

hvx::Data HVXSocketPairMessage::underlyingData() const {
  // Sized once: a frame carries pieces of thousands of bytes, and growing it field by field
  // would move them more than once.
  hvx::Data out;
  out.reserve(underlyingDataLength());
  out.resize(headerDataSize(), 0);
  out[0] = command_;
  SocketPairFieldWriter writer(out);
  writeFields(writer);
  const uint64_t bodyLength = out.size() - headerDataSize();
  for (size_t i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(bodyLength >> (8 * (3 - i)));
  return out;
}

uint32_t HVXSocketPairMessage::dataLengthFromHeaderData(std::span<const uint8_t> header) {
  // A result of 0 can mean a short header or an empty body, so a caller that must tell them apart
  // checks the size itself.
  if (header.size() < headerDataSize()) return 0;
  return static_cast<uint32_t>(hvx::tunneldelivery::readBigEndian(header.data() + 4, 4));
}

std::shared_ptr<HVXSocketPairMessage> HVXSocketPairMessage::messageWithHeaderDataData(std::span<const uint8_t> header,
                                                                                      std::span<const uint8_t> body) {
  if (header.size() != headerDataSize()) return nullptr;
  // The flags byte and the reserved bytes are 0 today and ignored, so later writers may use them.
  if (dataLengthFromHeaderData(header) != body.size() || body.size() > kHVXSocketPairMaxBodyLength) return nullptr;
  std::shared_ptr<HVXSocketPairMessage> message = socketPairEmptyMessageForCommand(header[0]);
  if (!message) return nullptr;
  SocketPairFieldReader reader(body);
  // One bit for each value a uint8_t type can have, so the index is always in range.
  std::bitset<256> seen;
  uint8_t type = 0;
  std::span<const uint8_t> value;
  while (reader.next(type, value)) {
    // Applies to unknown types too: one is skipped, but the same one twice refuses the message.
    if (seen.test(type)) return nullptr;
    seen.set(type);
    // Handled here and not in readField, so any kind can carry a topic without code of its own;
    // topic_ is private to this class as well. Setting the flag makes a re-encoded message include
    // the topic again.
    if (type == kHVXSocketPairFieldTopic) {
      message->topic_ = socketPairFieldText(value);
      message->useDynamicServiceName_ = true;
      continue;
    }
    if (!message->readField(type, value)) return nullptr;
  }
  // The loop ends when next() returns false, which alone does not tell a clean end from a broken
  // field, so the reader is asked as well.
  if (reader.failed() || !message->isWellFormed()) return nullptr;
  return message;
}

std::shared_ptr<HVXSocketPairMessage> HVXSocketPairMessage::messageWithData(std::span<const uint8_t> bytes) {
  // first() and subspan() have undefined behaviour beyond the end of the span, so the size is
  // checked first. Extra bytes after the body make its length differ from the header's and the
  // message is refused.
  if (bytes.size() < headerDataSize()) return nullptr;
  return messageWithHeaderDataData(bytes.first(headerDataSize()), bytes.subspan(headerDataSize()));
}

// Overriding kinds pass on the types they do not handle. Values are stored without asking
// answeredProperties, so a receiver has to use answers() to learn whether a property means
// anything for the kind.
bool HVXSocketPairMessage::readField(uint8_t type, std::span<const uint8_t> value) {
  using namespace hvx::tunneldelivery;
  switch (type) {
    case kHVXSocketPairFieldSequenceNumber: {
      auto v = socketPairFieldU32(value);
      if (!v) return false;
      sequenceNumber_ = *v;
      return true;
    }
    case kHVXSocketPairFieldStreamID: {
      auto v = socketPairFieldU16(value);
      if (!v) return false;
      streamID_ = *v;
      return true;
    }
    case kHVXSocketPairFieldFlags: {
      auto v = socketPairFieldU8(value);
      if (!v) return false;
      // Each bit is read on its own and other bits are ignored: 0x05 sets expectsPeerResponse_ and
      // compressed_ and clears wantsAppAck_.
      expectsPeerResponse_ = *v & kHVXSocketPairFlagExpectsPeerResponse;
      wantsAppAck_ = *v & kHVXSocketPairFlagWantsAppAck;
      compressed_ = *v & kHVXSocketPairFlagCompressed;
      return true;
    }
    case kHVXSocketPairFieldPeerResponseIdentifier:
      peerResponseIdentifier_ = socketPairFieldText(value);
      return true;
    case kHVXSocketPairFieldMessageUUID:
      messageUUID_ = socketPairFieldText(value);
      return true;
    case kHVXSocketPairFieldExpiryDate: {
      auto v = socketPairFieldF64(value);
      if (!v) return false;
      expiryDate_ = *v;
      return true;
    }
    // The type arrives with its long-form bit, so the payload matches as 0x88. A plain 8 would
    // fall to the default case and be skipped.
    case kHVXSocketPairFieldData | kSocketPairLongFieldBit:
      data_.assign(value.begin(), value.end());
      return true;
    default:
      return true;  // a field of a later version
  }
}

// Both fields are written even when they are 0.
void HVXSocketPairMessage::writeSequenceAndStream(SocketPairFieldWriter& writer) const {
  writer.u32(kHVXSocketPairFieldSequenceNumber, sequenceNumber_);
  writer.u16(kHVXSocketPairFieldStreamID, streamID_);
}

void HVXSocketPairMessage::writeFlags(SocketPairFieldWriter& writer) const {
  uint8_t flags = 0;
  if (expectsPeerResponse_) flags |= kHVXSocketPairFlagExpectsPeerResponse;
  if (wantsAppAck_) flags |= kHVXSocketPairFlagWantsAppAck;
  if (compressed_) flags |= kHVXSocketPairFlagCompressed;
  writer.u8(kHVXSocketPairFieldFlags, flags);
}

// None leaves the field out and an empty string writes an empty field, so the two stay distinct
// after decoding.
void HVXSocketPairMessage::writeText(SocketPairFieldWriter& writer, uint8_t type,
                                     const std::optional<std::string>& text) const {
  if (text) writer.text(type, *text);
}

// The type is given without the long-form bit, while readField matches it with the bit, so the
// round trip relies on bytes() adding it.
void HVXSocketPairMessage::writeData(SocketPairFieldWriter& writer) const { writer.bytes(kHVXSocketPairFieldData, data_); }
