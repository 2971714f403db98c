#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/foundation/HVXLinkPacketBuffer.h"

namespace hvx::links {

// The Bluetooth LE link's frame (docs/formats.md, "Bluetooth LE link"): a packet whose first
// byte has bit 7 set travels as that byte, the 16-bit bufferChecksum of the rest (seeded with
// the first byte, high byte first), then the rest; any other packet travels unchanged.
inline constexpr size_t kBTLEFrameChecksumBytes = 2;
inline constexpr size_t kBTLEFrameMaxDatagram = 8192;
// Headroom of the receive buffer, in front of the packet the delegate is handed.
inline constexpr size_t kBTLEReceiveHeadroom = 15;

inline bool BTLEFrameCarriesChecksum(uint8_t firstByte) { return (firstByte & 0x80) != 0; }

// Frames `packet` in place: for a packet with a checksum, moves `data` back 2 bytes into the
// headroom (length + 2) and writes the header. False, with the buffer untouched, when such a
// packet has less than 2 bytes of headroom. An empty packet travels as it is. Any thread.
bool BTLEFramePacketInPlace(HVXLinkPacketBuffer* packet);

enum class BTLEUnframeResult {
  packet,            // `packet` now holds the packet as it was before framing
  checksumMismatch,  // the stored checksum is not the computed one
  tooShort,          // empty, or bit 7 set with fewer than 3 bytes: no complete checksum
};

// Checks and strips a received frame in place (`data` advances by 2 for a checksummed one).
// `stored` and `computed` get both checksums when there was one to compare. Any thread.
BTLEUnframeResult BTLEUnframePacketInPlace(HVXLinkPacketBuffer* packet, uint16_t* stored, uint16_t* computed);

}  // namespace hvx::links
