// Feeds arbitrary bytes to a TCP link connection's record parser and read loop, with the
// creator's packet-length answers taken from the input too. Whatever the stream and the
// answers, no packet handed up may reach past the bytes received.
//
// Input: byte 0 chooses record mode (bit 0) and an established connection (bit 1); byte 1 is
// the number n (low 4 bits) of scripted length answers, each 3 bytes (int16 big-endian, then a
// channel-data flag byte), after which the usual STUN / channel-data rule answers; the rest is
// the stream, fed in pieces whose sizes byte 0's high bits choose.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "HVXAgent/links/api/HVXLinkDelegate.h"
#include "HVXAgent/links/tcp/HVXTCPLink.h"

namespace {

struct FuzzTCPStreamState {
  HVXTCPConnection_* connection = nullptr;
};

class FuzzTCPStreamDelegate : public HVXLinkDelegate {
 public:
  explicit FuzzTCPStreamDelegate(FuzzTCPStreamState* state) : state_(state) {}
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                             const OptionalID&) override {}
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID&) override {}
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer* packet,
                                                    const OptionalID&, const OptionalID&) override {
    const HVXNetBuffer_* buffer = state_->connection->receiveBuffer;
    if (packet->length < 0 || packet->data < buffer->start || packet->data + packet->length > buffer->tail) {
      std::abort();
    }
    volatile uint8_t sink = 0;
    for (int64_t i = 0; i < packet->length; ++i) sink = static_cast<uint8_t>(sink ^ packet->data[i]);
    return true;
  }

 private:
  FuzzTCPStreamState* state_;
};

int64_t fuzzStunOrChannelDataLength(HVXLinkPacketBuffer* packet, bool* isChannelData) {
  if (packet->length < 4) return -1;
  const int64_t declared = (int64_t{packet->data[2]} << 8) | packet->data[3];
  if ((packet->data[0] & 0xc0) == 0x40) {
    *isChannelData = true;
    return declared + 4;
  }
  if ((packet->data[0] & 0xc0) != 0) return -2;
  return packet->length < 20 ? -1 : declared + 20;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool recordMode = data[0] & 1;
  const bool established = data[0] & 2;
  const size_t piece = size_t{1} << ((data[0] >> 4) & 0x0f);  // 1 .. 32768 bytes a read
  const size_t answers = data[1] & 0x0f;
  size_t offset = 2;
  std::vector<std::pair<int64_t, bool>> scripted;
  for (size_t i = 0; i < answers && offset + 3 <= size; ++i, offset += 3) {
    scripted.emplace_back(static_cast<int16_t>((data[offset] << 8) | data[offset + 1]), data[offset + 2] & 1);
  }
  size_t next = 0;
  FuzzTCPStreamState state;
  auto delegate = std::make_shared<FuzzTCPStreamDelegate>(&state);
  auto link = HVXTCPLink::initWithDeviceUniqueIDCbuuidIsSSLGetPacketLength(
      "device", "relay", recordMode, [&](HVXLinkPacketBuffer* packet, bool* isChannelData) -> int64_t {
        if (next < scripted.size()) {
          *isChannelData = scripted[next].second;
          return scripted[next++].first;
        }
        return fuzzStunOrChannelDataLength(packet, isChannelData);
      });
  link->setDelegate(delegate);
  state.connection = link->adoptUnconnectedConnectionForTesting(established);
  HVXTCPConnection_* connection = state.connection;
  ++connection->references;  // as a read handler holds it
  while (offset < size && !connection->invalidated) {
    HVXNetBuffer_* buffer = connection->receiveBuffer;
    if (HVXNetBufferFreeSpace(buffer) < kHVXTCPCompactThreshold) HVXNetBufferCompact(buffer);
    const size_t room = HVXNetBufferFreeSpace(buffer);
    if (room == 0) break;
    const size_t count = std::min({piece, room, size - offset});
    std::copy(data + offset, data + offset + count, buffer->tail);
    buffer->tail += count;
    offset += count;
    HVXTCPConnectionProcessBuffered(connection);
  }
  link->invalidate();
  HVXTCPConnectionRelease(connection);
  return 0;
}
