/*
 * Copies socket address fields one by one between the Linux structures and a fixed BSD byte
 * layout, so host struct padding and family numbers never reach the bytes. Writer and reader use
 * the same offsets and must change together. Ports, addresses and flow information stay in network
 * order throughout.
 */
#include "platform/interfaces/BSDSockAddrBytes.h"

#include <cstring>

namespace platform {

size_t writeBSDSockAddr(const HVXSockAddrWrapper& address, uint8_t* out) {
  if (address.family() == AF_INET) {
    const sockaddr_in* in = address.sa4();
    // Bytes 8 to 15 carry no field, so they must be cleared here; the IPv6 fields below cover all
    // 28 bytes and need no clearing.
    std::memset(out, 0, kBSDSockAddrIPv4Length);
    out[0] = kBSDSockAddrIPv4Length;
    out[1] = kBSDSockAddrFamilyIPv4;
    std::memcpy(out + 2, &in->sin_port, 2);      // already big-endian
    std::memcpy(out + 4, &in->sin_addr, 4);
    return kBSDSockAddrIPv4Length;
  }
  if (address.family() == AF_INET6) {
    const sockaddr_in6* in6 = address.sa6();
    out[0] = kBSDSockAddrIPv6Length;
    out[1] = kBSDSockAddrFamilyIPv6;
    std::memcpy(out + 2, &in6->sin6_port, 2);      // already big-endian
    std::memcpy(out + 4, &in6->sin6_flowinfo, 4);  // already big-endian
    std::memcpy(out + 8, &in6->sin6_addr, 16);
    const uint32_t scope = in6->sin6_scope_id;
    // Shifting puts the lowest byte first on any host: scope 0x0102 is written as 02 01 00 00.
    for (int i = 0; i < 4; ++i) out[24 + i] = static_cast<uint8_t>(scope >> (8 * i));
    return kBSDSockAddrIPv6Length;
  }
  return 0;
}

std::optional<HVXSockAddrWrapper> readBSDSockAddr(const uint8_t* bytes, size_t available) {
  if (available < 2) return std::nullopt;
  const size_t length = bytes[0];
  // A length byte of 28 with 20 bytes available stops here, before any field is read; bytes beyond
  // the structure are allowed.
  if (length > available) return std::nullopt;
  if (length == kBSDSockAddrIPv4Length && bytes[1] == kBSDSockAddrFamilyIPv4) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_port, bytes + 2, 2);
    std::memcpy(&in.sin_addr, bytes + 4, 4);
    return HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&in));
  }
  if (length == kBSDSockAddrIPv6Length && bytes[1] == kBSDSockAddrFamilyIPv6) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    std::memcpy(&in6.sin6_port, bytes + 2, 2);
    std::memcpy(&in6.sin6_flowinfo, bytes + 4, 4);
    std::memcpy(&in6.sin6_addr, bytes + 8, 16);
    uint32_t scope = 0;
    for (int i = 0; i < 4; ++i) scope |= uint32_t{bytes[24 + i]} << (8 * i);
    in6.sin6_scope_id = scope;
    return HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&in6));
  }
  return std::nullopt;
}

}  // namespace platform
