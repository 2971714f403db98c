/*
 * Reads and builds the packet-information control messages that tie a UDP datagram to a local
 * address and interface. The reader turns what recvmsg delivered into an arrival record. The
 * writer makes the matching data for sendmsg, so a reply can leave from the address its request
 * came in on. Neither keeps state between calls.
 */
#include "HVXAgent/links/udp/HVXUDPControlMessages.h"

#include <cstring>

HVXUDPArrival HVXUDPReadArrival(const void* control, size_t length) {
  HVXUDPArrival arrival;
  msghdr message{};
  message.msg_control = const_cast<void*>(control);
  message.msg_controllen = length;
  const auto* areaEnd = static_cast<const uint8_t*>(control) + length;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    // CMSG_NXTHDR trusts cmsg_len for its step; a length beyond the area ends the walk here.
    const size_t remaining = static_cast<size_t>(areaEnd - reinterpret_cast<const uint8_t*>(header));
    if (header->cmsg_len < sizeof(cmsghdr) || header->cmsg_len > remaining) break;
    if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_PKTINFO &&
        header->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(header), sizeof info);
      // Starting again from an empty record keeps the address of an earlier message of the other
      // family from surviving beside this one.
      arrival = {};
      arrival.found = true;
      arrival.family = AF_INET6;
      arrival.address6 = info.ipi6_addr;
      arrival.interfaceIndex = info.ipi6_ifindex;
    } else if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO &&
               header->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(header), sizeof info);
      arrival = {};
      arrival.found = true;
      arrival.family = AF_INET;
      arrival.address4 = info.ipi_addr;
      arrival.interfaceIndex = static_cast<uint32_t>(info.ipi_ifindex);
    }
  }
  return arrival;
}

size_t HVXUDPWriteSourceControl(void* out, const sockaddr* source, uint32_t interfaceIndex, uint32_t trafficClass) {
  if (source == nullptr || (source->sa_family != AF_INET && source->sa_family != AF_INET6)) return 0;
  // Zeroing keeps stale bytes out of the padding, and CMSG_NXTHDR may look at the length field of
  // the next, still unwritten header.
  std::memset(out, 0, kHVXUDPSendControlSize);
  msghdr message{};
  message.msg_control = out;
  message.msg_controllen = kHVXUDPSendControlSize;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  size_t used = 0;
  const bool v6 = source->sa_family == AF_INET6;
  if (v6) {
    in6_pktinfo info{};
    info.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(source)->sin6_addr;
    info.ipi6_ifindex = interfaceIndex;
    header->cmsg_level = IPPROTO_IPV6;
    header->cmsg_type = IPV6_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    used = CMSG_SPACE(sizeof info);
  } else {
    in_pktinfo info{};
    info.ipi_ifindex = static_cast<int>(interfaceIndex);
    info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(source)->sin_addr;
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    used = CMSG_SPACE(sizeof info);
  }
  if (trafficClass != 0) {
    // The area is cut to exactly two messages before stepping to the second. On 64-bit Linux an
    // IPv4 source uses 32 bytes and the int message 24, so the length is 56 and the second header
    // starts at offset 32; IPv6 gives 40 + 24 = 64, the whole buffer.
    message.msg_controllen = used + CMSG_SPACE(sizeof(int));
    header = CMSG_NXTHDR(&message, header);
    const int value = static_cast<int>(trafficClass);
    header->cmsg_level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
    header->cmsg_type = v6 ? IPV6_TCLASS : IP_TOS;
    header->cmsg_len = CMSG_LEN(sizeof value);
    std::memcpy(CMSG_DATA(header), &value, sizeof value);
    used += CMSG_SPACE(sizeof value);
  }
  return used;
}
