/*
 * Exercises ByteReader in its two styles, sequential reads that move an offset and random access
 * by explicit offset, along with appendBigEndian, which writes the same byte order.
 */
#include "platform/base/ByteReader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

// Nine bytes is one more than the widest integer, so an eight-byte read fits at offset 1 (1 + 8 =
// 9) but not at offset 2. The byte at index i is i + 1, which makes a misplaced read visible.
const std::vector<uint8_t> kBytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

TEST(ByteReaderTest, ReadsFrontToBackAndAFailedReadConsumesNothing) {
  hvx::ByteReader reader(kBytes);
  EXPECT_EQ(reader.readU8(), 0x01);
  EXPECT_EQ(reader.readU16BigEndian(), 0x0203);
  EXPECT_EQ(reader.readU32BigEndian(), 0x04050607u);
  EXPECT_EQ(reader.offset(), 7u);
  EXPECT_EQ(reader.readU64BigEndian(), std::nullopt);  // two bytes remain
  EXPECT_EQ(reader.read(3), std::nullopt);
  // The offset stands at 7 after reads of 1, 2 and 4 bytes, and both failed reads left it there.
  EXPECT_EQ(reader.remaining(), 2u);
  std::optional<std::span<const uint8_t>> rest = reader.read(2);
  ASSERT_TRUE(rest);
  EXPECT_EQ((std::vector<uint8_t>(rest->begin(), rest->end())), (std::vector<uint8_t>{0x08, 0x09}));
  EXPECT_TRUE(reader.atEnd());
  EXPECT_EQ(reader.readU8(), std::nullopt);
  EXPECT_TRUE(reader.read(0));  // nothing is always there
}

TEST(ByteReaderTest, RandomAccessStaysInsideWhateverTheOffset) {
  const hvx::ByteReader reader(kBytes);
  uint64_t value = 0;
  EXPECT_TRUE(reader.readBigEndian(1, 8, value));
  EXPECT_EQ(value, 0x0203040506070809u);
  EXPECT_FALSE(reader.readBigEndian(2, 8, value));
  EXPECT_FALSE(reader.readBigEndian(0, 0, value));
  EXPECT_FALSE(reader.readBigEndian(0, 9, value));
  // This is 2^64 - 3, so adding 4 wraps round to 1; a bounds check that simply compared offset +
  // length with the size would accept it.
  constexpr uint64_t kNearWrap = std::numeric_limits<uint64_t>::max() - 2;
  EXPECT_FALSE(reader.contains(kNearWrap, 4));
  EXPECT_FALSE(reader.contains(4, kNearWrap));
  uint8_t byte = 0;
  EXPECT_FALSE(reader.readByte(kBytes.size(), byte));
  EXPECT_EQ(reader.bytesAt(kNearWrap, 1), nullptr);
  // An empty range at the very end gives null here, unlike the sequential read(0), which succeeds
  // at the end.
  EXPECT_EQ(reader.bytesAt(kBytes.size(), 0), nullptr);
  EXPECT_EQ(*reader.bytesAt(8, 1), 0x09);
}

TEST(ByteReaderTest, AppendsBigEndianOfEachWidth) {
  std::vector<uint8_t> out;
  hvx::appendBigEndian(out, 0x0102, 2);
  hvx::appendBigEndian(out, 0x0304050607080910, 8);
  hvx::appendBigEndian(out, 0x1ff, 1);  // higher bytes are dropped
  EXPECT_EQ(out, (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x10, 0xff}));
}

}  // namespace
