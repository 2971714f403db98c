#pragma once

#include <cstddef>
#include <cstdint>

// The 16-bit checksum of the Bluetooth links' framing: CRC-16/CCITT-FALSE (polynomial 0x1021,
// initial value 0xFFFF, no reflection, no final XOR) over `seed` followed by the `length` bytes
// at `bytes` (which may be null when `length` is 0). Both ends of a link compute it the same way.
// Allocates nothing. Any thread.
uint16_t bufferChecksum(const uint8_t* bytes, size_t length, uint8_t seed);
