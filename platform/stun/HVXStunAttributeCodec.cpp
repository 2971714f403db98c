/*
 * Encodes and decodes single STUN attributes between their wire layout and HVXStunAttribute. A
 * writer checks its value, lets stunAttrBegin check the room and write the header and padding,
 * then fills in the value. A reader starts at the value, behind the header, fills the matching
 * union member, sets valueType and replaces the caller's length with the padded one; type and len
 * stay the caller's to set. Plain and XOR addresses share one writer and one reader, told apart by
 * whether a transaction ID is passed.
 */
#include <netinet/in.h>

#include <cstring>
#include <span>

#include "platform/base/ByteReader.h"
#include "platform/stun/HVXStunAttribute.h"

namespace {

// The STUN magic cookie in network byte order. It masks the first four address bytes, and its
// upper half, 0x2112, masks the port.
constexpr uint8_t kStunAttrCodecCookie[4] = {0x21, 0x12, 0xA4, 0x42};
// Two bytes of type followed by two bytes of value length.
constexpr size_t kStunAttrCodecHeaderLength = 4;

// Stores the high byte first on any host and needs no alignment: 0x4201 becomes 42 01.
void stunAttrPutU16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

void stunAttrPutU32(uint8_t* at, uint32_t value) {
  stunAttrPutU16(at, static_cast<uint16_t>(value >> 16));
  stunAttrPutU16(at + 2, static_cast<uint16_t>(value));
}

// Writes the header and zero padding of an attribute whose value of `valueLength` bytes the
// caller writes at output + 4. False when it does not fit.
bool stunAttrBegin(uint8_t* output, size_t capacity, uint16_t type, size_t valueLength, int* outLength) {
  // A value of 5 bytes is padded to 8, so the attribute takes 12.
  const size_t total = kStunAttrCodecHeaderLength + HVXStunPaddedLength(valueLength);
  // The length field has 16 bits, so a longer value is refused rather than cut. Both tests come
  // before the first store, which keeps the output untouched on failure.
  if (valueLength > 0xFFFF || total > capacity) return false;
  stunAttrPutU16(output, type);
  // The header carries the length without padding; the reading side rounds it up itself.
  stunAttrPutU16(output + 2, static_cast<uint16_t>(valueLength));
  // Clears only the 0 to 3 padding bytes, so that no old buffer contents are sent. The value bytes
  // before them are left for the caller.
  std::memset(output + kStunAttrCodecHeaderLength + valueLength, 0, total - kStunAttrCodecHeaderLength - valueLength);
  *outLength = static_cast<int>(total);
  return true;
}

// Checks pointers only; the room in the output is checked in stunAttrBegin, once the value length
// is known.
bool stunAttrWriteArgumentsPresent(const HVXStunAttribute* attribute, const uint8_t* output, const int* outLength) {
  return attribute && output && outLength;
}

// The address of `ss` as IPv4 (4 bytes) or IPv6 (16 bytes): an IPv4-mapped IPv6 address counts
// as IPv4. False for any other family.
bool stunAttrAddressBytes(const sockaddr_storage& ss, uint8_t family[1], uint16_t* port, uint8_t address[16],
                          size_t* addressLength) {
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    *family = 1;
    *port = ntohs(sin->sin_port);
    // The socket address already holds these bytes in network order, so they are copied as they
    // lie. The port is converted to host order instead, because it is masked and written as a
    // number.
    std::memcpy(address, &sin->sin_addr, 4);
    *addressLength = 4;
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    *port = ntohs(sin6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
      *family = 1;
      // An IPv4-mapped address holds the IPv4 address in the last 4 of its 16 bytes.
      std::memcpy(address, sin6->sin6_addr.s6_addr + 12, 4);
      *addressLength = 4;
    } else {
      *family = 2;
      std::memcpy(address, sin6->sin6_addr.s6_addr, 16);
      *addressLength = 16;
    }
    return true;
  }
  return false;
}

// Masks a local copy of the address, so the caller's attribute is not changed. A null
// transactionID selects the plain form.
int stunAttrWriteAddressValue(const HVXStunAttribute* attribute, uint8_t* output, size_t capacity, int* outLength,
                              const uint8_t* transactionID) {
  uint8_t family = 0;
  uint16_t port = 0;
  uint8_t address[16];
  size_t addressLength = 0;
  if (!stunAttrAddressBytes(attribute->value.ss, &family, &port, address, &addressLength)) return 0;
  if (transactionID) {
    // The port is in host order here, so it is masked as a number: 8080 (0x1F90) becomes 0x3E82.
    port ^= 0x2112;
    for (size_t i = 0; i < addressLength; ++i) {
      // Bytes 4 to 15 of an IPv6 address use the 12 transaction ID bytes, index 0 to 11. An IPv4
      // address ends within the cookie, so the transaction ID does not affect its bytes.
      address[i] ^= i < 4 ? kStunAttrCodecCookie[i] : transactionID[i - 4];
    }
  }
  // One zero byte, the family, the port and the address make 8 bytes for IPv4 or 20 for IPv6,
  // which is 12 or 24 with the header.
  if (!stunAttrBegin(output, capacity, attribute->type, 4 + addressLength, outLength)) return 0;
  uint8_t* value = output + kStunAttrCodecHeaderLength;
  value[0] = 0;
  value[1] = family;
  stunAttrPutU16(value + 2, port);
  std::memcpy(value + 4, address, addressLength);
  return 1;
}

int stunAttrReadAddressValue(HVXStunAttribute* attribute, const uint8_t* value, int* inOutLength,
                             const uint8_t* transactionID) {
  // The minimum of 8 is a whole IPv4 value: 4 bytes up to the port and 4 of address.
  if (!attribute || !value || !inOutLength || *inOutLength < 8) return 0;
  hvx::ByteReader reader(std::span<const uint8_t>(value, static_cast<size_t>(*inOutLength)));
  uint8_t family = 0;
  uint64_t port = 0;
  // The family is at offset 1 and the port at 2 and 3; the byte at offset 0 is not looked at.
  reader.readByte(1, family);
  reader.readBigEndian(2, 2, port);
  if (transactionID) port ^= 0x2112;
  // The fields not set below, such as the IPv6 flow information and scope ID, must read as zero,
  // and nothing of an earlier value may remain.
  std::memset(&attribute->value.ss, 0, sizeof(attribute->value.ss));
  if (family == 2) {
    const uint8_t* bytes = reader.bytesAt(4, 16);
    // An IPv6 value needs 4 + 16 = 20 bytes, more than the minimum tested on entry. On this
    // failure value.ss has already been cleared, while valueType and the caller's length are
    // unchanged.
    if (!bytes) return 0;
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&attribute->value.ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    for (size_t i = 0; i < 16; ++i) {
      uint8_t mask = 0;
      if (transactionID) mask = i < 4 ? kStunAttrCodecCookie[i] : transactionID[i - 4];
      // XOR undoes itself, so the masks used for writing restore the address; the zero mask of the
      // plain form leaves each byte as it is.
      sin6->sin6_addr.s6_addr[i] = bytes[i] ^ mask;
    }
  } else {
    // The minimum length tested on entry already covers these 4 bytes at offset 4, so no second
    // length test follows.
    const uint8_t* bytes = reader.bytesAt(4, 4);
    auto* sin = reinterpret_cast<sockaddr_in*>(&attribute->value.ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    auto* out = reinterpret_cast<uint8_t*>(&sin->sin_addr);
    for (size_t i = 0; i < 4; ++i) out[i] = bytes[i] ^ (transactionID ? kStunAttrCodecCookie[i] : 0);
  }
  attribute->valueType = kHVXStunValueTypeAddress;
  *inOutLength = static_cast<int>(HVXStunPaddedLength(static_cast<size_t>(*inOutLength)));
  return 1;
}

// A fixed-size integer's reader: at least `size` bytes, the first `size` of them read.
bool stunAttrIntegerPresent(const HVXStunAttribute* attribute, const uint8_t* value, const int* inOutLength,
                            int size) {
  return attribute && value && inOutLength && *inOutLength >= size;
}

// Overwrites the declared length, so it must run after the last use of that length: 5 becomes 8,
// and 8 stays 8.
void stunAttrSkipPadded(int* inOutLength) {
  *inOutLength = static_cast<int>(HVXStunPaddedLength(static_cast<size_t>(*inOutLength)));
}

}  // namespace

// Helps a caller choose the matching writer or reader. The functions below do not consult it, nor
// do they check that an attribute's type fits the kind they handle.
uint16_t HVXStunAttributeValueTypeForType(uint16_t type) {
  switch (type) {
    case kHVXStunAttrUserName:
    case kHVXStunAttrMessageIntegrity:
    case kHVXStunAttrData:
    case kHVXStunAttrTrexaRelaySessionToken:
    case kHVXStunAttrTrexaRelaySessionID:
    case kHVXStunAttrTrexaData:
    case kHVXStunAttrTrexaRequestHMAC:
    case kHVXStunAttrTiming:
    case kHVXStunAttrSoftware:
    case kHVXStunAttrReallocToken:
    case kHVXStunAttrRelaySessionID:
    case kHVXStunAttrRelaySessionToken:
      return kHVXStunValueTypeBinaryData;
    case kHVXStunAttrErrorCode:
      return kHVXStunValueTypeErrorCode;
    case kHVXStunAttrUnknownAttributes:
      return kHVXStunValueTypeUnknownAttributes;
    // These are handled as whole 32-bit values, so a narrower field must be placed by the caller.
    // In TURN the channel number fills the upper 16 bits, so channel 0x4001 is the value
    // 0x40010000.
    case kHVXStunAttrChannelNumber:
    case kHVXStunAttrLifetime:
    case kHVXStunAttrRequestedTransport:
    case kHVXStunAttrNominationCount:
    case kHVXStunAttrCellularRAT:
      return kHVXStunValueTypeUInt32;
    // The address kind alone does not tell plain from XOR; these types use the XOR form, which
    // needs the transaction ID.
    case kHVXStunAttrXORPeerAddress:
    case kHVXStunAttrXORRelayedAddress:
    case kHVXStunAttrXORMappedAddress:
      return kHVXStunValueTypeAddress;
    case kHVXStunAttrReservationToken:
    case kHVXStunAttrTrexaRequestNonce:
      return kHVXStunValueTypeUInt64;
    case kHVXStunAttrTrexaInternalRelaySessionID:
      return kHVXStunValueTypeUInt16;
    default:
      return 0;
  }
}

int HVXStunAttrWriteXORAddress(const HVXStunAttribute* attribute, uint8_t* output, size_t capacity, int* outLength,
                               const uint8_t* transactionID) {
  // A missing transaction ID must fail here, because the shared writer would take null as a
  // request for the plain form and send the address unmasked.
  if (!stunAttrWriteArgumentsPresent(attribute, output, outLength) || !transactionID) return 0;
  return stunAttrWriteAddressValue(attribute, output, capacity, outLength, transactionID);
}

int HVXStunAttrWriteAddress(const HVXStunAttribute* attribute, uint8_t* output, size_t capacity, int* outLength) {
  if (!stunAttrWriteArgumentsPresent(attribute, output, outLength)) return 0;
  return stunAttrWriteAddressValue(attribute, output, capacity, outLength, nullptr);
}

int HVXStunAttrWriteUInt16(const HVXStunAttribute* attribute, uint8_t* output, size_t capacity, int* outLength) {
  if (!stunAttrWriteArgumentsPresent(attribute, output, outLength)) return 0;
  // The 2-byte value gets 2 bytes of padding, so the attribute takes 8 bytes.
  if (!stunAttrBegin(output, capacity, attribute->type, 2, outLength)) return 0;
  stunAttrPutU16(output + kStunAttrCodecHeaderLength, attribute->value.u16);
  return 1;
}

int HVXStunAttrWriteUInt32(const HVXStunAttribute* attribute, uint8_t* output, size_t capacity, int* outLength) {
  if (!stunAttrWriteArgumentsPresent(attribute, output, outLength)) return 0;
  if (!stunAttrBegin(output, capacity, attribute->type, 4, outLength)) return 0;
  stunAttrPutU32(output + kStunAttrCodecHeaderLength, attribute->value.u32);
  return 1;
}

int HVXStunAttrWriteUInt64(const HVXStunAttribute* attribute, uint8_t* output, size_t capacity, int* outLength) {
  if (!stunAttrWriteArgumentsPresent(attribute, output, outLength)) return 0;
  if (!stunAttrBegin(output, capacity, attribute->type, 8, outLength)) return 0;
  const uint64_t value = attribute->value.u64;
  // Lowest byte first, unlike the 16-bit and 32-bit writers: 0x0102030405060708 starts with 08.
  // Shifting gives this order on any host. HVXStunAttrReadUInt64 mirrors it, so the two must
  // change together.
  for (int i = 0; i < 8; ++i) output[kStunAttrCodecHeaderLength + i] = static_cast<uint8_t>(value >> (8 * i));
  return 1;
}

int HVXStunAttrWriteBinaryData(const HVXStunAttribute* attribute, uint8_t* output, size_t capacity, int* outLength) {
  if (!stunAttrWriteArgumentsPresent(attribute, output, outLength)) return 0;
  const int32_t length = attribute->value.binaryData.len;
  // The length is signed; a negative one must be caught before the cast to size_t turns it into a
  // huge number.
  if (length < 0 || length > kHVXStunBinaryDataCapacity) return 0;
  if (!stunAttrBegin(output, capacity, attribute->type, static_cast<size_t>(length), outLength)) return 0;
  // An empty value is allowed and leaves an attribute of only the 4-byte header.
  if (length > 0) std::memcpy(output + kStunAttrCodecHeaderLength, attribute->value.binaryData.data, length);
  return 1;
}

int HVXStunAttrWriteErrorCode(const HVXStunAttribute* attribute, uint8_t* output, size_t capacity, int* outLength) {
  if (!stunAttrWriteArgumentsPresent(attribute, output, outLength)) return 0;
  const StunErrorCode& error = attribute->value.errorCode;
  if (error.len < 0 || error.len > kHVXStunErrorReasonCapacity) return 0;
  // Four fixed bytes precede the reason: a reason of 9 bytes makes a value of 13, padded to 16,
  // and 20 bytes in all.
  if (!stunAttrBegin(output, capacity, attribute->type, 4 + static_cast<size_t>(error.len), outLength)) return 0;
  uint8_t* value = output + kStunAttrCodecHeaderLength;
  value[0] = 0;
  value[1] = 0;
  // The caller has already split the code: 401 travels as class 4 and number 1. Each part is sent
  // as one byte, so only its low 8 bits are kept.
  value[2] = static_cast<uint8_t>(error.errorClass);
  value[3] = static_cast<uint8_t>(error.errorNumber);
  if (error.len > 0) std::memcpy(value + 4, error.errorReason, error.len);
  return 1;
}

int HVXStunAttrWriteUnknownAttributes(const HVXStunAttribute* attribute, uint8_t* output, size_t capacity,
                                      int* outLength) {
  if (!stunAttrWriteArgumentsPresent(attribute, output, outLength)) return 0;
  const StunUnknownAttribute& list = attribute->value.unknownAttribute;
  if (list.count < 0 || list.count > kHVXStunUnknownAttributesCapacity) return 0;
  // Three types make a value of 6 bytes and 2 of padding. The 6 in the header is what tells a
  // reader that there are three, not four.
  if (!stunAttrBegin(output, capacity, attribute->type, 2 * static_cast<size_t>(list.count), outLength)) return 0;
  for (int i = 0; i < list.count; ++i) {
    stunAttrPutU16(output + kStunAttrCodecHeaderLength + 2 * i, list.unknowAttributes[i]);
  }
  return 1;
}

int HVXStunAttrReadXORAddress(HVXStunAttribute* attribute, const uint8_t* value, int* inOutLength,
                              const uint8_t* transactionID) {
  // The shared reader would take null as the plain form and return the address still masked.
  if (!transactionID) return 0;
  return stunAttrReadAddressValue(attribute, value, inOutLength, transactionID);
}

int HVXStunAttrReadAddress(HVXStunAttribute* attribute, const uint8_t* value, int* inOutLength) {
  return stunAttrReadAddressValue(attribute, value, inOutLength, nullptr);
}

int HVXStunAttrReadUInt16(HVXStunAttribute* attribute, const uint8_t* value, int* inOutLength) {
  // A longer value is accepted, but only its first 2 bytes are used; the length handed back still
  // covers all of it.
  if (!stunAttrIntegerPresent(attribute, value, inOutLength, 2)) return 0;
  attribute->value.u16 = static_cast<uint16_t>((value[0] << 8) | value[1]);
  attribute->valueType = kHVXStunValueTypeUInt16;
  stunAttrSkipPadded(inOutLength);
  return 1;
}

int HVXStunAttrReadUInt32(HVXStunAttribute* attribute, const uint8_t* value, int* inOutLength) {
  if (!stunAttrIntegerPresent(attribute, value, inOutLength, 4)) return 0;
  // The span is exactly 4 bytes whatever the declared length, and the test above guarantees them,
  // so the result is dereferenced without a check.
  hvx::ByteReader reader(std::span<const uint8_t>(value, 4));
  attribute->value.u32 = *reader.readU32BigEndian();
  attribute->valueType = kHVXStunValueTypeUInt32;
  stunAttrSkipPadded(inOutLength);
  return 1;
}

int HVXStunAttrReadUInt64(HVXStunAttribute* attribute, const uint8_t* value, int* inOutLength) {
  if (!stunAttrIntegerPresent(attribute, value, inOutLength, 8)) return 0;
  uint64_t result = 0;
  // Goes from the last byte to the first, because the first byte on the wire is the lowest: 08 07
  // 06 05 04 03 02 01 gives 0x0102030405060708.
  for (int i = 7; i >= 0; --i) result = (result << 8) | value[i];
  attribute->value.u64 = result;
  attribute->valueType = kHVXStunValueTypeUInt64;
  stunAttrSkipPadded(inOutLength);
  return 1;
}

int HVXStunAttrReadBinaryData(HVXStunAttribute* attribute, const uint8_t* value, int* inOutLength) {
  if (!attribute || !inOutLength || *inOutLength < 0 || *inOutLength > kHVXStunBinaryDataCapacity) return 0;
  // An empty value needs no bytes, so a null pointer is accepted together with length 0.
  if (*inOutLength > 0 && !value) return 0;
  // Taken before the length is padded: for a value of 5 bytes len stays 5, while the caller's
  // length becomes 8.
  attribute->value.binaryData.len = *inOutLength;
  if (*inOutLength > 0) std::memcpy(attribute->value.binaryData.data, value, static_cast<size_t>(*inOutLength));
  attribute->valueType = kHVXStunValueTypeBinaryData;
  stunAttrSkipPadded(inOutLength);
  return 1;
}

int HVXStunAttrReadErrorCode(HVXStunAttribute* attribute, const uint8_t* value, int* inOutLength) {
  if (!attribute || !value || !inOutLength || *inOutLength < 4) return 0;
  const int reasonLength = *inOutLength - 4;
  // The limit applies to the reason alone, so a value may be up to 4 + 128 = 132 bytes long.
  if (reasonLength > kHVXStunErrorReasonCapacity) return 0;
  StunErrorCode& error = attribute->value.errorCode;
  error.errorClass = value[2];
  error.errorNumber = value[3];
  error.len = reasonLength;
  // No terminating zero is added, and a reason of 128 bytes fills the array, so users of
  // errorReason must go by len.
  if (reasonLength > 0) std::memcpy(error.errorReason, value + 4, static_cast<size_t>(reasonLength));
  attribute->valueType = kHVXStunValueTypeErrorCode;
  stunAttrSkipPadded(inOutLength);
  return 1;
}

int HVXStunAttrReadUnknownAttributes(HVXStunAttribute* attribute, const uint8_t* value, int* inOutLength) {
  if (!attribute || !inOutLength || *inOutLength < 0) return 0;
  // Each type takes two bytes, and an odd last byte is not read: a length of 5 gives 2 types and a
  // padded length of 8.
  const int count = *inOutLength / 2;
  if (count > kHVXStunUnknownAttributesCapacity || (count > 0 && !value)) return 0;
  StunUnknownAttribute& list = attribute->value.unknownAttribute;
  list.count = count;
  for (int i = 0; i < count; ++i) list.unknowAttributes[i] = static_cast<uint16_t>((value[2 * i] << 8) | value[2 * i + 1]);
  attribute->valueType = kHVXStunValueTypeUnknownAttributes;
  stunAttrSkipPadded(inOutLength);
  return 1;
}
