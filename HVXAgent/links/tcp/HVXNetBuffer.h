#pragma once

#include <cstddef>
#include <cstdint>

// A fixed-size byte buffer of one allocation: this header, then `headroom` bytes, then the data
// area of the capacity asked for. Unread bytes lie from `head` to `tail`, free space from `tail`
// to `end`. Used by one holder on one thread.
struct HVXNetBuffer_ {
  uint8_t* start;   // first byte behind the headroom
  uint8_t* end;     // start + capacity
  uint8_t* head;    // next unread byte
  uint8_t* tail;    // first free byte
  size_t headroom;  // bytes in front of start
};

// A new buffer with head and tail at start; none when memory is short.
HVXNetBuffer_* HVXNetBufferCreate(size_t capacity, size_t headroom);
// Moves the unread bytes to start when head is behind it.
void HVXNetBufferCompact(HVXNetBuffer_* buffer);
// Releases the block (none: nothing).
void HVXNetBufferFree(HVXNetBuffer_* buffer);

inline size_t HVXNetBufferUnread(const HVXNetBuffer_* buffer) { return static_cast<size_t>(buffer->tail - buffer->head); }
inline size_t HVXNetBufferFreeSpace(const HVXNetBuffer_* buffer) { return static_cast<size_t>(buffer->end - buffer->tail); }
