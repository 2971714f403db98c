/*
 * Moves datagrams between a socket and fixed rings of slots, many per system call. A writer fills
 * nextSlot(), queues it with advance() and sends the queue with sync(); a reader asks
 * availableSlots(), reads through slot() and moves on with advance(). The transmit ring wraps
 * around, while the receive ring works in whole batches that start at slot 0. Slots are spans into
 * the ring's one storage mapping, and the iovecs point at the same bytes.
 */
#include "platform/nexus/SlotRing.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

namespace platform {

namespace {

constexpr uint32_t kNexusSlotLengthLimit = 65535;

std::vector<NexusSlot> nexusSlotsOver(const SlotStorage& storage, uint32_t count, uint32_t bytes) {
  std::vector<NexusSlot> slots(count);
  for (uint32_t i = 0; i < count; ++i) slots[i].bytes = std::span<uint8_t>(storage.data() + size_t{i} * bytes, bytes);
  return slots;
}

bool nexusPeerHungUp(int fd) {
  pollfd probe{fd, POLLRDHUP, 0};
  return ::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLRDHUP | POLLHUP)) != 0;
}

}  // namespace

TransmitSlotRing::TransmitSlotRing(int fd, uint32_t slotCount, uint32_t slotBytes)
    : fd_(fd),
      slotCount_(std::max<uint32_t>(slotCount, 1)),
      slotBytes_(std::min(slotBytes, kNexusSlotLengthLimit)),
      storage_(size_t{slotCount_} * slotBytes_),
      slots_(nexusSlotsOver(storage_, slotCount_, slotBytes_)),
      iovecs_(slotCount_),
      messages_(slotCount_) {}

// `offset` counts from the oldest unsent slot: with 64 slots and first_ at 62, offset 3 is slot
// (62 + 3) % 64 = 1.
NexusSlot& TransmitSlotRing::slotAt(uint32_t offset) { return slots_[(first_ + offset) % slotCount_]; }

NexusSlot* TransmitSlotRing::nextSlot() {
  // With every slot pending, slotAt(pending_) would wrap to the oldest unsent slot and the writer
  // would overwrite it.
  if (freeSlots() == 0) return nullptr;
  return &slotAt(pending_);
}

int TransmitSlotRing::advance() {
  if (freeSlots() == 0) return ENOBUFS;
  if (slotAt(pending_).length > slotBytes_) return EMSGSIZE;
  ++pending_;
  return 0;
}

int TransmitSlotRing::sync() {
  if (pending_ == 0) return 0;
  for (uint32_t i = 0; i < pending_; ++i) {
    NexusSlot& slot = slotAt(i);
    iovecs_[i] = iovec{slot.bytes.data(), slot.length};
    messages_[i] = mmsghdr{};
    messages_[i].msg_hdr.msg_iov = &iovecs_[i];
    messages_[i].msg_hdr.msg_iovlen = 1;
  }
  ++syncCalls_;
  int sent = ::sendmmsg(fd_, messages_.data(), pending_, MSG_DONTWAIT | MSG_NOSIGNAL);
  // An error means not even the first message went, so nothing is dequeued and the next sync
  // starts with the same slots.
  if (sent < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : errno;
  // slotAt(0) follows first_ as it moves: with first_ 10, 3 pending and 2 sent, slots 10 and 11
  // are emptied, leaving first_ 12 and 1 pending.
  for (int i = 0; i < sent; ++i) {
    slotAt(0).length = 0;
    first_ = (first_ + 1) % slotCount_;
    --pending_;
  }
  // Once everything went, the next write starts again at the first slot, so that a ring that
  // carries a few datagrams at a time keeps writing into the same pages.
  if (pending_ == 0) first_ = 0;
  return 0;
}

ReceiveSlotRing::ReceiveSlotRing(int fd, uint32_t slotCount, uint32_t slotBytes)
    : fd_(fd),
      slotCount_(std::max<uint32_t>(slotCount, 1)),
      slotBytes_(std::min(slotBytes, kNexusSlotLengthLimit)),
      storage_(size_t{slotCount_} * slotBytes_),
      slots_(nexusSlotsOver(storage_, slotCount_, slotBytes_)),
      iovecs_(slotCount_),
      messages_(slotCount_) {
  for (uint32_t i = 0; i < slotCount_; ++i) iovecs_[i] = iovec{slots_[i].bytes.data(), slots_[i].bytes.size()};
}

uint32_t ReceiveSlotRing::availableSlots() {
  // Receiving writes from slot 0 up, so it waits until the whole last batch is consumed; otherwise
  // unread slots would be overwritten.
  if (held_ == consumed_ && !peerClosed_) {
    held_ = consumed_ = 0;
    for (uint32_t i = 0; i < slotCount_; ++i) {
      // The kernel writes flags and lengths into the headers, so they are reset before each
      // receive; the iovecs stay as built.
      messages_[i] = mmsghdr{};
      messages_[i].msg_hdr.msg_iov = &iovecs_[i];
      messages_[i].msg_hdr.msg_iovlen = 1;
    }
    ++receiveCalls_;
    int got = ::recvmmsg(fd_, messages_.data(), slotCount_, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (got <= 0) {
      if (got == 0) return 0;
      if (errno != EAGAIN && errno != EWOULDBLOCK) lastError_ = errno;
      if (errno == ECONNRESET) peerClosed_ = true;
      return 0;
    }
    // At end of file a SOCK_SEQPACKET socket reads as empty messages, which look like empty
    // datagrams: once the other end has hung up, the empty messages at the end of the batch are
    // its end, not slots.
    if (messages_[static_cast<size_t>(got) - 1].msg_len == 0 && nexusPeerHungUp(fd_)) {
      // Lengths 20, 0, 0 after a hang-up leave one slot; an empty datagram followed by a non-empty
      // one is kept.
      peerClosed_ = true;
      while (got > 0 && messages_[static_cast<size_t>(got) - 1].msg_len == 0) --got;
    }
    for (int i = 0; i < got; ++i) {
      bool truncated = (messages_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
      uint32_t length = messages_[i].msg_len;
      // A 20000-byte datagram in a 16384-byte slot reports 20000, so readers must bound their
      // reads by the slot's bytes, not by its length.
      slots_[i].length = truncated ? std::min<uint32_t>(std::max(length, slotBytes_ + 1), kNexusSlotLengthLimit)
                                   : std::min<uint32_t>(length, kNexusSlotLengthLimit);
    }
    held_ = static_cast<uint32_t>(got);
  }
  return held_ - consumed_;
}

// Unchecked, and relative to the read position: after advance(2), slot(0) is slots_[2].
const NexusSlot& ReceiveSlotRing::slot(uint32_t index) const { return slots_[consumed_ + index]; }

int ReceiveSlotRing::advance(uint32_t count) {
  if (count > held_ - consumed_) return ENOBUFS;
  consumed_ += count;
  return 0;
}

// A partly read batch keeps its counts, so its remaining slots stay available.
int ReceiveSlotRing::sync() {
  if (consumed_ == held_) held_ = consumed_ = 0;
  return 0;
}

}  // namespace platform
