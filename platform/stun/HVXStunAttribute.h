#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// One STUN attribute as a STUN message holds it, and the writer and reader of each kind of
// value. Plain data, copied by value; pure functions, any thread.

inline constexpr int kHVXStunBinaryDataCapacity = 1472;
inline constexpr int kHVXStunErrorReasonCapacity = 128;
inline constexpr int kHVXStunUnknownAttributesCapacity = 20;

struct StunBinaryData {
  int32_t len;
  uint8_t data[kHVXStunBinaryDataCapacity];
};

struct StunErrorCode {
  int32_t errorClass;
  int32_t errorNumber;
  char errorReason[kHVXStunErrorReasonCapacity];
  int32_t len;  // reason length
};

struct StunUnknownAttribute {
  int32_t count;
  uint16_t unknowAttributes[kHVXStunUnknownAttributesCapacity];
};

// Kinds of value, as the reader sets `valueType`.
enum : uint16_t {
  kHVXStunValueTypeAddress = 2,
  kHVXStunValueTypeUInt32 = 3,
  kHVXStunValueTypeUInt64 = 4,
  kHVXStunValueTypeBinaryData = 5,
  kHVXStunValueTypeErrorCode = 6,
  kHVXStunValueTypeUInt16 = 7,
  kHVXStunValueTypeUnknownAttributes = 8,
};

// The attribute types the codec knows.
enum : uint16_t {
  kHVXStunAttrUserName = 0x0006,
  kHVXStunAttrMessageIntegrity = 0x0008,
  kHVXStunAttrErrorCode = 0x0009,
  kHVXStunAttrUnknownAttributes = 0x000A,
  kHVXStunAttrChannelNumber = 0x000C,
  kHVXStunAttrLifetime = 0x000D,
  kHVXStunAttrXORPeerAddress = 0x0012,
  kHVXStunAttrData = 0x0013,
  kHVXStunAttrXORRelayedAddress = 0x0016,
  kHVXStunAttrRequestedTransport = 0x0019,
  kHVXStunAttrXORMappedAddress = 0x0020,
  kHVXStunAttrReservationToken = 0x0022,
  kHVXStunAttrNominationCount = 0x0025,
  kHVXStunAttrTrexaRelaySessionToken = 0x4200,
  kHVXStunAttrTrexaRelaySessionID = 0x4201,
  kHVXStunAttrTrexaInternalRelaySessionID = 0x4202,
  kHVXStunAttrTrexaData = 0x4203,
  kHVXStunAttrTrexaRequestNonce = 0x4210,
  kHVXStunAttrTrexaRequestHMAC = 0x4211,
  kHVXStunAttrTiming = 0x8005,
  kHVXStunAttrCellularRAT = 0x8007,
  kHVXStunAttrSoftware = 0x8022,
  kHVXStunAttrReallocToken = 0xFFF0,
  kHVXStunAttrRelaySessionID = 0xFFF1,
  kHVXStunAttrRelaySessionToken = 0xFFF2,
};

inline constexpr int kHVXStunMessageIntegrityLength = 20;

struct HVXStunAttribute {
  uint16_t type;
  uint16_t len;        // after a read: the value length declared on the wire
  uint16_t valueType;  // set by the reader only; the writer encodes by `type`
  union {
    sockaddr_storage ss;
    uint16_t u16;
    uint32_t u32;
    uint64_t u64;
    StunBinaryData binaryData;
    StunErrorCode errorCode;
    StunUnknownAttribute unknownAttribute;
  } value;
};

// The value kind of a known attribute type (one of the kHVXStunValueType... values), or 0 for
// a type the codec does not know.
uint16_t HVXStunAttributeValueTypeForType(uint16_t type);

// Value length rounded up to the 4-byte boundary attributes are padded to.
constexpr size_t HVXStunPaddedLength(size_t length) { return (length + 3) & ~static_cast<size_t>(3); }

// ---- writers ----
// Each writes one whole attribute (type, length, value, zero padding) at `output`, which has
// `capacity` bytes. Success: 1, `*outLength` = header + value + padding. Failure: 0 and nothing
// written, for a missing argument (for the XOR writer also the 12-byte transaction ID), a value
// its kind cannot hold (binary over 1472 bytes, reason over 128, more than 20 types, a socket
// address that is neither IPv4 nor IPv6) or too little room.

int HVXStunAttrWriteXORAddress(const HVXStunAttribute* attribute, uint8_t* output, size_t capacity, int* outLength,
                               const uint8_t* transactionID);
int HVXStunAttrWriteAddress(const HVXStunAttribute* attribute, uint8_t* output, size_t capacity, int* outLength);
int HVXStunAttrWriteUInt16(const HVXStunAttribute* attribute, uint8_t* output, size_t capacity, int* outLength);
int HVXStunAttrWriteUInt32(const HVXStunAttribute* attribute, uint8_t* output, size_t capacity, int* outLength);
// The 8 bytes of `u64` in little-endian order (as the value lies in this host's memory).
int HVXStunAttrWriteUInt64(const HVXStunAttribute* attribute, uint8_t* output, size_t capacity, int* outLength);
int HVXStunAttrWriteBinaryData(const HVXStunAttribute* attribute, uint8_t* output, size_t capacity, int* outLength);
int HVXStunAttrWriteErrorCode(const HVXStunAttribute* attribute, uint8_t* output, size_t capacity, int* outLength);
int HVXStunAttrWriteUnknownAttributes(const HVXStunAttribute* attribute, uint8_t* output, size_t capacity,
                                      int* outLength);

// ---- readers ----
// Each reads the value at `value`, whose declared length `*inOutLength` the caller has checked
// to lie within the bytes received, into the record and sets `valueType`. Success: 1, and
// `*inOutLength` = the value length rounded up to 4 (the bytes after the attribute header to
// skip). Failure: 0 for a missing argument or a value its kind does not allow: shorter than the
// kind's size (2, 4, 8; ERROR-CODE 4; XOR address 8, or 20 for family 2), binary over 1472
// bytes, reason over 128, more than 20 types.

int HVXStunAttrReadXORAddress(HVXStunAttribute* attribute, const uint8_t* value, int* inOutLength,
                              const uint8_t* transactionID);
int HVXStunAttrReadAddress(HVXStunAttribute* attribute, const uint8_t* value, int* inOutLength);
int HVXStunAttrReadUInt16(HVXStunAttribute* attribute, const uint8_t* value, int* inOutLength);
int HVXStunAttrReadUInt32(HVXStunAttribute* attribute, const uint8_t* value, int* inOutLength);
int HVXStunAttrReadUInt64(HVXStunAttribute* attribute, const uint8_t* value, int* inOutLength);
int HVXStunAttrReadBinaryData(HVXStunAttribute* attribute, const uint8_t* value, int* inOutLength);
int HVXStunAttrReadErrorCode(HVXStunAttribute* attribute, const uint8_t* value, int* inOutLength);
int HVXStunAttrReadUnknownAttributes(HVXStunAttribute* attribute, const uint8_t* value, int* inOutLength);
