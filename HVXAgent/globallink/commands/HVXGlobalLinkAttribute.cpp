/*
 * Converts single attributes between their in-memory form and their byte form: a 2-byte type, a
 * 2-byte length and the value, with integers in big-endian order. Every writer goes through one
 * shared step that checks the room and writes the header, then puts its value at offset 4. The
 * readers get only the value, since their caller has already parsed the header, and they report
 * through `length` how far to advance. No state is kept between calls.
 */
#include "HVXAgent/globallink/commands/HVXGlobalLinkAttribute.h"

#include <netinet/in.h>

#include <cstring>

namespace {

void glAttrPutU16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

// Checks everything before the first byte is written, so a refused attribute leaves the output and
// `written` alone. `valueLength` must fit the 16-bit length field; the largest value passed here
// is 512.
bool glAttrBegin(const HVXGlobalLinkAttribute* attribute, uint8_t* output, size_t capacity, int* written,
                 size_t valueLength) {
  if (!attribute || !output || !written || 4 + valueLength > capacity) return false;
  glAttrPutU16(output, attribute->type);
  // The length on the wire comes from the value itself and not from `attribute->len`, which may
  // hold an in-memory size.
  glAttrPutU16(output + 2, static_cast<uint16_t>(valueLength));
  *written = static_cast<int>(4 + valueLength);
  return true;
}

}  // namespace

bool HVXGLAttrWriteUInt16(const HVXGlobalLinkAttribute* attribute, uint8_t* output, size_t capacity, int* written) {
  if (!glAttrBegin(attribute, output, capacity, written, 2)) return false;
  glAttrPutU16(output + 4, attribute->value.u16);
  return true;
}

bool HVXGLAttrWriteUInt32(const HVXGlobalLinkAttribute* attribute, uint8_t* output, size_t capacity, int* written) {
  if (!glAttrBegin(attribute, output, capacity, written, 4)) return false;
  // High half first: 0x00010203 goes out as 00 01 02 03.
  glAttrPutU16(output + 4, static_cast<uint16_t>(attribute->value.u32 >> 16));
  glAttrPutU16(output + 6, static_cast<uint16_t>(attribute->value.u32));
  return true;
}

bool HVXGLAttrWriteBinaryData(const HVXGlobalLinkAttribute* attribute, uint8_t* output, size_t capacity, int* written) {
  if (!attribute) return false;
  const int32_t length = attribute->value.binaryData.len;
  // Must come before the cast to size_t, which would turn a negative length into a huge one.
  if (length < 0 || length > kHVXGLAttrBinaryDataCapacity) return false;
  if (!glAttrBegin(attribute, output, capacity, written, static_cast<size_t>(length))) return false;
  if (length > 0) std::memcpy(output + 4, attribute->value.binaryData.data, static_cast<size_t>(length));
  return true;
}

bool HVXGLAttrWriteAddress(const HVXGlobalLinkAttribute* attribute, uint8_t* output, size_t capacity, int* written) {
  if (!attribute) return false;
  const sockaddr_storage& ss = attribute->value.ss;
  uint8_t family = 0;
  uint16_t port = 0;  // network order, as stored
  const uint8_t* address = nullptr;
  size_t addressLength = 0;
  if (ss.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    family = 1;
    port = sin.sin_port;
    address = reinterpret_cast<const uint8_t*>(&sin.sin_addr);
    addressLength = 4;
  } else if (ss.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
    port = sin6.sin6_port;
    // The IPv4 part of a mapped address is its last 4 bytes, hence the offset of 12. Such an
    // address is read back as plain AF_INET.
    const bool mapped = IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr);
    family = mapped ? 1 : 2;
    address = sin6.sin6_addr.s6_addr + (mapped ? 12 : 0);
    addressLength = mapped ? 4 : 16;
  } else {
    return false;
  }
  // Waits until the family is known, because the header needs the length: 8 for IPv4 and 20 for
  // IPv6, so 12 or 24 bytes in all.
  if (!glAttrBegin(attribute, output, capacity, written, 4 + addressLength)) return false;
  output[4] = 0;
  output[5] = family;
  // The port is already in network order; glAttrPutU16 would swap it on a little-endian host.
  std::memcpy(output + 6, &port, 2);
  std::memcpy(output + 8, address, addressLength);
  return true;
}

bool HVXGLAttrReadUInt16(HVXGlobalLinkAttribute* attribute, const uint8_t* value, int* length) {
  if (!attribute || !value || !length || *length < 2) return false;
  // The bytes 05 DC give 0x05DC, which is 1500.
  attribute->value.u16 = static_cast<uint16_t>(value[0] << 8 | value[1]);
  *length = 2;
  return true;
}

bool HVXGLAttrReadUInt32(HVXGlobalLinkAttribute* attribute, const uint8_t* value, int* length) {
  if (!attribute || !value || !length || *length < 4) return false;
  // The casts keep the shift unsigned; a first byte of 0x80 or more shifted by 24 would not fit an
  // int.
  attribute->value.u32 = static_cast<uint32_t>(value[0]) << 24 | static_cast<uint32_t>(value[1]) << 16 |
                         static_cast<uint32_t>(value[2]) << 8 | value[3];
  *length = 4;
  return true;
}

bool HVXGLAttrReadBinaryData(HVXGlobalLinkAttribute* attribute, const uint8_t* value, int* length) {
  // A null `value` is accepted for length 0, which is how an empty value arrives.
  if (!attribute || !length || *length < 0 || *length > kHVXGLAttrBinaryDataCapacity || (*length > 0 && !value)) {
    return false;
  }
  attribute->value.binaryData.len = *length;
  if (*length > 0) std::memcpy(attribute->value.binaryData.data, value, static_cast<size_t>(*length));
  return true;
}

bool HVXGLAttrReadAddress(HVXGlobalLinkAttribute* attribute, const uint8_t* value, int* length) {
  if (!attribute || !value || !length || *length < 8) return false;
  // Clears the fields the wire form does not carry, such as the IPv6 flow and scope.
  std::memset(&attribute->value.ss, 0, sizeof(attribute->value.ss));
  if (value[1] == 2) {
    // The check for 8 bytes above covers only IPv4; IPv6 needs 4 bytes of prefix and port plus 16
    // of address.
    if (*length < 20) return false;
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(attribute->value.ss);
    sin6.sin6_family = AF_INET6;
    std::memcpy(&sin6.sin6_port, value + 2, 2);
    std::memcpy(&sin6.sin6_addr, value + 4, 16);
  } else {
    auto& sin = reinterpret_cast<sockaddr_in&>(attribute->value.ss);
    sin.sin_family = AF_INET;
    std::memcpy(&sin.sin_port, value + 2, 2);
    std::memcpy(&sin.sin_addr, value + 4, 4);
  }
  return true;
}
