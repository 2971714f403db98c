/*
 * Copies the whole bytes of a NAT64 prefix into a zeroed buffer and lays the four IPv4 bytes
 * behind them.
 */
#include "platform/nat64/NAT64Synthesis.h"

#include <cstring>

namespace platform {

std::optional<std::array<uint8_t, 16>> synthesizeNAT64Address(const uint8_t* prefix, uint8_t lengthBits,
                                                              const in_addr& ipv4) {
  if (!prefix) return std::nullopt;
  size_t prefixBytes = 0;
  switch (lengthBits) {
    case 32:
    case 40:
    case 48:
    case 56:
    case 64:
    case 96:
      prefixBytes = lengthBits / 8;
      break;
    default:
      return std::nullopt;
  }
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), prefix, prefixBytes);
  uint8_t v4[4];
  // s_addr is in network byte order already, so a plain copy keeps the address's first octet
  // first.
  std::memcpy(v4, &ipv4.s_addr, 4);
  // The four IPv4 bytes follow the prefix, skipping byte 8 (the "u" octet).
  size_t at = prefixBytes;
  for (uint8_t byte : v4) {
    // A /40 prefix fills bytes 0 to 4, so the IPv4 bytes land at 5, 6, 7 and 9; a /64 starts at 8
    // and so uses 9 to 12.
    if (at == 8) ++at;
    out[at++] = byte;
  }
  return out;
}

}  // namespace platform
