/*
 * Holds one message of a file's transfer and turns it into typed fields and back. An outgoing
 * message is built whole by the constructor or one of the two reply makers, and may then be
 * completed by `setStartFields` and `setFlags` before `writeBody` runs. An incoming one starts
 * from the defaults and is filled a field at a time by `readField`, after which `isWellFormed`
 * judges it. Optional members and the `has...` flags record which parts are present, so a part
 * that was not set is left out rather than written as zero.
 */
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairResourceTransferMessage.h"

#include "HVXAgent/tunneldelivery/socketpair/SocketPairFields.h"

using hvx::tunneldelivery::SocketPairFieldWriter;

// Both presence flags are set because the values come from the caller rather than from
// `readField`. A sequence number of 0 passed here therefore still counts as present and is written
// as a field.
HVXSocketPairResourceTransferMessage::HVXSocketPairResourceTransferMessage(uint8_t type, uint32_t sequenceNumber,
                                                                           uint16_t streamID,
                                                                           std::optional<std::string> messageUUID,
                                                                           uint64_t byteOffset, hvx::Data data)
    : HVXSocketPairMessage(kCommand), type_(type), hasSequenceNumber_(true), byteOffset_(byteOffset), hasType_(true) {
  // These four members belong to the base class, so they cannot stand in the initializer list
  // above.
  sequenceNumber_ = sequenceNumber;
  streamID_ = streamID;
  messageUUID_ = std::move(messageUUID);
  data_ = std::move(data);
}

std::shared_ptr<HVXSocketPairResourceTransferMessage>
HVXSocketPairResourceTransferMessage::resumeMessageWithSequenceNumberStreamIDMessageUUIDNextByteOffset(
    uint32_t sequenceNumber, uint16_t streamID, const std::string& messageUUID, uint64_t nextByteOffset) {
  return std::make_shared<HVXSocketPairResourceTransferMessage>(platform::kResourceTransferTypeResume, sequenceNumber,
                                                                streamID, messageUUID, nextByteOffset, hvx::Data{});
}

std::shared_ptr<HVXSocketPairResourceTransferMessage>
HVXSocketPairResourceTransferMessage::cancelMessageWithSequenceNumberStreamIDMessageUUIDCancelReason(
    uint32_t sequenceNumber, uint16_t streamID, const std::string& messageUUID, uint8_t cancelReason) {
  auto message = std::make_shared<HVXSocketPairResourceTransferMessage>(
      platform::kResourceTransferTypeCancel, sequenceNumber, streamID, messageUUID, 0, hvx::Data{});
  // The constructor takes no cancel reason, so it is set afterwards; `writeBody` sends it because
  // the type is cancel.
  message->cancelReason_ = cancelReason;
  return message;
}

void HVXSocketPairResourceTransferMessage::setStartFields(uint64_t totalSize, std::optional<hvx::Data> metadata) {
  // Presence is what `writeBody` tests, not the value: the start of an empty file still carries a
  // total size of 0.
  totalSize_ = totalSize;
  metadata_ = std::move(metadata);
}

void HVXSocketPairResourceTransferMessage::setFlags(bool expectsPeerResponse, bool wantsAppAck,
                                                    std::optional<std::string> peerResponseIdentifier) {
  expectsPeerResponse_ = expectsPeerResponse;
  wantsAppAck_ = wantsAppAck;
  peerResponseIdentifier_ = std::move(peerResponseIdentifier);
}

platform::ResourceTransferFields HVXSocketPairResourceTransferMessage::fields() const {
  platform::ResourceTransferFields fields;
  fields.type = type_;
  fields.byteOffset = byteOffset_;
  fields.data = data_;
  fields.totalSize = totalSize_;
  // A view into `metadata_`, not a copy. The result must not be used after this message is gone or
  // after another `setStartFields`.
  if (metadata_) fields.metadata = std::span<const uint8_t>(*metadata_);
  return fields;
}

uint16_t HVXSocketPairResourceTransferMessage::answeredProperties() const {
  using P = HVXSocketPairProperty;
  // The sequence number bit depends on what was read; the other bits are set whatever their
  // members hold, even an absent UUID or response identifier.
  return (hasSequenceNumber_ ? static_cast<uint16_t>(P::kSequenceNumber) : 0) | static_cast<uint16_t>(P::kStreamID) |
         static_cast<uint16_t>(P::kTopic) | static_cast<uint16_t>(P::kData) | static_cast<uint16_t>(P::kMessageUUID) |
         static_cast<uint16_t>(P::kPeerResponseIdentifier) | static_cast<uint16_t>(P::kExpectsPeerResponse) |
         static_cast<uint16_t>(P::kWantsAppAck);
}

void HVXSocketPairResourceTransferMessage::writeBody(SocketPairFieldWriter& writer) const {
  if (hasSequenceNumber_) writer.u32(kHVXSocketPairFieldSequenceNumber, sequenceNumber_);
  writer.u16(kHVXSocketPairFieldStreamID, streamID_);
  writeFlags(writer);
  writeText(writer, kHVXSocketPairFieldPeerResponseIdentifier, peerResponseIdentifier_);
  writeText(writer, kHVXSocketPairFieldMessageUUID, messageUUID_);
  writer.u8(kHVXSocketPairFieldResourceTransferType, type_);
  writer.u64(kHVXSocketPairFieldByteOffset, byteOffset_);
  // The reason goes out for a cancel only. On other types the receiver's `cancelReason_` keeps its
  // default of 0.
  if (type_ == platform::kResourceTransferTypeCancel) writer.u8(kHVXSocketPairFieldCancelReason, cancelReason_);
  if (totalSize_) writer.u64(kHVXSocketPairFieldTotalSize, *totalSize_);
  if (metadata_) writer.bytes(kHVXSocketPairFieldResourceMetadata, *metadata_);
  writeData(writer);
}

// Takes the type byte as it stood in the body, long-form bit included. A fixed-width value of the
// wrong length gives false and leaves the member as it was; a field that comes twice overwrites
// the first.
bool HVXSocketPairResourceTransferMessage::readField(uint8_t type, std::span<const uint8_t> value) {
  using namespace hvx::tunneldelivery;
  switch (type) {
    case kHVXSocketPairFieldSequenceNumber:
      // The base class parses the number; only its presence is tracked here. A rejected value
      // clears the flag even if an earlier field had set it.
      hasSequenceNumber_ = HVXSocketPairMessage::readField(type, value);
      return hasSequenceNumber_;
    case kHVXSocketPairFieldResourceTransferType: {
      auto v = socketPairFieldU8(value);
      if (!v) return false;
      type_ = *v;
      hasType_ = true;
      return true;
    }
    case kHVXSocketPairFieldByteOffset: {
      auto v = socketPairFieldU64(value);
      if (!v) return false;
      byteOffset_ = *v;
      return true;
    }
    case kHVXSocketPairFieldCancelReason: {
      auto v = socketPairFieldU8(value);
      if (!v) return false;
      cancelReason_ = *v;
      return true;
    }
    case kHVXSocketPairFieldTotalSize: {
      auto v = socketPairFieldU64(value);
      if (!v) return false;
      totalSize_ = *v;
      return true;
    }
    // `writer.bytes` sets the top bit, so the metadata arrives as 26 | 0x80 = 154. A short field
    // of plain type 26 does not match here and goes to the base class.
    case kHVXSocketPairFieldResourceMetadata | kSocketPairLongFieldBit:
      metadata_ = hvx::Data(value.begin(), value.end());
      return true;
    default:
      return HVXSocketPairMessage::readField(type, value);
  }
}

// Only the type field is required. A missing byte offset reads as 0 and a missing total size stays
// empty, so the user of the message must check what its type needs.
bool HVXSocketPairResourceTransferMessage::isWellFormed() const { return hasType_; }
