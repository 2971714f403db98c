/*
 * Carries packets between a descriptor and two fixed sets of slots. On the receive side
 * availableSlots() reads packets in, slot() exposes them, and advance() and sync() give them back;
 * on the transmit side slot() hands out free space, advance() queues it and sync() writes it out.
 * Both rings use one descriptor number, which the channel owns, and keep their position in held_
 * and consumed_.
 */
#include "platform/vif/VirtualInterfaceChannel.h"

#include <errno.h>
#include <unistd.h>

#include <utility>

namespace platform {

VirtualInterfaceChannelRing::VirtualInterfaceChannelRing(int fd, bool transmit, uint32_t slotCount, uint32_t slotBytes)
    : fd_(fd), transmit_(transmit), slotCount_(slotCount), slotBytes_(slotBytes),
      storage_(static_cast<size_t>(slotCount) * slotBytes), slots_(slotCount) {
  for (uint32_t i = 0; i < slotCount; ++i) {
    // The spans point into storage_, so it must not be resized; with 2048-byte slots, slot 3
    // starts at byte 6144.
    slots_[i].bytes = std::span<uint8_t>(storage_.data() + static_cast<size_t>(i) * slotBytes, slotBytes);
  }
}

uint32_t VirtualInterfaceChannelRing::availableSlots() {
  if (transmit_) return slotCount_ - held_;
  // No reading until the held batch is used up: with 5 held and 2 consumed this returns 3.
  if (consumed_ < held_) return held_ - consumed_;
  held_ = 0;
  consumed_ = 0;
  while (held_ < slotCount_) {
    NexusSlot& slot = slots_[held_];
    const ssize_t length = ::read(fd_, slot.bytes.data(), slot.bytes.size());
    if (length < 0) {
      if (errno == EINTR) continue;
      break;  // EAGAIN: nothing more for now; other errors: the next read tells again
    }
    if (length == 0) continue;  // an empty packet carries nothing
    slot.length = static_cast<uint32_t>(length);
    ++held_;
  }
  return held_;
}

NexusSlot* VirtualInterfaceChannelRing::slot(uint32_t index) {
  if (transmit_) return index < slotCount_ - held_ ? &slots_[held_ + index] : nullptr;
  return consumed_ + index < held_ ? &slots_[consumed_ + index] : nullptr;
}

int VirtualInterfaceChannelRing::advance(uint32_t count) {
  if (transmit_) {
    if (count > slotCount_ - held_) return ENOBUFS;
    // Lengths are checked before held_ moves, so EMSGSIZE queues nothing.
    for (uint32_t i = 0; i < count; ++i) {
      if (slots_[held_ + i].length > slotBytes_) return EMSGSIZE;
    }
    held_ += count;
    return 0;
  }
  if (consumed_ + count > held_) return ENOBUFS;
  consumed_ += count;
  return 0;
}

int VirtualInterfaceChannelRing::sync() {
  if (!transmit_) {
    if (consumed_ == held_) held_ = consumed_ = 0;
    return 0;
  }
  uint32_t written = 0;
  int result = 0;
  while (written < held_) {
    const NexusSlot& slot = slots_[written];
    const ssize_t sent = ::write(fd_, slot.bytes.data(), slot.length);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) result = errno;
      break;
    }
    ++written;
  }
  // What was not written moves to the front, for the next sync.
  for (uint32_t i = written; i < held_; ++i) {
    // Swapping exchanges spans, not packet bytes, and keeps each span owned by one slot. With 5
    // held and 2 written, packets 2, 3, 4 land in slots 0, 1, 2.
    std::swap(slots_[i - written], slots_[i]);
  }
  held_ -= written;
  for (uint32_t i = held_; i < slotCount_; ++i) slots_[i].length = 0;
  return result;
}

VirtualInterfaceChannel::VirtualInterfaceChannel(NexusUUID uuid, hvx::UniqueFd fd, uint32_t slotCount,
                                                 uint32_t slotBytes)
    : uuid_(uuid), fd_(std::move(fd)), slotCount_(slotCount), slotBytes_(slotBytes),
      tx_(std::make_unique<VirtualInterfaceChannelRing>(fd_.get(), true, slotCount, slotBytes)),
      rx_(std::make_unique<VirtualInterfaceChannelRing>(fd_.get(), false, slotCount, slotBytes)) {}

void VirtualInterfaceChannel::destroy() {
  // The rings hold the bare descriptor number, so they go before it is closed.
  tx_.reset();
  rx_.reset();
  fd_.reset();
}

}  // namespace platform
