#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>

namespace platform {

// The IPv6 address a NAT64 prefix of `lengthBits` (32, 40, 48, 56, 64 or 96) gives an IPv4
// address (RFC 6052 section 2.2: bits 64-71 stay zero; the prefix's bytes past its length are
// taken as zero). None for any other length. Pure.
std::optional<std::array<uint8_t, 16>> synthesizeNAT64Address(const uint8_t* prefix, uint8_t lengthBits,
                                                              const in_addr& ipv4);

}  // namespace platform
