#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <vector>

#include "platform/nexus/NexusUUID.h"
#include "platform/nexus/SlotStorage.h"

namespace platform {

// One slot of a ring: its bytes (the slot's length is what they can hold), the length of the
// body it carries and, on the transmit side, the flow it belongs to.
struct NexusSlot {
  std::span<uint8_t> bytes;
  uint32_t length = 0;  // bytes of the body; a received slot may claim more than `bytes` holds
  NexusUUID flowID{};
};

// The transmit ring of a channel end: the writer fills free slots one by one and advances past
// each; sync() hands every advanced slot to the other end with one sendmmsg on the channel's
// SOCK_SEQPACKET socket. Slots the socket did not take stay advanced and not free, and go with
// the next sync. One thread at a time (the channel's).
class TransmitSlotRing {
 public:
  static constexpr uint32_t kDefaultSlotCount = 64;
  static constexpr uint32_t kDefaultSlotBytes = 16384;

  // `fd` stays the caller's and must outlive the ring.
  explicit TransmitSlotRing(int fd, uint32_t slotCount = kDefaultSlotCount, uint32_t slotBytes = kDefaultSlotBytes);

  uint32_t freeSlots() const { return slotCount_ - pending_; }
  // The next free slot, or null when none is free.
  NexusSlot* nextSlot();
  // Moves past the slot nextSlot gave → 0, ENOBUFS when no slot is free, EMSGSIZE when its
  // length is above its bytes.
  int advance();
  // Sends the advanced slots → 0 (also when the socket took only some, or none for now: EAGAIN),
  // else the errno of the send (EPIPE once the other end is gone).
  int sync();

  uint32_t slotCount() const { return slotCount_; }
  uint32_t slotBytes() const { return slotBytes_; }
  uint32_t pendingSlots() const { return pending_; }
  // sendmmsg calls made so far.
  uint64_t syncCalls() const { return syncCalls_; }

 private:
  NexusSlot& slotAt(uint32_t offset);

  const int fd_;
  const uint32_t slotCount_;
  const uint32_t slotBytes_;
  SlotStorage storage_;
  std::vector<NexusSlot> slots_;
  std::vector<iovec> iovecs_;      // made once: a sync allocates nothing
  std::vector<mmsghdr> messages_;
  uint32_t first_ = 0;    // the oldest advanced slot
  uint32_t pending_ = 0;  // advanced, not yet sent
  uint64_t syncCalls_ = 0;
};

// The receive ring of a channel end: availableSlots() takes what the other end sent (one
// recvmmsg, without waiting, when the ring holds none), the reader reads them in ring order and
// advances past them, and sync() gives the slots back. One thread at a time.
class ReceiveSlotRing {
 public:
  explicit ReceiveSlotRing(int fd, uint32_t slotCount = TransmitSlotRing::kDefaultSlotCount,
                           uint32_t slotBytes = TransmitSlotRing::kDefaultSlotBytes);

  // Slots held and not yet advanced past; 0 when nothing came.
  uint32_t availableSlots();
  // The `index`th available slot (index < availableSlots()). A datagram longer than a slot keeps
  // its real length in `length` (capped at 65535) with only the slot's bytes kept.
  const NexusSlot& slot(uint32_t index) const;
  // Moves past `count` available slots → 0, or ENOBUFS when fewer are available.
  int advance(uint32_t count);
  // Gives the slots advanced past back to the ring → 0.
  int sync();

  // recvmmsg calls made so far; the errno of the last one that failed other than EAGAIN (0:
  // none), ECONNRESET once the other end is gone.
  uint64_t receiveCalls() const { return receiveCalls_; }
  int lastError() const { return lastError_; }
  bool peerClosed() const { return peerClosed_; }

 private:
  const int fd_;
  const uint32_t slotCount_;
  const uint32_t slotBytes_;
  SlotStorage storage_;
  std::vector<NexusSlot> slots_;
  std::vector<iovec> iovecs_;
  std::vector<mmsghdr> messages_;
  uint32_t held_ = 0;      // slots filled by the last receive
  uint32_t consumed_ = 0;  // of those, advanced past
  uint64_t receiveCalls_ = 0;
  int lastError_ = 0;
  bool peerClosed_ = false;
};

}  // namespace platform
