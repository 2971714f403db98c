#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/foundation/HVXSockAddrWrapper.h"

// The 4.4BSD socket-address bytes that the interface-address byte form carries, converted
// explicitly from and to the Linux structures (which have no length byte and other family
// numbers):
//   IPv4, 16 bytes: length 16, family 2, port (big-endian), address, 8 zero bytes;
//   IPv6, 28 bytes: length 28, family 30, port (big-endian), flow information (big-endian),
//                   address, scope identifier (little-endian).
// Any thread.
namespace platform {

inline constexpr uint8_t kBSDSockAddrFamilyIPv4 = 2;
inline constexpr uint8_t kBSDSockAddrFamilyIPv6 = 30;
inline constexpr size_t kBSDSockAddrIPv4Length = 16;
inline constexpr size_t kBSDSockAddrIPv6Length = 28;

// Writes the BSD form of an AF_INET or AF_INET6 address to `out` (room for 28 bytes) and returns
// its length; 0, writing nothing, for any other family.
size_t writeBSDSockAddr(const HVXSockAddrWrapper& address, uint8_t* out);

// Reads one BSD structure from the `available` bytes at `bytes`: its length byte must be 16 with
// family 2 or 28 with family 30, and the whole structure must lie within `available`; otherwise
// none.
std::optional<HVXSockAddrWrapper> readBSDSockAddr(const uint8_t* bytes, size_t available);

}  // namespace platform
