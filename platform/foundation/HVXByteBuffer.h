#pragma once

#include <cstddef>
#include <cstdint>

// A byte buffer of typed fields: each field is its type (1 byte), the length of its value (2
// bytes, big-endian) and the value. The buffer never owns its bytes. A writer stops at the
// buffer's end (a field that does not fit is not written at all); a reader never reads past the
// end it was given (a field whose length runs past it is refused and ends the reading).
struct HVXByteBuffer {
  const uint8_t* readStart = nullptr;
  uint8_t* writeStart = nullptr;
  size_t size = 0;      // capacity when writing, length when reading
  size_t position = 0;  // bytes written or read so far
};

inline constexpr size_t kHVXByteBufferFieldHeaderBytes = 3;
inline constexpr size_t kHVXByteBufferMaxFieldValueBytes = 0xffff;

// Starts writing at `bytes`, which holds `capacity` bytes.
void HVXByteBufferInitForWrite(HVXByteBuffer* buffer, uint8_t* bytes, size_t capacity);
// Appends one field → true, or false (nothing written) when it does not fit, the value is longer
// than 65535 bytes, or `value` is null with a non-zero length.
bool HVXByteBufferWriteField(HVXByteBuffer* buffer, uint8_t type, const void* value, size_t length);
// Starts reading the `length` bytes at `bytes`.
void HVXByteBufferInitForRead(HVXByteBuffer* buffer, const uint8_t* bytes, size_t length);
// The next field → true with its type, a pointer to its value inside the buffer and its length;
// false at the end or when the rest is shorter than the field claims (reading then stays at the
// end: every later call answers false).
bool HVXByteBufferReadField(HVXByteBuffer* buffer, uint8_t* type, const uint8_t** value, uint16_t* length);
