/*
 * Builds and encodes the payload, protobuf and app-ack messages. The constructors store their
 * arguments in members, and writeBody later turns these into fields, beginning with sequence
 * number and stream. The protobuf message also converts to and from an HVXProtobuf: its
 * constructor takes one apart, readField refills the same members from received fields, and
 * protobuf() puts one together from them.
 */
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairDataMessage.h"

#include "HVXAgent/tunneldelivery/socketpair/SocketPairFields.h"

using hvx::tunneldelivery::SocketPairFieldWriter;

// The command comes from the caller, whereas the protobuf and app-ack constructors pass their own
// kCommand, so this class is not tied to a single command.
HVXSocketPairPayloadMessage::HVXSocketPairPayloadMessage(uint8_t command, uint32_t sequenceNumber, uint16_t streamID,
                                                         bool expectsPeerResponse, bool wantsAppAck, bool compressed,
                                                         std::optional<std::string> peerResponseIdentifier,
                                                         std::optional<std::string> messageUUID, hvx::Data data,
                                                         std::optional<double> expiryDate)
    : HVXSocketPairMessage(command) {
  sequenceNumber_ = sequenceNumber;
  streamID_ = streamID;
  expectsPeerResponse_ = expectsPeerResponse;
  wantsAppAck_ = wantsAppAck;
  compressed_ = compressed;
  peerResponseIdentifier_ = std::move(peerResponseIdentifier);
  messageUUID_ = std::move(messageUUID);
  data_ = std::move(data);
  expiryDate_ = expiryDate;
}

void HVXSocketPairPayloadMessage::writeBody(SocketPairFieldWriter& writer) const {
  writeSequenceAndStream(writer);
  writeFlags(writer);
  writeText(writer, kHVXSocketPairFieldPeerResponseIdentifier, peerResponseIdentifier_);
  writeText(writer, kHVXSocketPairFieldMessageUUID, messageUUID_);
  // An unset date writes no field at all, which keeps a message without an expiry distinct from
  // one whose date is 0.
  if (expiryDate_) writer.f64(kHVXSocketPairFieldExpiryDate, *expiryDate_);
  writeData(writer);
}

HVXSocketPairProtobufMessage::HVXSocketPairProtobufMessage(uint32_t sequenceNumber, uint16_t streamID,
                                                           bool expectsPeerResponse, bool wantsAppAck, bool compressed,
                                                           std::optional<std::string> peerResponseIdentifier,
                                                           std::optional<std::string> messageUUID,
                                                           std::optional<double> expiryDate,
                                                           const HVXProtobuf& protobuf)
    : HVXSocketPairMessage(kCommand) {
  sequenceNumber_ = sequenceNumber;
  streamID_ = streamID;
  expectsPeerResponse_ = expectsPeerResponse;
  wantsAppAck_ = wantsAppAck;
  compressed_ = compressed;
  peerResponseIdentifier_ = std::move(peerResponseIdentifier);
  messageUUID_ = std::move(messageUUID);
  expiryDate_ = expiryDate;
  type_ = protobuf.type();
  isResponse_ = protobuf.isResponse();
  // Keeps missing data apart from empty data, which data_ alone cannot do, as it holds no bytes in
  // either case. writeBody and protobuf() both go by this flag.
  hasProtobufData_ = protobuf.data().has_value();
  if (protobuf.data()) data_ = *protobuf.data();
}

HVXProtobuf HVXSocketPairProtobufMessage::protobuf() const {
  return HVXProtobuf(hasProtobufData_ ? std::optional<hvx::Data>(data_) : std::nullopt, type_, isResponse_);
}

void HVXSocketPairProtobufMessage::writeBody(SocketPairFieldWriter& writer) const {
  writeSequenceAndStream(writer);
  writeFlags(writer);
  writeText(writer, kHVXSocketPairFieldPeerResponseIdentifier, peerResponseIdentifier_);
  writeText(writer, kHVXSocketPairFieldMessageUUID, messageUUID_);
  if (expiryDate_) writer.f64(kHVXSocketPairFieldExpiryDate, *expiryDate_);
  // The type is signed but the field is not, so the cast carries the bit pattern: -1 goes out as
  // 0xFFFFFFFFFFFFFFFF, and the opposite cast in readField gives -1 again.
  writer.u64(kHVXSocketPairFieldProtobufType, static_cast<uint64_t>(type_));
  writer.u8(kHVXSocketPairFieldProtobufIsResponse, isResponse_ ? 1 : 0);
  // When the field is left out, the reader's flag stays false and its protobuf() gives nullopt
  // instead of an empty buffer.
  if (hasProtobufData_) writeData(writer);
}

bool HVXSocketPairProtobufMessage::readField(uint8_t type, std::span<const uint8_t> value) {
  using namespace hvx::tunneldelivery;
  switch (type) {
    case kHVXSocketPairFieldProtobufType: {
      auto v = socketPairFieldU64(value);
      if (!v) return false;
      type_ = static_cast<int64_t>(*v);
      return true;
    }
    case kHVXSocketPairFieldProtobufIsResponse: {
      auto v = socketPairFieldU8(value);
      // Only 0 and 1 are accepted; a value such as 2 fails the read and leaves isResponse_ as it
      // was.
      if (!v || *v > 1) return false;
      isResponse_ = *v == 1;
      return true;
    }
    case kHVXSocketPairFieldData | kSocketPairLongFieldBit:
      // Records that a data field arrived, whatever its length; storing the bytes is left to the
      // base class.
      hasProtobufData_ = true;
      return HVXSocketPairMessage::readField(type, value);
    default:
      // The remaining fields that writeBody sends, such as the identifiers and the expiry date,
      // are left to the base class.
      return HVXSocketPairMessage::readField(type, value);
  }
}

HVXSocketPairAppAckMessage::HVXSocketPairAppAckMessage(uint32_t sequenceNumber, uint16_t streamID,
                                                       std::optional<std::string> peerResponseIdentifier)
    : HVXSocketPairMessage(kCommand) {
  sequenceNumber_ = sequenceNumber;
  streamID_ = streamID;
  peerResponseIdentifier_ = std::move(peerResponseIdentifier);
}

void HVXSocketPairAppAckMessage::writeBody(SocketPairFieldWriter& writer) const {
  writeSequenceAndStream(writer);
  writeText(writer, kHVXSocketPairFieldPeerResponseIdentifier, peerResponseIdentifier_);
}

uint16_t HVXSocketPairAppAckMessage::answeredProperties() const {
  // Covers the sequence number, stream and response identifier that writeBody sends, plus kTopic,
  // for which writeBody has no write of its own.
  return static_cast<uint16_t>(HVXSocketPairProperty::kSequenceNumber) |
         static_cast<uint16_t>(HVXSocketPairProperty::kStreamID) | static_cast<uint16_t>(HVXSocketPairProperty::kTopic) |
         static_cast<uint16_t>(HVXSocketPairProperty::kPeerResponseIdentifier);
}
