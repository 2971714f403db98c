/*
 * Computes a CRC one byte at a time from a 256-entry table built at compile time, running the seed
 * through first as if it were a leading byte.
 */
#include "platform/foundation/HVXBufferChecksum.h"

#include <array>

namespace {

constexpr std::array<uint16_t, 256> makeCcittFalseTable() {
  std::array<uint16_t, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    // For byte 1, seven shifts take 0x0100 to 0x8000; the eighth drops the top bit and leaves
    // 0x1021.
    uint16_t crc = static_cast<uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    table[byte] = crc;
  }
  return table;
}

constexpr std::array<uint16_t, 256> kCcittFalseTable = makeCcittFalseTable();

inline uint16_t ccittFalseStep(uint16_t crc, uint8_t byte) {
  return static_cast<uint16_t>((crc << 8) ^ kCcittFalseTable[((crc >> 8) ^ byte) & 0xFF]);
}

}  // namespace

uint16_t bufferChecksum(const uint8_t* bytes, size_t length, uint8_t seed) {
  uint16_t crc = ccittFalseStep(0xFFFF, seed);
  for (size_t i = 0; i < length; ++i) crc = ccittFalseStep(crc, bytes[i]);
  return crc;
}
