/*
 * Turns a STUN message into wire bytes and back: a 20-byte header, then attributes padded to 4
 * bytes, with one extra byte in front in the internal form. To send, a transaction ID and the
 * attributes are set first, then a write encodes them in order, fills in the length and, when a
 * key is set, signs the result. A read overwrites type, length, transaction ID and attributes,
 * which the lookups then search. Checking a signature is a separate step on the raw received bytes
 * and uses nothing stored by the read.
 */
#include "platform/stun/HVXStunMessage.h"

#include <cstdio>
#include <cstring>

#include "platform/base/ByteReader.h"
#include "platform/log/QLLog.h"
#include "platform/stun/HVXStunIntegrity.h"
#include "platform/stun/HVXStunMessageLog.h"

namespace {

// 4 bytes of attribute header plus the 20-byte digest; 20 is already a multiple of 4, so no
// padding follows and the tail has a fixed size.
constexpr size_t kStunMessageIntegrityTail = 24;  // MESSAGE-INTEGRITY's header and digest

// Chooses the writer by the attribute's type, not by its valueType, which only the readers set.
// Returns 1 on success, and 0 when the value is invalid or does not fit in the room left.
int stunMessageWriteEntry(const HVXStunAttribute& entry, uint8_t* at, size_t room, int* written,
                          const uint8_t* transactionID, bool* unknown) {
  *unknown = false;
  switch (HVXStunAttributeValueTypeForType(entry.type)) {
    case kHVXStunValueTypeUInt16:
      return HVXStunAttrWriteUInt16(&entry, at, room, written);
    case kHVXStunValueTypeUInt32:
      return HVXStunAttrWriteUInt32(&entry, at, room, written);
    case kHVXStunValueTypeUInt64:
      return HVXStunAttrWriteUInt64(&entry, at, room, written);
    case kHVXStunValueTypeBinaryData:
      return HVXStunAttrWriteBinaryData(&entry, at, room, written);
    case kHVXStunValueTypeErrorCode:
      return HVXStunAttrWriteErrorCode(&entry, at, room, written);
    case kHVXStunValueTypeUnknownAttributes:
      return HVXStunAttrWriteUnknownAttributes(&entry, at, room, written);
    // The address types the codec lists are all XOR ones, so this branch needs the transaction ID,
    // which is part of the mask for IPv6.
    case kHVXStunValueTypeAddress:
      return HVXStunAttrWriteXORAddress(&entry, at, room, written, transactionID);
    // An unknown type counts as success with zero bytes written: the message goes out without it
    // and the caller only logs it.
    default:
      *unknown = true;
      *written = 0;
      return 1;
  }
}

// On entry *length is the value length from the wire; on success it is the padded length to skip.
// entry->type must be set beforehand, since it selects the reader.
int stunMessageReadEntry(HVXStunAttribute* entry, const uint8_t* value, int* length, const uint8_t* transactionID,
                         bool* unknown) {
  *unknown = false;
  switch (HVXStunAttributeValueTypeForType(entry->type)) {
    case kHVXStunValueTypeUInt16:
      return HVXStunAttrReadUInt16(entry, value, length);
    case kHVXStunValueTypeUInt32:
      return HVXStunAttrReadUInt32(entry, value, length);
    case kHVXStunValueTypeUInt64:
      return HVXStunAttrReadUInt64(entry, value, length);
    case kHVXStunValueTypeBinaryData:
      return HVXStunAttrReadBinaryData(entry, value, length);
    case kHVXStunValueTypeErrorCode:
      return HVXStunAttrReadErrorCode(entry, value, length);
    case kHVXStunValueTypeUnknownAttributes:
      return HVXStunAttrReadUnknownAttributes(entry, value, length);
    case kHVXStunValueTypeAddress:
      return HVXStunAttrReadXORAddress(entry, value, length, transactionID);
    default:
      *unknown = true;
      // The slot may still hold a kind from an earlier read. An unknown attribute keeps its type
      // and length, so lookups find it, but its value is not filled in; kind 0 marks that.
      entry->valueType = 0;
      *length = static_cast<int>(HVXStunPaddedLength(static_cast<size_t>(*length)));
      return 1;
  }
}

}  // namespace

HVXStunMessage::HVXStunMessage(int64_t type) : type_(type) {}

// Any size other than 12 is refused and leaves the previous ID in place.
bool HVXStunMessage::setTransactionID(std::span<const uint8_t> transactionID) {
  if (transactionID.size() != kTransactionIDLength) return false;
  std::array<uint8_t, 12> bytes;
  std::memcpy(bytes.data(), transactionID.data(), kTransactionIDLength);
  transactionID_ = bytes;
  return true;
}

// The pointer leads into this message's own array, so a later read can change what it shows.
const HVXStunAttribute* HVXStunMessage::attributeAt(int index) const {
  if (index < 0 || index >= numAttribute_) return nullptr;
  return &attributes_[index];
}

std::string HVXStunMessage::description() const {
  // 24 hex digits and the terminator. Each step below prints two digits and a terminator that the
  // next step overwrites, the last one landing at index 24.
  char id[25] = "(none)";
  if (transactionID_) {
    for (size_t i = 0; i < kTransactionIDLength; ++i) std::snprintf(id + 2 * i, 3, "%02x", (*transactionID_)[i]);
  }
  char text[64];
  std::snprintf(text, sizeof(text), "[%04x/%uB/%s]", static_cast<unsigned>(type_ & 0xFFFF),
                static_cast<unsigned>(len_), id);
  return text;
}

// Stores a copy at the end; order matters, because attributes are written in the order they were
// added.
bool HVXStunMessage::addAttribute(const HVXStunAttribute* attribute) {
  if (!attribute || numAttribute_ >= kMaxAttributes) return false;
  attributes_[numAttribute_++] = *attribute;
  return true;
}

// With duplicates the earliest one wins; the other lookups by type rely on this too.
const HVXStunAttribute* HVXStunMessage::firstAttribute(uint16_t type) const {
  for (int i = 0; i < numAttribute_; ++i) {
    if (attributes_[i].type == type) return &attributes_[i];
  }
  return nullptr;
}

bool HVXStunMessage::hasAttribute(uint16_t type) const { return firstAttribute(type) != nullptr; }

// When nothing is found, *attribute is left untouched.
bool HVXStunMessage::getAttributeAttribute(uint16_t type, HVXStunAttribute* attribute) const {
  if (!attribute) return false;
  const HVXStunAttribute* found = firstAttribute(type);
  if (!found) return false;
  *attribute = *found;
  return true;
}

// Only the transaction IDs are compared, not the message types. Two messages that both lack an ID
// do not match.
bool HVXStunMessage::isMatchingResponse(const HVXStunMessage* other) const {
  return other && transactionID_ && other->transactionID_ && *transactionID_ == *other->transactionID_;
}

bool HVXStunMessage::writeOutputLength(std::span<uint8_t> outputBuffer, int32_t* outputLength) {
  return writeOutputLengthInternal(outputBuffer, outputLength, true);
}

// On success *outputLength counts the prefix byte, the header and the attributes, while len_
// counts the attributes alone: with the prefix and one 4-byte value they are 1 + 20 + 8 = 29 and
// 8. On failure the buffer may already hold part of a message.
bool HVXStunMessage::writeOutputLengthInternal(std::span<uint8_t> outputBuffer, int32_t* outputLength,
                                               bool internal) {
  if (outputBuffer.empty() || !outputLength) {
    QLLog(kHVXStunMessageLog, "write: invalid outBuf %p %p", static_cast<const void*>(outputBuffer.data()),
          static_cast<const void*>(outputLength));
    return false;
  }
  if (!transactionID_) {
    QLLog(kHVXStunMessageLog, "write: no transaction ID");
    return false;
  }
  // Signing overwrites the last 20 bytes of the output, so with a key the final attribute must be
  // a MESSAGE-INTEGRITY of exactly that length. Its value is only a placeholder that reserves the
  // space.
  if (key_ && (numAttribute_ == 0 || attributes_[numAttribute_ - 1].type != kHVXStunAttrMessageIntegrity ||
               attributes_[numAttribute_ - 1].value.binaryData.len != kHVXStunMessageIntegrityLength)) {
    QLLog(kHVXStunMessageLog, "write: MESSAGE-INTEGRITY is not the last attribute");
    return false;
  }
  const size_t prefix = internal ? 1 : 0;
  if (outputBuffer.size() < prefix + kHeaderLength) {
    QLLog(kHVXStunMessageLog, "write: buffer of %zu bytes too short", outputBuffer.size());
    return false;
  }
  uint8_t* out = outputBuffer.data();
  if (internal) out[0] = kPrefixByte;
  uint8_t* header = out + prefix;
  header[0] = static_cast<uint8_t>(type_ >> 8);
  header[1] = static_cast<uint8_t>(type_);
  // The magic cookie, high byte first, at the offset where the read checks it.
  header[4] = 0x21;
  header[5] = 0x12;
  header[6] = 0xA4;
  header[7] = 0x42;
  std::memcpy(header + 8, transactionID_->data(), kTransactionIDLength);

  size_t offset = prefix + kHeaderLength;
  for (int i = 0; i < numAttribute_; ++i) {
    int written = 0;
    bool unknown = false;
    if (!stunMessageWriteEntry(attributes_[i], out + offset, outputBuffer.size() - offset, &written,
                               transactionID_->data(), &unknown)) {
      QLLog(kHVXStunMessageLog, "write: attribute %04X does not fit (%zu bytes left)",
            static_cast<unsigned>(attributes_[i].type), outputBuffer.size() - offset);
      return false;
    }
    if (unknown) QLLog(kHVXStunMessageLog, "write: unknown attribute %04X", static_cast<unsigned>(attributes_[i].type));
    offset += static_cast<size_t>(written);
  }
  const size_t attributeBytes = offset - prefix - kHeaderLength;
  // The header's length field has 16 bits.
  if (attributeBytes > 0xFFFF) return false;
  len_ = static_cast<uint16_t>(attributeBytes);
  // The length must be in place before the digest is computed, because the digest covers the
  // header. It already includes the MESSAGE-INTEGRITY attribute.
  header[2] = static_cast<uint8_t>(len_ >> 8);
  header[3] = static_cast<uint8_t>(len_);
  *outputLength = static_cast<int32_t>(offset);

  if (key_) {
    uint8_t digest[kHVXStunMessageIntegrityLength];
    // The digest covers everything from the start of the buffer, the prefix byte included, up to
    // the MESSAGE-INTEGRITY header.
    if (!hvx::stun::stunHMACSHA1(*key_, std::span<const uint8_t>(out, offset - kStunMessageIntegrityTail), digest)) {
      return false;
    }
    std::memcpy(out + offset - kHVXStunMessageIntegrityLength, digest, kHVXStunMessageIntegrityLength);
  }
  return true;
}

bool HVXStunMessage::readInputLength(const uint8_t* inputBuffer, int32_t inputLength) {
  return readInputLengthInternal(inputBuffer, inputLength, true);
}

bool HVXStunMessage::readInputLengthInternal(const uint8_t* inputBuffer, int32_t inputLength, bool internal) {
  const size_t prefix = internal ? 1 : 0;
  if (!inputBuffer || inputLength < 0 || static_cast<size_t>(inputLength) < prefix + kHeaderLength) {
    QLLog(kHVXStunMessageLog, "read: short packet (%d < %d)", inputLength, static_cast<int>(prefix + kHeaderLength));
    return false;
  }
  hvx::ByteReader reader(std::span<const uint8_t>(inputBuffer, static_cast<size_t>(inputLength)));
  uint64_t type = 0;
  uint64_t length = 0;
  uint64_t cookie = 0;
  // The size check above guarantees these bytes, so the results of the three reads need no test.
  reader.readBigEndian(prefix, 2, type);
  reader.readBigEndian(prefix + 2, 2, length);
  reader.readBigEndian(prefix + 4, 4, cookie);
  type_ = static_cast<int64_t>(type);
  len_ = static_cast<uint16_t>(length);
  // The declared length is a minimum: a longer input passes.
  if (reader.size() < prefix + kHeaderLength + length) {
    QLLog(kHVXStunMessageLog, "read: short packet (%d < %d)", inputLength,
          static_cast<int>(prefix + kHeaderLength + length));
    return false;
  }
  if (cookie != kMagicCookie) {
    QLLog(kHVXStunMessageLog, "read - invalid magic cookie %08X", static_cast<unsigned>(cookie));
    return false;
  }
  // Must come before the walk, which dereferences the ID and needs it to decode XOR addresses.
  setTransactionID(std::span<const uint8_t>(reader.bytesAt(prefix + 8, kTransactionIDLength), kTransactionIDLength));

  // The walk runs to the end of the input, as peers' messages have always been read; every
  // value must lie inside it.
  numAttribute_ = 0;
  uint64_t offset = prefix + kHeaderLength;
  int count = 0;
  // Attributes beyond kMaxAttributes are ignored, and the read still succeeds.
  while (offset < reader.size() && count < kMaxAttributes) {
    uint64_t attributeType = 0;
    uint64_t valueLength = 0;
    if (!reader.readBigEndian(offset, 2, attributeType) || !reader.readBigEndian(offset + 2, 2, valueLength)) {
      QLLog(kHVXStunMessageLog, "read: attribute header cut off at %d", static_cast<int>(offset));
      return false;
    }
    if (!reader.contains(offset + 4, valueLength)) {
      QLLog(kHVXStunMessageLog, "read: attribute %04X of %d bytes runs past the end", static_cast<unsigned>(attributeType),
            static_cast<int>(valueLength));
      return false;
    }
    HVXStunAttribute& entry = attributes_[count];
    entry.type = static_cast<uint16_t>(attributeType);
    entry.len = static_cast<uint16_t>(valueLength);
    int step = static_cast<int>(valueLength);
    bool unknown = false;
    // An empty value may sit at the very end of the input, where there is no byte to point at.
    const uint8_t* value = valueLength > 0 ? reader.bytesAt(offset + 4, valueLength) : nullptr;
    if (!stunMessageReadEntry(&entry, value, &step, transactionID_->data(), &unknown)) {
      QLLog(kHVXStunMessageLog, "read: attribute %04X with a value of %d bytes refused",
            static_cast<unsigned>(attributeType), static_cast<int>(valueLength));
      return false;
    }
    if (unknown) QLLog(kHVXStunMessageLog, "read: unknown attribute %04X", static_cast<unsigned>(attributeType));
    ++count;
    // A 5-byte value gives a step of 8, so the offset moves by 12. If the last value lacks its
    // padding, the offset passes the end and the loop simply stops.
    offset += 4 + static_cast<uint64_t>(step);
  }
  // Set only after the whole walk succeeds; a refused attribute leaves the count at 0, so lookups
  // cannot reach half-read entries.
  numAttribute_ = count;
  return true;
}

// Expects MESSAGE-INTEGRITY to be the last attribute, as the write ensures. The buffer must start
// at the same byte as the signed output, so a message written with the prefix byte is passed with
// it.
bool HVXStunMessage::verifyMessageIntegrityWithKeyInputBufferInputLength(std::span<const uint8_t> key,
                                                                        const uint8_t* inputBuffer,
                                                                        int32_t inputLength) {
  // Below 20 + 24 = 44 bytes there is no room for a header and a digest, and the subtraction below
  // relies on this bound.
  if (!inputBuffer || inputLength < static_cast<int32_t>(kHeaderLength + kStunMessageIntegrityTail)) return false;
  const size_t length = static_cast<size_t>(inputLength);
  uint8_t digest[kHVXStunMessageIntegrityLength];
  if (!hvx::stun::stunHMACSHA1(key, std::span<const uint8_t>(inputBuffer, length - kStunMessageIntegrityTail), digest)) {
    return false;
  }
  return hvx::stun::stunDigestsEqual(digest, inputBuffer + length - kHVXStunMessageIntegrityLength);
}
