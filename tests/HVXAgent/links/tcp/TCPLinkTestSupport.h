#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/links/api/HVXLinkDelegate.h"
#include "HVXAgent/links/tcp/HVXTCPLink.h"
#include "HVXAgent/links/tcp/HVXTCPRecordFlights.h"

namespace hvx::test::tcplink {

// The packet rule of the global link's TCP transport: channel data (first two bits 01) is its
// 4-byte header plus the big-endian length at bytes 2-3, padded to 4 in the stream; STUN (first
// two bits 00) its 20-byte header plus that length; anything else cannot be parsed.
inline int64_t stunOrChannelDataLength(HVXLinkPacketBuffer* packet, bool* isChannelData) {
  if (packet->length < 4) return -1;
  const uint8_t* bytes = packet->data;
  const int64_t declared = (int64_t{bytes[2]} << 8) | bytes[3];
  if ((bytes[0] & 0xc0) == 0x40) {
    *isChannelData = true;
    return declared + 4;
  }
  if ((bytes[0] & 0xc0) != 0) return -2;
  if (packet->length < 20) return -1;
  return declared + 20;
}

// What a TCP link handed up, copied out of its receive view.
struct ReceivedPacket {
  std::string bytes;
  size_t headroom = 0;  // writable bytes in front of the packet (at least this many checked)
};

class RecordingTCPLinkDelegate : public HVXLinkDelegate {
 public:
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                             const OptionalID&) override {}
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID&) override {}
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>& link, HVXLinkPacketBuffer* packet,
                                                    const OptionalID&, const OptionalID&) override {
    received.push_back({std::string(reinterpret_cast<const char*>(packet->data), static_cast<size_t>(packet->length))});
    if (onPacket) onPacket(link, packet);
    return true;
  }

  std::vector<ReceivedPacket> received;
  std::function<void(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer*)> onPacket;
};

// A STUN-shaped packet: type 0x0101, `bodyLength` bytes of body filled with `fill`.
inline std::string stunPacket(uint16_t bodyLength, char fill = 's') {
  std::string packet = {0x01, 0x01, static_cast<char>(bodyLength >> 8), static_cast<char>(bodyLength & 0xff)};
  packet += std::string(16, 'h');
  packet += std::string(bodyLength, fill);
  return packet;
}

// A channel-data packet on channel 0x4001 with `payload`, and the padding the stream carries.
inline std::string channelData(const std::string& payload, bool padded) {
  std::string packet = {0x40, 0x01, static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size() & 0xff)};
  packet += payload;
  if (padded) packet += std::string((4 - packet.size() % 4) % 4, '\0');
  return packet;
}

// A record: type, version 3.1, body.
inline std::string record(uint8_t type, const std::string& body) {
  return std::string{static_cast<char>(type), 0x03, 0x01, static_cast<char>(body.size() >> 8),
                     static_cast<char>(body.size() & 0xff)} +
         body;
}

inline std::string dataRecord(const std::string& packet) { return record(23, std::string(3, '\0') + packet); }

}  // namespace hvx::test::tcplink
