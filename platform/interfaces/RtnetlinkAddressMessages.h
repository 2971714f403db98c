#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

// One interface address from an rtnetlink RTM_NEWADDR / RTM_DELADDR message.
struct RtnetlinkAddress {
  bool removed = false;      // RTM_DELADDR
  uint8_t family = 0;        // AF_INET or AF_INET6
  uint8_t prefixLength = 0;
  uint32_t interfaceIndex = 0;
  std::array<uint8_t, 16> address{};  // the first 4 bytes for IPv4
  uint32_t flags = 0;        // IFA_FLAGS when present, else ifa_flags (Linux IFA_F_... bits)
};

struct RtnetlinkAddressBatch {
  std::vector<RtnetlinkAddress> addresses;
  bool done = false;   // an NLMSG_DONE ended a dump
  int error = 0;       // an NLMSG_ERROR's (positive) errno, 0 for none or an acknowledgement
};

// Reads the messages of one datagram from a NETLINK_ROUTE socket. Each header, message and
// attribute is checked against the bytes it claims before it is read; a message that does not
// fit ends the reading, messages of other types are passed over, and an address message without
// an address of its family's size is left out. Any thread.
RtnetlinkAddressBatch parseRtnetlinkAddressMessages(const uint8_t* bytes, size_t length);

// The states of an IPv6 address in the enumeration's bits (0x02 tentative, 0x04 duplicated,
// 0x10 deprecated, 0x80 temporary) from Linux IFA_F_... bits.
uint32_t enumerationFlagsFromLinuxAddressFlags(uint32_t linuxFlags);

}  // namespace platform
