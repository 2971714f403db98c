#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace hvx::test::vif {

// IPv6 packets carrying one UDP datagram, built and read by hand so that the interface tests do
// not lean on the code under test. Only the fixed header is read: no extension headers.

inline in6_addr ipv6Address(const char* text) {
  in6_addr address{};
  ::inet_pton(AF_INET6, text, &address);
  return address;
}

struct UdpDatagram {
  in6_addr source{};
  in6_addr destination{};
  uint16_t sourcePort = 0;
  uint16_t destinationPort = 0;
  std::string payload;
};

inline uint16_t udpChecksum(const UdpDatagram& d, uint16_t udpLength, const std::vector<uint8_t>& udp) {
  uint32_t sum = 0;
  auto add = [&sum](const uint8_t* bytes, size_t size) {
    for (size_t i = 0; i + 1 < size; i += 2) sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (size % 2) sum += static_cast<uint32_t>(bytes[size - 1] << 8);
  };
  add(d.source.s6_addr, 16);
  add(d.destination.s6_addr, 16);
  sum += udpLength;
  sum += IPPROTO_UDP;
  add(udp.data(), udp.size());
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const uint16_t checksum = static_cast<uint16_t>(~sum);
  return checksum == 0 ? 0xffff : checksum;
}

inline std::vector<uint8_t> buildUdpPacket(const UdpDatagram& d) {
  const uint16_t udpLength = static_cast<uint16_t>(8 + d.payload.size());
  std::vector<uint8_t> udp(udpLength);
  udp[0] = static_cast<uint8_t>(d.sourcePort >> 8);
  udp[1] = static_cast<uint8_t>(d.sourcePort);
  udp[2] = static_cast<uint8_t>(d.destinationPort >> 8);
  udp[3] = static_cast<uint8_t>(d.destinationPort);
  udp[4] = static_cast<uint8_t>(udpLength >> 8);
  udp[5] = static_cast<uint8_t>(udpLength);
  std::memcpy(udp.data() + 8, d.payload.data(), d.payload.size());
  const uint16_t checksum = udpChecksum(d, udpLength, udp);
  udp[6] = static_cast<uint8_t>(checksum >> 8);
  udp[7] = static_cast<uint8_t>(checksum);

  std::vector<uint8_t> packet(40);
  packet[0] = 0x60;
  packet[4] = static_cast<uint8_t>(udpLength >> 8);
  packet[5] = static_cast<uint8_t>(udpLength);
  packet[6] = IPPROTO_UDP;
  packet[7] = 64;  // hop limit
  std::memcpy(packet.data() + 8, d.source.s6_addr, 16);
  std::memcpy(packet.data() + 24, d.destination.s6_addr, 16);
  packet.insert(packet.end(), udp.begin(), udp.end());
  return packet;
}

// The datagram of an IPv6 packet whose next header is UDP; none for anything else (the kernel's
// own router solicitations and listener reports among them).
inline std::optional<UdpDatagram> readUdpPacket(std::span<const uint8_t> packet) {
  if (packet.size() < 48 || (packet[0] >> 4) != 6 || packet[6] != IPPROTO_UDP) return std::nullopt;
  const size_t udpLength = static_cast<size_t>(packet[44] << 8 | packet[45]);
  if (udpLength < 8 || 40 + udpLength > packet.size()) return std::nullopt;
  UdpDatagram d;
  std::memcpy(d.source.s6_addr, packet.data() + 8, 16);
  std::memcpy(d.destination.s6_addr, packet.data() + 24, 16);
  d.sourcePort = static_cast<uint16_t>(packet[40] << 8 | packet[41]);
  d.destinationPort = static_cast<uint16_t>(packet[42] << 8 | packet[43]);
  d.payload.assign(reinterpret_cast<const char*>(packet.data()) + 48, udpLength - 8);
  return d;
}

inline bool sameIpv6Address(const in6_addr& a, const in6_addr& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace hvx::test::vif
