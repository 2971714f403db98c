// Feeds arbitrary bytes, framed as the control channel frames them (a 16-bit big-endian length,
// then the body), to the controller's control-message dispatcher for a device whose record holds
// plain, encrypted and compressed flows and a control channel without a socket: Hello,
// set-up, close, compression, protection and OTR messages alike must be taken or refused
// without reading past a body.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/tunnel/control/HVXUTunControlChannel.h"
#include "fuzz/tunnel/TunnelPathFuzzWorld.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The world is made for this input and gone with it, so that what the input leaves behind shows
  // as a leak.
  hvx::fuzz::TunnelPathFuzzWorld world;
  if (!world.controller) return 0;
  HVXDeviceConnectionInfo& record = world.reset();
  record.controlChannel =
      HVXUTunControlChannel::create(std::string("fuzz-peer-unique"), record.cbuuid, nullptr);
  size_t at = 0;
  while (at + 2 <= size) {
    const size_t length = (size_t{data[at]} << 8) | data[at + 1];
    at += 2;
    if (length > size - at) break;
    // Each body in a buffer of its own size, so that any read past it is caught.
    const std::vector<uint8_t> body(data + at, data + at + length);
    at += length;
    world.controller->receiveControlChannelMessageFromCbuuidDeviceUniqueID(body, record.cbuuid,
                                                                           std::string("fuzz-peer-unique"));
  }
  // Past every timer the messages armed (the set-up retries, the traffic checks).
  world.engine.advance(120);
  return 0;
}
