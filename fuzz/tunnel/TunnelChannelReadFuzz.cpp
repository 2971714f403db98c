// Feeds arbitrary slots to the tunnel's channel reading: byte 0 is the batch limit (modulo 8),
// then slots as a 16-bit length and that many bytes, at most 16 of them, written into the
// channel's descriptor as the interface would. Every slot must be released afterwards.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "fuzz/tunnel/TunnelPathFuzzWorld.h"
#include "platform/vif/VirtualInterfaceChannel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hvx::fuzz::TunnelPathFuzzWorld& world = hvx::fuzz::TunnelPathFuzzWorld::shared();
  if (!world.controller || size == 0) return 0;
  HVXDeviceConnectionInfo& record = world.reset();
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  auto channel = std::make_shared<platform::VirtualInterfaceChannel>(platform::NexusUUID{}, hvx::UniqueFd(ends[0]));
  record.utunChannel = channel;
  record.utunChannelRxRing = channel->receiveRing();
  record.utunChannelTxRing = channel->transmitRing();
  record.utunChannelRxRingSize = channel->receiveSlots();
  record.utunChannelMaxSlotSize = channel->slotBufferSize();
  const uint32_t limit = data[0] % 8;
  size_t at = 1;
  for (int slots = 0; slots < 16 && at + 2 <= size; ++slots) {
    const size_t length = std::min<size_t>((data[at] << 8) | data[at + 1], size - at - 2);
    if (length > 0) (void)::send(ends[1], data + at + 2, length, 0);
    at += 2 + length;
  }
  for (int reads = 0; reads < 20 && record.utunChannelRxRing->availableSlots() > 0; ++reads) {
    world.controller->handleUtunChannelReadLimit(record, limit);
    world.wire->reportSpace(true);  // a stop waits for room
    world.engine.runReady();
  }
  if (record.utunChannelRxRing->availableSlots() != 0) std::abort();
  record.utunChannelRxRing = nullptr;
  record.utunChannelTxRing = nullptr;
  record.utunChannel.reset();
  channel->destroy();
  ::close(ends[1]);
  return 0;
}
