/*
 * Encodes and decodes the envelope that wraps another message's bytes for an OTR session. It
 * carries the envelope's own fields, namely version, encryption flags, protection class and
 * priority, followed by the shared sequence number, stream ID and payload. No sealing or opening
 * happens here: the payload is stored and written exactly as given, and the encrypted flag merely
 * travels beside it.
 */
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairOTRMessage.h"

#include "HVXAgent/tunneldelivery/socketpair/SocketPairFields.h"

using hvx::tunneldelivery::SocketPairFieldWriter;

namespace {
// These bits belong to the OTR flags field, type 15, not to the shared flags field, type 4, so
// reusing the values 0x01 and 0x02 causes no clash.
constexpr uint8_t kHVXSocketPairOTRFlagEncrypted = 0x01;
constexpr uint8_t kHVXSocketPairOTRFlagShouldEncrypt = 0x02;
}  // namespace

HVXSocketPairOTRMessage::HVXSocketPairOTRMessage(uint8_t version, bool encrypted, bool shouldEncrypt,
                                                 uint32_t protectionClass, uint16_t streamID, uint16_t priority,
                                                 uint32_t sequenceNumber, hvx::Data data)
    : HVXSocketPairMessage(kCommand),
      version_(version),
      encrypted_(encrypted),
      shouldEncrypt_(shouldEncrypt),
      protectionClass_(protectionClass),
      priority_(priority) {
  // These three members belong to the base class, so they cannot appear in the initializer list.
  streamID_ = streamID;
  sequenceNumber_ = sequenceNumber;
  data_ = std::move(data);
}

// writeFlags is not called, so compressed, expectsPeerResponse and wantsAppAck do not travel with
// the envelope.
void HVXSocketPairOTRMessage::writeBody(SocketPairFieldWriter& writer) const {
  writer.u8(kHVXSocketPairFieldOTRVersion, version_);
  uint8_t flags = 0;
  if (encrypted_) flags |= kHVXSocketPairOTRFlagEncrypted;
  if (shouldEncrypt_) flags |= kHVXSocketPairOTRFlagShouldEncrypt;
  writer.u8(kHVXSocketPairFieldOTRFlags, flags);
  writer.u32(kHVXSocketPairFieldProtectionClass, protectionClass_);
  writer.u16(kHVXSocketPairFieldPriority, priority_);
  writeSequenceAndStream(writer);
  writeData(writer);
}

bool HVXSocketPairOTRMessage::readField(uint8_t type, std::span<const uint8_t> value) {
  using namespace hvx::tunneldelivery;
  switch (type) {
    case kHVXSocketPairFieldOTRVersion: {
      auto v = socketPairFieldU8(value);
      if (!v) return false;
      version_ = *v;
      return true;
    }
    case kHVXSocketPairFieldOTRFlags: {
      auto v = socketPairFieldU8(value);
      if (!v) return false;
      // 0x02 alone gives shouldEncrypt_ without encrypted_, and 0x03 gives both; higher bits are
      // ignored.
      encrypted_ = *v & kHVXSocketPairOTRFlagEncrypted;
      shouldEncrypt_ = *v & kHVXSocketPairOTRFlagShouldEncrypt;
      return true;
    }
    case kHVXSocketPairFieldProtectionClass: {
      auto v = socketPairFieldU32(value);
      if (!v) return false;
      protectionClass_ = *v;
      return true;
    }
    case kHVXSocketPairFieldPriority: {
      auto v = socketPairFieldU16(value);
      if (!v) return false;
      priority_ = *v;
      return true;
    }
    default:
      // The sequence number, stream ID and payload are read by the base, which also skips unknown
      // types.
      return HVXSocketPairMessage::readField(type, value);
  }
}

// The result is 1 | 2 | 8 = 0x0b. A topic the decoder stored is still not reported by answers().
uint16_t HVXSocketPairOTRMessage::answeredProperties() const {
  return static_cast<uint16_t>(HVXSocketPairProperty::kSequenceNumber) |
         static_cast<uint16_t>(HVXSocketPairProperty::kStreamID) | static_cast<uint16_t>(HVXSocketPairProperty::kData);
}
