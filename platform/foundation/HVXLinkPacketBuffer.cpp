#include "platform/foundation/HVXLinkPacketBuffer.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace {

// The header fields only: the packet memory is the caller's to fill, and clearing 8 KiB per
// packet would cost the data path for nothing.
void setStartValues(HVXLinkPacketBuffer* buffer, size_t headroom) {
  std::memset(static_cast<void*>(buffer), 0, offsetof(HVXLinkPacketBuffer, storage));
  buffer->data = buffer->storage + headroom;
  buffer->capacity = kHVXLinkPacketBufferStorageSize - headroom;
}

}  // namespace

HVXLinkPacketBuffer* HVXLinkPacketBufferCreateWithStart(size_t headroom) {
  if (headroom > kHVXLinkPacketBufferMaxHeadroom) return nullptr;
  auto* buffer = static_cast<HVXLinkPacketBuffer*>(::operator new(sizeof(HVXLinkPacketBuffer), std::nothrow));
  if (!buffer) return nullptr;
  setStartValues(buffer, headroom);
  return buffer;
}

void HVXLinkPacketBufferRelease(HVXLinkPacketBuffer* buffer) { ::operator delete(buffer); }

HVXLinkPacketBuffer* HVXLinkPacketBufferClone(const HVXLinkPacketBuffer* buffer) {
  if (!buffer) return nullptr;
  auto* copy = static_cast<HVXLinkPacketBuffer*>(::operator new(sizeof(HVXLinkPacketBuffer), std::nothrow));
  if (!copy) return nullptr;
  std::memcpy(static_cast<void*>(copy), buffer, offsetof(HVXLinkPacketBuffer, storage));
  // `data` of a well-formed buffer lies in its storage; one that does not is given the start of
  // the copy's storage rather than a pointer into memory the copy does not own.
  const auto begin = reinterpret_cast<uintptr_t>(buffer->storage);
  const auto at = reinterpret_cast<uintptr_t>(buffer->data);
  const bool inside = at >= begin && at - begin <= kHVXLinkPacketBufferStorageSize;
  const size_t offset = inside ? static_cast<size_t>(at - begin) : 0;
  copy->data = copy->storage + offset;
  const size_t room = kHVXLinkPacketBufferStorageSize - offset;
  size_t bytes = buffer->length > 0 ? static_cast<size_t>(buffer->length) : 0;
  if (bytes > room) bytes = room;
  if (inside && bytes > 0) std::memcpy(copy->data, buffer->data, bytes);
  return copy;
}
