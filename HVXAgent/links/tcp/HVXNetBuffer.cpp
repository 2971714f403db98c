/*
 * Puts the header, the headroom and the data area into one malloc block, so a single free returns
 * all of it and pointers into it hold until then.
 */
#include "HVXAgent/links/tcp/HVXNetBuffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

HVXNetBuffer_* HVXNetBufferCreate(size_t capacity, size_t headroom) {
  void* block = std::malloc(sizeof(HVXNetBuffer_) + headroom + capacity);
  if (block == nullptr) return nullptr;
  auto* buffer = new (block) HVXNetBuffer_;
  // With a headroom of 15, start lies 15 bytes behind the header.
  buffer->start = reinterpret_cast<uint8_t*>(buffer + 1) + headroom;
  buffer->end = buffer->start + capacity;
  buffer->head = buffer->start;
  buffer->tail = buffer->start;
  buffer->headroom = headroom;
  return buffer;
}

void HVXNetBufferCompact(HVXNetBuffer_* buffer) {
  if (buffer->head <= buffer->start) return;
  const size_t unread = HVXNetBufferUnread(buffer);
  // Source and target may overlap, which memcpy does not allow.
  if (unread > 0) std::memmove(buffer->start, buffer->head, unread);
  buffer->head = buffer->start;
  buffer->tail = buffer->start + unread;
}

void HVXNetBufferFree(HVXNetBuffer_* buffer) {
  if (buffer == nullptr) return;
  buffer->~HVXNetBuffer_();
  std::free(buffer);
}
