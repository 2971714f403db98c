/*
 * Writes and reads length-prefixed fields in memory the caller owns, with position as the cursor
 * for both directions. One of the two init functions must run first; each resets the whole struct,
 * so the other direction's pointer is null and calls in that direction are refused.
 */
#include "platform/foundation/HVXByteBuffer.h"

#include <cstring>

void HVXByteBufferInitForWrite(HVXByteBuffer* buffer, uint8_t* bytes, size_t capacity) {
  *buffer = HVXByteBuffer{};
  buffer->writeStart = bytes;
  buffer->size = bytes ? capacity : 0;
}

bool HVXByteBufferWriteField(HVXByteBuffer* buffer, uint8_t type, const void* value, size_t length) {
  if (!buffer->writeStart || length > kHVXByteBufferMaxFieldValueBytes || (!value && length != 0)) return false;
  const size_t room = buffer->size - buffer->position;
  // The header is checked first so that the subtraction cannot wrap around, and position + length
  // is never formed.
  if (room < kHVXByteBufferFieldHeaderBytes || room - kHVXByteBufferFieldHeaderBytes < length) return false;
  uint8_t* out = buffer->writeStart + buffer->position;
  // A 300-byte value gets the length bytes 0x01 and 0x2C.
  out[0] = type;
  out[1] = static_cast<uint8_t>(length >> 8);
  out[2] = static_cast<uint8_t>(length & 0xff);
  if (length != 0) std::memcpy(out + kHVXByteBufferFieldHeaderBytes, value, length);
  buffer->position += kHVXByteBufferFieldHeaderBytes + length;
  return true;
}

void HVXByteBufferInitForRead(HVXByteBuffer* buffer, const uint8_t* bytes, size_t length) {
  *buffer = HVXByteBuffer{};
  buffer->readStart = bytes;
  buffer->size = bytes ? length : 0;
}

bool HVXByteBufferReadField(HVXByteBuffer* buffer, uint8_t* type, const uint8_t** value, uint16_t* length) {
  if (!buffer->readStart) return false;
  const size_t rest = buffer->size - buffer->position;
  if (rest < kHVXByteBufferFieldHeaderBytes) {
    buffer->position = buffer->size;
    return false;
  }
  const uint8_t* in = buffer->readStart + buffer->position;
  const size_t fieldLength = (static_cast<size_t>(in[1]) << 8) | in[2];
  if (rest - kHVXByteBufferFieldHeaderBytes < fieldLength) {
    // Moving to the end leaves no room for a header, so later reads fail too instead of parsing
    // the same bytes again.
    buffer->position = buffer->size;
    return false;
  }
  if (type) *type = in[0];
  // The pointer refers into the buffer itself and is valid only as long as those bytes are.
  if (value) *value = in + kHVXByteBufferFieldHeaderBytes;
  if (length) *length = static_cast<uint16_t>(fieldLength);
  buffer->position += kHVXByteBufferFieldHeaderBytes + fieldLength;
  return true;
}
