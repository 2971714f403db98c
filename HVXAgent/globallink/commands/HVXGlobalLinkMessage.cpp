/*
 * Builds, serialises and parses control commands. For sending, a dictionary becomes a fixed array
 * of typed attributes, which the writer lays out behind the header before it fills in the length
 * and, with a key, the digest. For receiving, the parser fills the same array from raw bytes. Both
 * directions choose the value format through one type table. Checking a received digest is a
 * separate static call on the raw bytes, and parsing does not do it.
 */
#include "HVXAgent/globallink/commands/HVXGlobalLinkMessage.h"

#include <cstring>

#include "platform/base/ByteReader.h"
#include "platform/log/QLLog.h"
#include "platform/stun/HVXStunIntegrity.h"

namespace {

constexpr hvx::LogHandle kGlobalLinkMessageLog = OSLogHandleForTransportCategory("GL");
// A 4-byte attribute header plus a 20-byte SHA-1 digest.
constexpr size_t kGlobalLinkMessageHMacTail = 24;

enum class GlobalLinkValueKind { none, u16, u32, binary, address };

// Writer and reader share this mapping, so a new attribute type needs its case here. A type
// without one is left out when writing and kept without a value when reading.
GlobalLinkValueKind globalLinkKindOf(uint16_t type) {
  switch (type) {
    case HVXGLAttributeTypeCounter:
    case HVXGLAttributeTypeTransport:
    case HVXGLAttributeTypeRAT:
    case HVXGLAttributeTypeMTU:
      return GlobalLinkValueKind::u16;
    case HVXGLAttributeTypeAcceptDelay:
      return GlobalLinkValueKind::u32;
    case HVXGLAttributeTypeConnData:
    case HVXGLAttributeTypeSKEData:
    case HVXGLAttributeTypeHMac:
      return GlobalLinkValueKind::binary;
    case HVXGLAttributeTypeRelayRemoteAddress:
      return GlobalLinkValueKind::address;
    default:
      return GlobalLinkValueKind::none;
  }
}

}  // namespace

HVXGlobalLinkMessage::HVXGlobalLinkMessage(int64_t command) : command_(command) {}

std::unique_ptr<HVXGlobalLinkMessage> HVXGlobalLinkMessage::messageWithCommandAttributes(
    int64_t command, const HVXGlobalLinkAttributeDictionary& attributes) {
  // The message is returned even if some attributes were refused; setAttributes only logs or drops
  // them.
  auto message = std::make_unique<HVXGlobalLinkMessage>(command);
  message->setAttributes(attributes);
  return message;
}

std::unique_ptr<HVXGlobalLinkMessage> HVXGlobalLinkMessage::messageWithBufferLength(const uint8_t* buffer,
                                                                                   int32_t length) {
  // The command 0 only stands in until the reader takes the real one from the header.
  auto message = std::make_unique<HVXGlobalLinkMessage>(0);
  if (!message->readInputLength(buffer, length)) return nullptr;
  return message;
}

const HVXGlobalLinkAttribute* HVXGlobalLinkMessage::attributeAt(int index) const {
  // The pointer leads into this message's own array, so it is valid only as long as the message
  // and shows later changes to that slot.
  return index >= 0 && index < numAttribute_ ? &attributes_[index] : nullptr;
}

// Appends to the attributes already present, in dictionary order, except that the HMAC attribute
// is held back until the loop ends. It therefore comes last wherever its key stands in the
// dictionary.
void HVXGlobalLinkMessage::setAttributes(const HVXGlobalLinkAttributeDictionary& attributes) {
  const hvx::Data* key = nullptr;
  for (const auto& [name, value] : attributes) {
    const int64_t* number = std::get_if<int64_t>(&value);
    const hvx::Data* data = std::get_if<hvx::Data>(&value);
    const HVXSockAddrWrapper* address = std::get_if<HVXSockAddrWrapper>(&value);
    if (number && name == HVXGlobalLinkAttributeCounterKey) {
      // Only the low 16 bits are kept, so callers should pass 0 to 65535; 65537 would become 1.
      _addUInt16AttributeValue(HVXGLAttributeTypeCounter, static_cast<uint16_t>(*number));
    } else if (number && name == HVXGlobalLinkAttributeTransportKey) {
      _addUInt16AttributeValue(HVXGLAttributeTypeTransport, static_cast<uint16_t>(*number));
    } else if (number && name == HVXGlobalLinkAttributeRATKey) {
      _addUInt16AttributeValue(HVXGLAttributeTypeRAT, static_cast<uint16_t>(*number));
    } else if (number && name == HVXGlobalLinkAttributeMTUKey) {
      _addUInt16AttributeValue(HVXGLAttributeTypeMTU, static_cast<uint16_t>(*number));
    } else if (data && name == HVXGlobalLinkAttributeConnDataKey) {
      _addBinaryDataAttributeValue(HVXGLAttributeTypeConnData, *data);
    } else if (data && name == HVXGlobalLinkAttributeSKEDataKey) {
      _addBinaryDataAttributeValue(HVXGLAttributeTypeSKEData, *data);
    } else if (number && name == HVXGlobalLinkAttributeAcceptDelayKey) {
      _addUInt32AttributeValue(HVXGLAttributeTypeAcceptDelay, static_cast<uint32_t>(*number));
    } else if (address && name == HVXGlobalLinkAttributeRelayRemoteAddressKey) {
      _addAddressAttributeValue(HVXGLAttributeTypeRelayRemoteAddress, address->sa());
    } else if (data && name == HVXGlobalLinkAttributeHMacKey) {
      // Points into the caller's dictionary, which outlives this call. If the key occurs twice,
      // the later one counts.
      key = data;
    } else {
      QLLog(kGlobalLinkMessageLog, "receive invalid attribute key %@.", name);
    }
  }
  if (key) {
    // The key is stored even if the array is full and the placeholder is refused;
    // writeOutputLength then fails instead of sending an unsigned command.
    hmacKeyData_ = *key;
    // Reserves room for the digest, which can be computed only once all the other bytes are in
    // place.
    static const uint8_t kPlaceholder[20] = {};
    _addBinaryDataAttributeValue(HVXGLAttributeTypeHMac, kPlaceholder);
  }
}

bool HVXGlobalLinkMessage::_addAttribute(const HVXGlobalLinkAttribute* attribute) {
  if (!attribute) {
    QLLog(kGlobalLinkMessageLog, "invalid GL attribute.");
    return false;
  }
  if (numAttribute_ >= kMaxAttributes) {
    QLLog(kGlobalLinkMessageLog, "maximum GL attribute limit reached, skip.");
    return false;
  }
  attributes_[numAttribute_++] = *attribute;
  return true;
}

bool HVXGlobalLinkMessage::_addUInt16AttributeValue(uint16_t type, uint16_t value) {
  HVXGlobalLinkAttribute attribute;
  attribute.type = type;
  attribute.len = 2;
  attribute.value.u16 = value;
  return _addAttribute(&attribute);
}

bool HVXGlobalLinkMessage::_addUInt32AttributeValue(uint16_t type, uint32_t value) {
  HVXGlobalLinkAttribute attribute;
  attribute.type = type;
  attribute.len = 4;
  attribute.value.u32 = value;
  return _addAttribute(&attribute);
}

bool HVXGlobalLinkMessage::_addUInt64AttributeValue(uint16_t type, uint64_t value) {
  HVXGlobalLinkAttribute attribute;
  attribute.type = type;
  attribute.len = 8;
  attribute.value.u64 = value;
  return _addAttribute(&attribute);
}

bool HVXGlobalLinkMessage::_addAddressAttributeValue(uint16_t type, const sockaddr* address) {
  if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) return false;
  HVXGlobalLinkAttribute attribute;
  attribute.type = type;
  // This is the in-memory size; HVXGLAttrWriteAddress works out the 8 or 20 bytes that go on the
  // wire.
  attribute.len = sizeof(sockaddr_storage);
  std::memset(&attribute.value.ss, 0, sizeof(attribute.value.ss));
  // Copies by family, because the caller's address may be smaller than sockaddr_storage.
  const size_t size = address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  std::memcpy(&attribute.value.ss, address, size);
  return _addAttribute(&attribute);
}

bool HVXGlobalLinkMessage::_addBinaryDataAttributeValue(uint16_t type, std::span<const uint8_t> value) {
  if (value.size() > static_cast<size_t>(kHVXGLAttrBinaryDataCapacity)) {
    QLLog(kGlobalLinkMessageLog, "GL attribute %04x of %d bytes is too long, skip.", static_cast<unsigned>(type),
          static_cast<int>(value.size()));
    return false;
  }
  if (numAttribute_ >= kMaxAttributes) {
    QLLog(kGlobalLinkMessageLog, "maximum GL attribute limit reached, skip.");
    return false;
  }
  // Fills the slot in place without going through _addAttribute, which is why the limit is checked
  // here too.
  HVXGlobalLinkAttribute& attribute = attributes_[numAttribute_++];
  attribute.type = type;
  attribute.len = static_cast<uint16_t>(value.size());
  attribute.value.binaryData.len = static_cast<int32_t>(value.size());
  if (!value.empty()) std::memcpy(attribute.value.binaryData.data, value.data(), value.size());
  return true;
}

bool HVXGlobalLinkMessage::getAttributeAttribute(uint16_t type, HVXGlobalLinkAttribute* attribute) const {
  if (!attribute) return false;
  // With duplicate types the first one wins. When none matches, the caller's attribute is left
  // unchanged.
  for (int i = 0; i < numAttribute_; ++i) {
    if (attributes_[i].type == type) {
      *attribute = attributes_[i];
      return true;
    }
  }
  return false;
}

// The order of steps matters: attributes first, then the length field, then the digest, which
// covers both.
bool HVXGlobalLinkMessage::writeOutputLength(std::span<uint8_t> output, int32_t* outputLength) {
  // The full 1024 bytes are required even for a short command, because the room below is counted
  // from kMaxLength and not from the size of `output`.
  if (output.size() < kMaxLength || !outputLength) return false;
  uint8_t* out = output.data();
  out[0] = static_cast<uint8_t>(command_ >> 8);
  out[1] = static_cast<uint8_t>(command_);
  // Zeroes the length field and the reserved bytes; the digest covers them, so they must not hold
  // leftovers from the buffer.
  std::memset(out + 2, 0, kHeaderLength - 2);
  size_t offset = kHeaderLength;
  bool cut = false;
  for (int i = 0; i < numAttribute_ && !cut; ++i) {
    const HVXGlobalLinkAttribute& attribute = attributes_[i];
    uint8_t* at = out + offset;
    // The first attribute has 1004 bytes of room, its own 4-byte header included.
    const size_t room = kMaxLength - offset;
    int written = 0;
    bool fits = true;
    switch (globalLinkKindOf(attribute.type)) {
      case GlobalLinkValueKind::u16:
        fits = HVXGLAttrWriteUInt16(&attribute, at, room, &written);
        break;
      case GlobalLinkValueKind::u32:
        fits = HVXGLAttrWriteUInt32(&attribute, at, room, &written);
        break;
      case GlobalLinkValueKind::binary:
        fits = HVXGLAttrWriteBinaryData(&attribute, at, room, &written);
        break;
      case GlobalLinkValueKind::address:
        fits = HVXGLAttrWriteAddress(&attribute, at, room, &written);
        break;
      case GlobalLinkValueKind::none:
        QLLog(kGlobalLinkMessageLog, "receive invalid command attribute (%04x), skip.", static_cast<unsigned>(attribute.type));
        // Continues the for loop with `offset` unchanged, so the next attribute takes this place.
        continue;
    }
    // Any refusal by a writer ends the output here, so no smaller attribute further on is written
    // out of turn.
    if (!fits) {
      QLLog(kGlobalLinkMessageLog, "exceed max command buffer length, stop.");
      cut = true;
      break;
    }
    offset += static_cast<size_t>(written);
  }
  if (hmacKeyData_) {
    // The digest goes into the last attribute's value: it must have been written, and be it.
    const HVXGlobalLinkAttribute* last = numAttribute_ > 0 ? &attributes_[numAttribute_ - 1] : nullptr;
    // The digest is placed by position, as the last 20 bytes. An attribute added after
    // setAttributes, or a value of another size, would make it overwrite something else, so the
    // write is refused.
    if (cut || !last || last->type != HVXGLAttributeTypeHMac || last->value.binaryData.len != 20) {
      QLLog(kGlobalLinkMessageLog, "HMAC attribute not written last, command not written.");
      return false;
    }
  }
  // Excludes the header: a counter and an HMAC attribute take 6 + 24 = 30 bytes, so the field is
  // 00 1E and the command has 50 bytes.
  const size_t attributeBytes = offset - kHeaderLength;
  out[2] = static_cast<uint8_t>(attributeBytes >> 8);
  out[3] = static_cast<uint8_t>(attributeBytes);
  *outputLength = static_cast<int32_t>(offset);
  if (hmacKeyData_) {
    uint8_t digest[20];
    // Stops before the HMAC attribute's own header. In a 50-byte command the digest covers bytes 0
    // to 25 and is stored in bytes 30 to 49.
    if (!hvx::stun::stunHMACSHA1(*hmacKeyData_, std::span<const uint8_t>(out, offset - kGlobalLinkMessageHMacTail),
                                 digest)) {
      // `*outputLength` is already set by now, so callers must go by the return value.
      return false;
    }
    std::memcpy(out + offset - 20, digest, 20);
  }
  return true;
}

// Sets numAttribute_ only after the last attribute has been read, and to 0 when one is refused.
// The command and some slots may have changed by then, so a message is usable only after true.
bool HVXGlobalLinkMessage::readInputLength(const uint8_t* input, int32_t inputLength) {
  if (!input || inputLength < static_cast<int32_t>(kHeaderLength)) {
    QLLog(kGlobalLinkMessageLog, "receive invalid command data length %uB, too short.",
          static_cast<unsigned>(inputLength < 0 ? 0 : inputLength));
    return false;
  }
  hvx::ByteReader reader(std::span<const uint8_t>(input, static_cast<size_t>(inputLength)));
  uint64_t command = 0;
  uint64_t length = 0;
  // The results need no check, since the 20 header bytes are known to be there.
  reader.readBigEndian(0, 2, command);
  reader.readBigEndian(2, 2, length);
  command_ = static_cast<int64_t>(command);
  // The input may be longer than the header says but not shorter: 26 bytes with a length field of
  // 6 pass, with 7 they do not.
  if (kHeaderLength + length > reader.size()) {
    QLLog(kGlobalLinkMessageLog, "receive incomplete packet (%d < %d), skip.", inputLength,
          static_cast<int>(kHeaderLength + length));
    return false;
  }
  int count = 0;
  uint64_t offset = kHeaderLength;
  while (offset < reader.size() && count < kMaxAttributes) {
    uint64_t type = 0;
    uint64_t valueLength = 0;
    // The order matters: the type and length must be readable before the value's range can be
    // tested. The value readers rely on this test, as they do not know where the input ends.
    if (!reader.readBigEndian(offset, 2, type) || !reader.readBigEndian(offset + 2, 2, valueLength) ||
        !reader.contains(offset + 4, valueLength)) {
      QLLog(kGlobalLinkMessageLog, "receive attribute past the end of the command, skip.");
      numAttribute_ = 0;
      return false;
    }
    HVXGlobalLinkAttribute& attribute = attributes_[count];
    attribute.type = static_cast<uint16_t>(type);
    attribute.len = static_cast<uint16_t>(valueLength);
    // An empty value is passed as null, which the binary reader accepts and the integer and
    // address readers refuse.
    const uint8_t* value = valueLength > 0 ? reader.bytesAt(offset + 4, valueLength) : nullptr;
    // Goes in as the value's length and comes back as the number of bytes to step over.
    int step = static_cast<int>(valueLength);
    bool read = true;
    switch (globalLinkKindOf(attribute.type)) {
      case GlobalLinkValueKind::u16:
        read = HVXGLAttrReadUInt16(&attribute, value, &step);
        break;
      case GlobalLinkValueKind::u32:
        read = HVXGLAttrReadUInt32(&attribute, value, &step);
        break;
      case GlobalLinkValueKind::binary:
        read = HVXGLAttrReadBinaryData(&attribute, value, &step);
        break;
      case GlobalLinkValueKind::address:
        read = HVXGLAttrReadAddress(&attribute, value, &step);
        break;
      // The slot keeps its type and length and counts towards the 20, but its value is not set and
      // must not be used.
      case GlobalLinkValueKind::none:
        QLLog(kGlobalLinkMessageLog, "receive invalid attribute %04x, skip.", static_cast<unsigned>(attribute.type));
        break;
    }
    if (!read) {
      QLLog(kGlobalLinkMessageLog, "receive attribute %04x with a value of %d bytes, skip.",
            static_cast<unsigned>(attribute.type), static_cast<int>(valueLength));
      numAttribute_ = 0;
      return false;
    }
    ++count;
    // Adds at least 4, so the loop moves on even after an empty value.
    offset += 4 + static_cast<uint64_t>(step);
  }
  numAttribute_ = count;
  return true;
}

bool HVXGlobalLinkMessage::verifyHMacDigestWithKeyInputBufferInputLength(std::span<const uint8_t> key,
                                                                        const uint8_t* input, int32_t inputLength) {
  // The shortest command that can carry a digest has 44 bytes: the 20-byte header and the HMAC
  // attribute.
  if (!input || inputLength < static_cast<int32_t>(kHeaderLength + kGlobalLinkMessageHMacTail)) return false;
  const size_t length = static_cast<size_t>(inputLength);
  uint8_t digest[20];
  // Must cover the same range as writeOutputLength: for 50 bytes received, the first 26.
  if (!hvx::stun::stunHMACSHA1(key, std::span<const uint8_t>(input, length - kGlobalLinkMessageHMacTail), digest)) {
    return false;
  }
  return hvx::stun::stunDigestsEqual(digest, input + length - 20);
}
