/*
 * Checks bufferChecksum against a known check value, against Python's CRC routine and for
 * sensitivity to changes. The seed acts as a byte placed in front of the buffer, with the CRC
 * itself starting from 0xFFFF. The comparison test needs python3 on the path, because it starts
 * one process per vector.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/foundation/HVXBufferChecksum.h"

namespace {

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The same CRC computed by Python's binascii.crc_hqx (polynomial 0x1021, not reflected, given
// initial value), over the seed byte and the bytes: an implementation independent of ours.
uint16_t checksumByPython(const std::vector<uint8_t>& bytes, uint8_t seed) {
  std::string hex;
  char pair[3];
  for (uint8_t byte : bytes) {
    // Two hexadecimal digits and the terminating null fill the three-byte buffer exactly.
    std::snprintf(pair, sizeof pair, "%02x", unsigned{byte});
    hex += pair;
  }
  // The bytes travel as hexadecimal digits, so no data byte can upset the shell's quoting. The
  // seed is written in decimal as a one-element list ahead of them.
  std::string command = "python3 -c \"import binascii; print(binascii.crc_hqx(bytes([" + std::to_string(seed) +
                        "]) + bytes.fromhex('" + hex + "'), 0xFFFF))\"";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return 0;
  unsigned value = 0;
  const int read = std::fscanf(pipe, "%u", &value);
  const int status = pclose(pipe);
  EXPECT_EQ(read, 1);
  EXPECT_EQ(status, 0) << command;
  return static_cast<uint16_t>(value);
}

}  // namespace

TEST(BufferChecksumTest, CcittFalseCheckValueWithTheFirstByteAsSeed) {
  // Seed '1' followed by these eight digits spells "123456789", the standard check input, whose
  // CRC-16/CCITT-FALSE value is 0x29B1.
  std::vector<uint8_t> rest = bytesOf("23456789");
  EXPECT_EQ(bufferChecksum(rest.data(), rest.size(), '1'), 0x29B1);
}

TEST(BufferChecksumTest, MatchesAnIndependentImplementation) {
  struct Vector {
    std::vector<uint8_t> bytes;
    uint8_t seed;
  };
  std::vector<uint8_t> ramp(300);
  // The cast wraps modulo 256: index 36 gives 255 and index 37 gives 6. At 300 bytes the length
  // also exceeds what one byte can count.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint8_t>(i * 7 + 3);
  // The empty vectors leave the seed as the only input, with and without its top bit set.
  const std::vector<Vector> vectors = {
      {{}, 0x00}, {{}, 0x80}, {{0x00}, 0xFF}, {{0xFF, 0xFF, 0xFF}, 0xC1}, {bytesOf("halvix link frame"), 0x85},
      {ramp, 0x9E},
  };
  for (const Vector& vector : vectors) {
    EXPECT_EQ(bufferChecksum(vector.bytes.data(), vector.bytes.size(), vector.seed),
              checksumByPython(vector.bytes, vector.seed))
        << "length " << vector.bytes.size() << " seed " << unsigned{vector.seed};
  }
}

TEST(BufferChecksumTest, SeedAndEveryByteChangeTheSum) {
  std::vector<uint8_t> bytes = bytesOf("payload");
  const uint16_t sum = bufferChecksum(bytes.data(), bytes.size(), 0x81);
  EXPECT_NE(bufferChecksum(bytes.data(), bytes.size(), 0x82), sum);
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::vector<uint8_t> flipped = bytes;
    // One flipped bit always changes a CRC, so equality at index i would mean that this byte was
    // not included.
    flipped[i] ^= 0x01;
    EXPECT_NE(bufferChecksum(flipped.data(), flipped.size(), 0x81), sum) << i;
  }
}
