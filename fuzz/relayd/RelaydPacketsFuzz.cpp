// Feeds arbitrary bytes, as a client of hvx-relayd could send them, through the server's readers.
// Byte 0 picks the transport by its low two bits (0 or 3 UDP, every 64 bytes a datagram; 1 a plain
// stream; 2 a record-mode stream) and the read size (1 + its top six bits). The packets go to a
// relay server with one session whose token and key are known, so that allocbinds can succeed and
// channel data can be passed on. Every answer must be a whole STUN message (plain or prefixed) or
// channel data.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/runtime/Queue.h"
#include "tools/hvx-relayd/RelayServer.h"
#include "tools/hvx-relayd/RelayStreamReader.h"

namespace {

// A STUN answer is whole in the plain form, or in the prefixed form of TURN-style sessions (one
// 0x0F byte before the header); channel data is whole by its own length field.
bool relaydFuzzWholeStun(std::span<const uint8_t> packet, size_t prefix) {
  if (packet.size() < prefix + 20 || (prefix == 1 && packet[0] != 0x0F)) return false;
  const size_t length = (size_t{packet[prefix + 2]} << 8) | packet[prefix + 3];
  return packet.size() == prefix + 20 + length;
}

void relaydFuzzCheckAnswer(std::span<const uint8_t> packet, bool channelData) {
  if (channelData) {
    if (packet.size() < 4 || packet.size() != 4 + ((size_t{packet[2]} << 8) | packet[3])) std::abort();
    return;
  }
  if (!relaydFuzzWholeStun(packet, 0) && !relaydFuzzWholeStun(packet, 1)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hvx::relayd;
  if (size == 0) return 0;
  const int mode = (data[0] & 3) % 3;  // 3 reads as UDP too
  const size_t chunk = 1 + (data[0] >> 2);
  ++data;
  --size;
  RelayServer server(platform::Queue::main(), [](const RelayEndpoint&, std::span<const uint8_t> packet,
                                                 bool channelData) { relaydFuzzCheckAnswer(packet, channelData); });
  std::string error;
  const hvx::Data token(32, 0x11);
  const hvx::Data key(20, 0x22);
  if (!server.addSession("0F6C1D2E-3A4B-4C5D-8E9F-00112233AA01", token, key, &error)) std::abort();
  RelayEndpoint client;
  client.transport = mode == 0 ? RelayTransport::udp : mode == 1 ? RelayTransport::tcp : RelayTransport::tls;
  client.connection = mode == 0 ? 0 : 1;
  client.peer.ss_family = AF_INET;
  if (mode == 0) {
    for (size_t at = 0; at < size; at += 64) server.handlePacket(client, {data + at, std::min<size_t>(64, size - at)});
    return 0;
  }
  RelayStreamReader reader(mode == 2);
  for (size_t at = 0; at < size; at += chunk) {
    const bool keep = reader.take(
        {data + at, std::min(chunk, size - at)},
        [&](std::span<const uint8_t> packet) {
          // A packet is a copy in the reader's buffer: it must hold as many bytes as it claims.
          if (packet.size() < 4) std::abort();
          server.handlePacket(client, packet);
        },
        [](std::span<const uint8_t> flight) {
          if (flight.empty()) std::abort();
        });
    if (!keep) break;
  }
  server.endpointClosed(client);
  return 0;
}
