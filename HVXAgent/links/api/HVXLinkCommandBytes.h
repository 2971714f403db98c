#pragma once

#include <cstdint>

#include "platform/foundation/HVXLinkPacketBuffer.h"

// First bytes 0x40..0x5F (top three bits 010) are reserved for the link manager's own commands;
// the tunnel's packet headers never start there. The commands in use are 0x40..0x46.
constexpr bool HVXLinkIsReservedFirstByte(uint8_t byte) { return (byte & 0xE0) == 0x40; }

// Whether a received packet is a link-manager command: it has a first byte in the reserved range
// and did not come through the global link (whose packets are always data).
inline bool HVXLinkPacketIsLinkManagerCommand(const HVXLinkPacketBuffer& packet) {
  return packet.length > 0 && !packet.fromGlobalLink && HVXLinkIsReservedFirstByte(packet.data[0]);
}
