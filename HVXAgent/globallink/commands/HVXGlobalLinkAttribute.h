#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// One attribute of a global-link control command, and the writer and reader of each kind of
// value: no padding, addresses in the clear. Plain data; pure functions, any thread.

inline constexpr int kHVXGLAttrBinaryDataCapacity = 512;

struct HVXGLAttrBinaryData_ {
  int32_t len;
  uint8_t data[kHVXGLAttrBinaryDataCapacity];
};

struct HVXGlobalLinkAttribute {
  uint16_t type;
  uint16_t len;
  union {
    sockaddr_storage ss;
    uint16_t u16;
    uint32_t u32;
    uint64_t u64;
    HVXGLAttrBinaryData_ binaryData;
  } value;
};

// Writers: one whole attribute at `output`, which has `capacity` bytes. Success: true and
// `*written` = the bytes written. Failure: false, nothing written, for a missing argument, a
// binary value over 512 bytes, an address neither IPv4 nor IPv6, or too little room.
bool HVXGLAttrWriteUInt16(const HVXGlobalLinkAttribute* attribute, uint8_t* output, size_t capacity, int* written);
bool HVXGLAttrWriteUInt32(const HVXGlobalLinkAttribute* attribute, uint8_t* output, size_t capacity, int* written);
bool HVXGLAttrWriteBinaryData(const HVXGlobalLinkAttribute* attribute, uint8_t* output, size_t capacity, int* written);
// IPv4, or IPv6 (an IPv4-mapped IPv6 address as IPv4); port and address as stored.
bool HVXGLAttrWriteAddress(const HVXGlobalLinkAttribute* attribute, uint8_t* output, size_t capacity, int* written);

// Readers: the value at `value`, of `*length` bytes that the caller has checked lie within
// the bytes received. Success: true; `*length` becomes the bytes to step over (2 or 4 for the
// integer kinds whatever the length field said, else the length). Failure: false for a missing
// argument or a value shorter than its kind (2, 4; address 8, or 20 for family 2) or binary
// over 512 bytes.
bool HVXGLAttrReadUInt16(HVXGlobalLinkAttribute* attribute, const uint8_t* value, int* length);
bool HVXGLAttrReadUInt32(HVXGlobalLinkAttribute* attribute, const uint8_t* value, int* length);
bool HVXGLAttrReadBinaryData(HVXGlobalLinkAttribute* attribute, const uint8_t* value, int* length);
bool HVXGLAttrReadAddress(HVXGlobalLinkAttribute* attribute, const uint8_t* value, int* length);
