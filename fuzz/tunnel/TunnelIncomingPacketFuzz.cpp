// Feeds arbitrary bytes, as a link could deliver them, to the tunnel's incoming path for a device
// with plain, encrypted and compressed flows. The packet ends exactly at the end of its buffer, so
// any read past it is caught; an undecodable packet must write nothing into the interface.
#include <cstdlib>
#include <cstring>

#include "fuzz/tunnel/TunnelPathFuzzWorld.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hvx::fuzz::TunnelPathFuzzWorld& world = hvx::fuzz::TunnelPathFuzzWorld::shared();
  if (!world.controller || size > kHVXLinkPacketBufferMinCapacity) return 0;
  world.reset();
  hvx::LinkPacketBufferPtr packet(HVXLinkPacketBufferCreateWithStart(0));
  packet->data = packet->storage + sizeof packet->storage - size;
  if (size) std::memcpy(packet->data, data, size);
  packet->length = static_cast<int64_t>(size);
  const bool decoded = world.controller->handleIncomingPacketFromDeviceToken(packet.get(), hvx::fuzz::kTunnelFuzzPeer);
  if (!decoded && !world.vif->writtenPackets().empty()) std::abort();
  return 0;
}
