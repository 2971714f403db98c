#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// The control area a UDP link receives each datagram with: room for one IPv6 and one IPv4
// packet-information message, each CMSG_SPACE-sized for this platform.
inline constexpr size_t kHVXUDPControlAreaSize = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo));

// Where a received datagram arrived, read from its packet-information message.
struct HVXUDPArrival {
  bool found = false;          // a packet-information message of a known kind was there
  sa_family_t family = AF_UNSPEC;
  in_addr address4{};          // the IPv4 header's destination (family AF_INET)
  in6_addr address6{};         // the IPv6 destination (family AF_INET6)
  uint32_t interfaceIndex = 0; // the arrival interface
};

// Walks the control messages in `control` (`length` bytes, aligned for cmsghdr) with
// CMSG_FIRSTHDR / CMSG_NXTHDR and returns the last IPV6_PKTINFO or IP_PKTINFO message found.
// A message whose length runs past the area, or is too short for its kind, ends the walk (or
// is skipped), so any bytes at all are safe to pass. Pure; any thread.
HVXUDPArrival HVXUDPReadArrival(const void* control, size_t length);

// Writes the ancillary data of a send from an explicit source into `out` (room for
// kHVXUDPSendControlSize bytes): an IPV6_PKTINFO message (source address, interface) for an
// IPv6 `source`, an IP_PKTINFO message (interface, ipi_spec_dst = source) for IPv4, and, when
// `trafficClass` is non-zero, an IPV6_TCLASS or IP_TOS message (int) for the same family.
// Returns the bytes written, 0 for any other family. Pure; any thread.
inline constexpr size_t kHVXUDPSendControlSize = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int));
size_t HVXUDPWriteSourceControl(void* out, const sockaddr* source, uint32_t interfaceIndex, uint32_t trafficClass);
