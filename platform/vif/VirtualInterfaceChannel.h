#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/nexus/NexusUUID.h"
#include "platform/nexus/SlotRing.h"

namespace platform {

// One ring of an interface's channel, in the slot-ring model: a receive ring holds packets read
// from the interface until the reader advances past them and syncs; a transmit ring's free slots
// are filled, advanced past, and written to the interface by sync. One thread at a time.
class VirtualInterfaceChannelRing {
 public:
  VirtualInterfaceChannelRing(int fd, bool transmit, uint32_t slotCount, uint32_t slotBytes);

  bool isTransmit() const { return transmit_; }
  uint32_t slotCount() const { return slotCount_; }
  uint32_t slotBytes() const { return slotBytes_; }
  // Receive: slots holding packets not yet advanced past (reads the interface, without waiting,
  // when none is held). Transmit: free slots.
  uint32_t availableSlots();
  // The `index`th available slot (index < availableSlots()), else null; a received packet longer
  // than a slot is cut to the slot.
  NexusSlot* slot(uint32_t index);
  // Moves past `count` available slots → 0, ENOBUFS when fewer are available, EMSGSIZE (transmit)
  // when a slot's length is above its bytes.
  int advance(uint32_t count);
  // Receive: gives the slots advanced past back → 0. Transmit: writes every advanced slot to the
  // interface, one packet each → 0, or the errno of the first write that failed other than
  // EAGAIN (the slots not written stay for the next sync).
  int sync();

 private:
  const int fd_;
  const bool transmit_;
  const uint32_t slotCount_;
  const uint32_t slotBytes_;
  std::vector<uint8_t> storage_;
  std::vector<NexusSlot> slots_;
  uint32_t held_ = 0;      // receive: packets read; transmit: slots advanced, not yet written
  uint32_t consumed_ = 0;  // receive: of those, advanced past
};

// The kernel channel of a virtual interface, emulated over its descriptor: one receive and one
// transmit ring of kSlotCount slots of kSlotBytes, on a duplicate of the interface's descriptor
// (its fd() is what a caller watches for readability). Destroyed by destroy() or with the last
// reference.
class VirtualInterfaceChannel {
 public:
  static constexpr uint32_t kSlotBytes = 2048;
  static constexpr uint32_t kSlotCount = 64;

  VirtualInterfaceChannel(NexusUUID uuid, hvx::UniqueFd fd, uint32_t slotCount = kSlotCount,
                          uint32_t slotBytes = kSlotBytes);

  const NexusUUID& uuid() const { return uuid_; }
  int fd() const { return fd_.get(); }  // -1 once destroyed
  uint32_t slotBufferSize() const { return slotBytes_; }
  uint32_t receiveSlots() const { return slotCount_; }
  VirtualInterfaceChannelRing* transmitRing() { return tx_.get(); }
  VirtualInterfaceChannelRing* receiveRing() { return rx_.get(); }
  void destroy();

 private:
  const NexusUUID uuid_;
  hvx::UniqueFd fd_;
  const uint32_t slotCount_;
  const uint32_t slotBytes_;
  std::unique_ptr<VirtualInterfaceChannelRing> tx_;
  std::unique_ptr<VirtualInterfaceChannelRing> rx_;
};

}  // namespace platform
