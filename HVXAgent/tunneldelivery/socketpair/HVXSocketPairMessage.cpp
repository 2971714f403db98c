/*
 * Turns messages into their wire form and back. Encoding reserves the header, writes the optional
 * topic and the kind's own fields, and fills in the body length last. Decoding checks the header
 * against the body, creates an empty kind from the command byte, hands it the fields one at a time
 * and finally asks whether the result is well formed. Kinds take part through writeBody, readField
 * and isWellFormed, and reuse the shared field readers and writers at the end. A failure at any
 * decoding step yields a null pointer, not a partly filled message.
 */
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairMessage.h"

#include <bitset>

#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairControlMessages.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairDataMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairFragmentedMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairOTRMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairResourceTransferMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/SocketPairFields.h"

using hvx::tunneldelivery::SocketPairFieldReader;
using hvx::tunneldelivery::SocketPairFieldWriter;

namespace {

template <typename Kind>
std::shared_ptr<HVXSocketPairMessage> socketPairEmptyKind() {
  return std::make_shared<Kind>();
}

// The kinds a received command decodes to.
std::shared_ptr<HVXSocketPairMessage> socketPairEmptyMessageForCommand(uint8_t command) {
  // Each label has to match the command its class stores, because underlyingData() writes the
  // stored command and not the byte received. A new kind needs a case here, or its messages are
  // refused on receipt.
  switch (command) {
    case 0: return socketPairEmptyKind<HVXSocketPairDataMessage>();
    case 1: return socketPairEmptyKind<HVXSocketPairAckMessage>();
    case 3: return socketPairEmptyKind<HVXSocketPairProtobufMessage>();
    case 4: return socketPairEmptyKind<HVXSocketPairHandshake>();
    case 5: return socketPairEmptyKind<HVXSocketPairEncryptedMessage>();
    case 6: return socketPairEmptyKind<HVXSocketPairDictionaryMessage>();
    case 7: return socketPairEmptyKind<HVXSocketPairAppAckMessage>();
    case 8: return socketPairEmptyKind<HVXSocketPairSessionInvitationMessage>();
    case 9: return socketPairEmptyKind<HVXSocketPairSessionAcceptMessage>();
    case 10: return socketPairEmptyKind<HVXSocketPairSessionDeclineMessage>();
    case 11: return socketPairEmptyKind<HVXSocketPairSessionCancelMessage>();
    case 12: return socketPairEmptyKind<HVXSocketPairSessionMessage>();
    case 13: return socketPairEmptyKind<HVXSocketPairSessionEndMessage>();
    case 14: return socketPairEmptyKind<HVXSocketPairSMSTextMessage>();
    case 15: return socketPairEmptyKind<HVXSocketPairSMSTextDownloadMessage>();
    case 16: return socketPairEmptyKind<HVXSocketPairSMSOutgoing>();
    case 17: return socketPairEmptyKind<HVXSocketPairSMSDownloadOutgoing>();
    case 18: return socketPairEmptyKind<HVXSocketPairSMSDeliveryReceipt>();
    case 19: return socketPairEmptyKind<HVXSocketPairSMSReadReceipt>();
    case 20: return socketPairEmptyKind<HVXSocketPairSMSFailure>();
    case 21: return socketPairEmptyKind<HVXSocketPairFragmentedMessage>();
    case 22: return socketPairEmptyKind<HVXSocketPairResourceTransferMessage>();
    case 23: return socketPairEmptyKind<HVXSocketPairOTREncryptedMessage>();
    case 24: return socketPairEmptyKind<HVXSocketPairOTRMessage>();
    case 25: return socketPairEmptyKind<HVXSocketPairProxyOutgoingNuvoMessage>();
    case 26: return socketPairEmptyKind<HVXSocketPairProxyIncomingNuvoMessage>();
    case 27: return socketPairEmptyKind<HVXSocketPairTextMessage>();
    case 28: return socketPairEmptyKind<HVXSocketPairDeliveryReceipt>();
    case 29: return socketPairEmptyKind<HVXSocketPairReadReceipt>();
    case 30: return socketPairEmptyKind<HVXSocketPairAttachmentMessage>();
    case 31: return socketPairEmptyKind<HVXSocketPairPlayedReceipt>();
    case 32: return socketPairEmptyKind<HVXSocketPairSavedReceipt>();
    case 33: return socketPairEmptyKind<HVXSocketPairReflectedDeliveryReceipt>();
    case 34: return socketPairEmptyKind<HVXSocketPairGenericCommandMessage>();
    case 35: return socketPairEmptyKind<HVXSocketPairGenericGroupMessageCommand>();
    case 36: return socketPairEmptyKind<HVXSocketPairLocationShareOfferCommand>();
    case 37: return socketPairEmptyKind<HVXSocketPairExpiredAckMessage>();
    case 38: return socketPairEmptyKind<HVXSocketPairErrorMessage>();
    case 39: return socketPairEmptyKind<HVXSocketPairServiceMapMessage>();
    // Command 2 and those above 39 end up here, and the decoder then refuses the message.
    default: return nullptr;
  }
}

// Copies the bytes as they are, with no check of the encoding, and zero bytes inside are kept. An
// empty field gives an empty string, not none.
std::optional<std::string> socketPairFieldText(std::span<const uint8_t> value) {
  return std::string(value.begin(), value.end());
}

}  // namespace

hvx::Data HVXSocketPairMessage::underlyingData() const {
  // The zero fill also supplies header bytes 1 to 3, the flags and reserved bytes, which are not
  // written again.
  hvx::Data out(headerDataSize(), 0);
  out[0] = command_;
  SocketPairFieldWriter writer(out);
  // A topic that is set without the flag stays on this side and is not encoded.
  if (useDynamicServiceName_ && topic_) writer.text(kHVXSocketPairFieldTopic, *topic_);
  writeBody(writer);
  // The length is known only once the body is written, so it is patched into the reserved header
  // afterwards.
  const uint64_t bodyLength = out.size() - headerDataSize();
  // The shifts are 24, 16, 8 and 0, highest byte first: a body of 258 bytes (0x0102) gives 00 00
  // 01 02 in bytes 4 to 7.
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
