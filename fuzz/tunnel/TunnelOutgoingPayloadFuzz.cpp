// Feeds arbitrary segments, as any local program with raw-socket rights could write them into the
// interface, to the tunnel's outgoing path. Byte 0 picks the protocol (0: TCP, 1: UDP, else the
// byte itself) and the flush; the rest is the segment, in a buffer of exactly its size.
#include <netinet/in.h>

#include <cstring>
#include <memory>

#include "fuzz/tunnel/TunnelPathFuzzWorld.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hvx::fuzz::TunnelPathFuzzWorld& world = hvx::fuzz::TunnelPathFuzzWorld::shared();
  if (!world.controller || size == 0) return 0;
  HVXDeviceConnectionInfo& record = world.reset();
  const uint8_t selector = data[0];
  const uint8_t protocol = (selector & 0x7F) == 0 ? IPPROTO_TCP : (selector & 0x7F) == 1 ? IPPROTO_UDP : selector;
  const size_t length = size - 1;
  std::unique_ptr<uint8_t[]> segment(new uint8_t[length ? length : 1]);
  std::memcpy(segment.get(), data + 1, length);
  bool stop = false;
  world.controller
      ->handleIPPayloadBytesLengthSourceDestinationUpperProtocolForDeviceConnectionInfoFlushCallerShouldStop(
          segment.get(), length, nullptr, nullptr, protocol, record, (selector & 0x80) != 0, &stop);
  return 0;
}
