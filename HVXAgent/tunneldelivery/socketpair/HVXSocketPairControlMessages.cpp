/*
 * Turns the channel's own messages into typed fields and back. writeBody puts a message's values
 * out through the field writer, and readField takes in one received field at a time, returning
 * false when it cannot accept the value. Required fields also raise a has flag as they are read,
 * and isWellFormed tests those flags, so for a received message it is meaningful only once the
 * fields have gone through readField. Nothing here depends on the order in which fields arrive.
 */
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairControlMessages.h"

#include "HVXAgent/tunneldelivery/socketpair/SocketPairFields.h"

using hvx::tunneldelivery::SocketPairFieldWriter;

namespace {
// Bits of the OTR flags field of command 23 (bit 1 is command 24's should-encrypt).
constexpr uint8_t kHVXSocketPairOTREncryptedFlagEncrypted = 0x01;
constexpr uint8_t kHVXSocketPairOTREncryptedFlagFileXfer = 0x04;

// Shared path for required fields of fixed width. A failed read returns before the assignment, so
// the member and its flag keep what they had; a repeated field overwrites the earlier value.
template <typename Value, typename Reader>
bool socketPairControlRead(std::span<const uint8_t> value, Reader read, Value& into, bool& seen) {
  auto v = read(value);
  if (!v) return false;
  into = *v;
  seen = true;
  return true;
}
}  // namespace

void HVXSocketPairHandshake::writeBody(SocketPairFieldWriter& writer) const {
  writer.u32(kHVXSocketPairFieldHandshakeVersion, versionNumber_);
}

bool HVXSocketPairHandshake::readField(uint8_t type, std::span<const uint8_t> value) {
  if (type != kHVXSocketPairFieldHandshakeVersion) return true;
  return socketPairControlRead(value, hvx::tunneldelivery::socketPairFieldU32, versionNumber_, hasVersion_);
}

void HVXSocketPairSequenceAckMessage::writeBody(SocketPairFieldWriter& writer) const {
  writer.u32(kHVXSocketPairFieldSequenceNumber, sequenceNumber_);
}

bool HVXSocketPairSequenceAckMessage::readField(uint8_t type, std::span<const uint8_t> value) {
  if (type != kHVXSocketPairFieldSequenceNumber) return true;
  return socketPairControlRead(value, hvx::tunneldelivery::socketPairFieldU32, sequenceNumber_, hasSequenceNumber_);
}

// Raises all three flags, so a message built here passes isWellFormed just as a fully decoded one
// does. The name must not be empty, since readField refuses an empty one.
HVXSocketPairServiceMapMessage::HVXSocketPairServiceMapMessage(uint32_t reason, uint16_t mappedStreamID,
                                                               std::string serviceName)
    : HVXSocketPairMessage(kCommand),
      reason_(reason),
      mappedStreamID_(mappedStreamID),
      serviceName_(std::move(serviceName)),
      hasReason_(true),
      hasMappedStreamID_(true),
      hasServiceName_(true) {}

void HVXSocketPairServiceMapMessage::writeBody(SocketPairFieldWriter& writer) const {
  writer.u32(kHVXSocketPairFieldServiceMapReason, reason_);
  writer.u16(kHVXSocketPairFieldMappedStreamID, mappedStreamID_);
  writer.text(kHVXSocketPairFieldServiceName, serviceName_);
}

bool HVXSocketPairServiceMapMessage::readField(uint8_t type, std::span<const uint8_t> value) {
  using namespace hvx::tunneldelivery;
  switch (type) {
    case kHVXSocketPairFieldServiceMapReason:
      return socketPairControlRead(value, socketPairFieldU32, reason_, hasReason_);
    case kHVXSocketPairFieldMappedStreamID:
      return socketPairControlRead(value, socketPairFieldU16, mappedStreamID_, hasMappedStreamID_);
    case kHVXSocketPairFieldServiceName:
      // A service is named by a non-empty name.
      if (value.empty()) return false;
      serviceName_.assign(value.begin(), value.end());
      hasServiceName_ = true;
      return true;
    default:
      return true;
  }
}

HVXSocketPairEncryptedMessage::HVXSocketPairEncryptedMessage(hvx::Data data)
    : HVXSocketPairMessage(kCommand), hasData_(true) {
  data_ = std::move(data);
}

void HVXSocketPairEncryptedMessage::writeBody(SocketPairFieldWriter& writer) const { writeData(writer); }

bool HVXSocketPairEncryptedMessage::readField(uint8_t type, std::span<const uint8_t> value) {
  // The brackets matter: != binds tighter than |, so without them the test would be nonzero for
  // every type and no payload would be stored. A data type without the long bit is passed over.
  if (type != (kHVXSocketPairFieldData | hvx::tunneldelivery::kSocketPairLongFieldBit)) return true;
  data_.assign(value.begin(), value.end());
  // Set even for a zero-length value, so an empty payload counts as present while a message with
  // no data field does not.
  hasData_ = true;
  return true;
}

HVXSocketPairOTREncryptedMessage::HVXSocketPairOTREncryptedMessage(uint8_t version, bool encrypted, uint16_t streamID,
                                                                   uint16_t priority, uint32_t sequenceNumber,
                                                                   bool fileXfer, hvx::Data data)
    : HVXSocketPairMessage(kCommand),
      version_(version),
      encrypted_(encrypted),
      priority_(priority),
      fileXfer_(fileXfer),
      hasVersion_(true),
      hasData_(true) {
  streamID_ = streamID;
  sequenceNumber_ = sequenceNumber;
  data_ = std::move(data);
}

// The mask matches the shared fields that writeBody sends and readField takes in, so the three
// have to change together.
uint16_t HVXSocketPairOTREncryptedMessage::answeredProperties() const {
  return static_cast<uint16_t>(HVXSocketPairProperty::kSequenceNumber) |
         static_cast<uint16_t>(HVXSocketPairProperty::kStreamID) | static_cast<uint16_t>(HVXSocketPairProperty::kData);
}

void HVXSocketPairOTREncryptedMessage::writeBody(SocketPairFieldWriter& writer) const {
  writer.u8(kHVXSocketPairFieldOTRVersion, version_);
  // Both bits share one byte, which is written even when it is zero: encrypted and fileXfer
  // together give 0x01 | 0x04 = 0x05.
  uint8_t flags = 0;
  if (encrypted_) flags |= kHVXSocketPairOTREncryptedFlagEncrypted;
  if (fileXfer_) flags |= kHVXSocketPairOTREncryptedFlagFileXfer;
  writer.u8(kHVXSocketPairFieldOTRFlags, flags);
  writer.u16(kHVXSocketPairFieldPriority, priority_);
  writeSequenceAndStream(writer);
  writeData(writer);
}

bool HVXSocketPairOTREncryptedMessage::readField(uint8_t type, std::span<const uint8_t> value) {
  using namespace hvx::tunneldelivery;
  switch (type) {
    case kHVXSocketPairFieldOTRVersion:
      return socketPairControlRead(value, socketPairFieldU8, version_, hasVersion_);
    case kHVXSocketPairFieldOTRFlags: {
      auto v = socketPairFieldU8(value);
      if (!v) return false;
      // Other bits are ignored, so 0x06 reads as not encrypted with fileXfer set. No has flag goes
      // with this field: if it never arrives, both values stay false and isWellFormed can still
      // pass.
      encrypted_ = *v & kHVXSocketPairOTREncryptedFlagEncrypted;
      fileXfer_ = *v & kHVXSocketPairOTREncryptedFlagFileXfer;
      return true;
    }
    // Optional like the flags; without this field the priority stays 0.
    case kHVXSocketPairFieldPriority: {
      auto v = socketPairFieldU16(value);
      if (!v) return false;
      priority_ = *v;
      return true;
    }
    case kHVXSocketPairFieldSequenceNumber:
    case kHVXSocketPairFieldStreamID:
      return HVXSocketPairMessage::readField(type, value);
    case kHVXSocketPairFieldData | kSocketPairLongFieldBit:
      // Raised before the base class reads the value, so the returned result, not this flag, tells
      // whether the read worked.
      hasData_ = true;
      return HVXSocketPairMessage::readField(type, value);
    default:
      return true;
  }
}
