/*
 * Checks a byte buffer that writes and reads typed fields, and the mapping of socket priorities to
 * traffic classes. A field is one type byte, a two-byte big-endian length and then the value.
 * Writing is all or nothing, and reading moves through the buffer until a field is incomplete. The
 * same buffer type serves both directions, so it has to be initialized for one of them first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/HVXByteBuffer.h"
#include "platform/foundation/HVXSocketTrafficClass.h"

namespace {

struct TypedFieldRead {
  uint8_t type;
  std::string value;
};

// Reads until the reader returns false, which happens both at a clean end and at a cut field. The
// caller therefore has to tell the two apart by the number of fields.
std::vector<TypedFieldRead> readAllTypedFields(const std::vector<uint8_t>& bytes) {
  HVXByteBuffer buffer;
  HVXByteBufferInitForRead(&buffer, bytes.data(), bytes.size());
  std::vector<TypedFieldRead> fields;
  uint8_t type = 0;
  const uint8_t* value = nullptr;
  uint16_t length = 0;
  while (HVXByteBufferReadField(&buffer, &type, &value, &length)) {
    // The value is not terminated, so its length decides where the copy ends; a length of 0 gives
    // an empty string.
    fields.push_back({type, std::string(reinterpret_cast<const char*>(value), length)});
  }
  return fields;
}

// fieldsBeforeTheCut counts the complete fields that must still be delivered before the reader
// gives up.
struct TypedFieldTruncatedCase {
  const char* name;
  std::vector<uint8_t> bytes;
  size_t fieldsBeforeTheCut;
};

}  // namespace

TEST(TypedFieldByteBufferTest, WritesTypeBigEndianLengthAndValueAndReadsThemBack) {
  uint8_t storage[32] = {};
  HVXByteBuffer writer;
  HVXByteBufferInitForWrite(&writer, storage, sizeof storage);
  ASSERT_TRUE(HVXByteBufferWriteField(&writer, 7, "abc", 3));
  // A null value is allowed when the length is 0; the field is then just its three header bytes.
  ASSERT_TRUE(HVXByteBufferWriteField(&writer, 0xff, nullptr, 0));
  // 3 + 3 bytes for the first field and 3 + 0 for the second.
  EXPECT_EQ(writer.position, 9u);
  EXPECT_EQ(std::vector<uint8_t>(storage, storage + 9), (std::vector<uint8_t>{7, 0, 3, 'a', 'b', 'c', 0xff, 0, 0}));
  const std::vector<TypedFieldRead> fields = readAllTypedFields(std::vector<uint8_t>(storage, storage + 9));
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].type, 7);
  EXPECT_EQ(fields[0].value, "abc");
  EXPECT_EQ(fields[1].type, 0xff);
  EXPECT_EQ(fields[1].value, "");
}

TEST(TypedFieldByteBufferTest, AFieldThatDoesNotFitIsNotWrittenAtAll) {
  uint8_t storage[8] = {};
  HVXByteBuffer writer;
  HVXByteBufferInitForWrite(&writer, storage, sizeof storage);
  ASSERT_TRUE(HVXByteBufferWriteField(&writer, 1, "ab", 2));  // 5 of 8 bytes
  // The length is 4, the three letters and the literal's terminator. With the header that makes 7
  // bytes, but only 3 of the 8 are left.
  EXPECT_FALSE(HVXByteBufferWriteField(&writer, 2, "abc", 1 + 2 + 1));  // needs 7
  // The refused field left the position alone, so a smaller one can still follow.
  EXPECT_EQ(writer.position, 5u);
  EXPECT_TRUE(HVXByteBufferWriteField(&writer, 3, nullptr, 0));  // 3 more still fit
  EXPECT_FALSE(HVXByteBufferWriteField(&writer, 3, nullptr, 0));
  EXPECT_FALSE(HVXByteBufferWriteField(&writer, 4, nullptr, 1));  // no value for a length
  std::vector<uint8_t> big(70000, 'x');
  // Larger than the value and its header, so the refusal below comes from the 16-bit length and
  // not from lack of room.
  std::vector<uint8_t> room(80000);
  HVXByteBufferInitForWrite(&writer, room.data(), room.size());
  EXPECT_FALSE(HVXByteBufferWriteField(&writer, 5, big.data(), big.size()));  // longer than 65535
  EXPECT_TRUE(HVXByteBufferWriteField(&writer, 5, big.data(), 65535));
}

TEST(TypedFieldByteBufferTest, ReaderStopsAtACutFieldAndNeverReadsPastTheEnd) {
  // In "second field cut" the first field takes four bytes and is delivered; the second claims 255
  // bytes with one left, so the count stays at 1.
  const std::vector<TypedFieldTruncatedCase> cases = {
      {"empty", {}, 0},
      {"header cut after the type", {9}, 0},
      {"header cut in the length", {9, 0}, 0},
      {"value shorter than its length", {9, 0, 4, 'a', 'b'}, 0},
      {"second field cut", {1, 0, 1, 'a', 2, 0, 0xff, 'b'}, 1},
      {"length of 65535 on a short buffer", {1, 0xff, 0xff, 'a'}, 0},
  };
  for (const TypedFieldTruncatedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of exactly the bytes, so that AddressSanitizer sees a read past them.
    std::vector<uint8_t> exact(c.bytes);
    EXPECT_EQ(readAllTypedFields(exact).size(), c.fieldsBeforeTheCut);
    HVXByteBuffer buffer;
    HVXByteBufferInitForRead(&buffer, exact.data(), exact.size());
    uint8_t type;
    const uint8_t* value;
    uint16_t length;
    // Drains the buffer; the checks below look at the state after the failed read.
    while (HVXByteBufferReadField(&buffer, &type, &value, &length)) {
    }
    EXPECT_EQ(buffer.position, buffer.size);  // the rest is given up, and stays so
    EXPECT_FALSE(HVXByteBufferReadField(&buffer, &type, &value, &length));
  }
  HVXByteBuffer none;
  // Null data counts as empty even when a size of 10 is claimed, so nothing is dereferenced.
  HVXByteBufferInitForRead(&none, nullptr, 10);
  EXPECT_FALSE(HVXByteBufferReadField(&none, nullptr, nullptr, nullptr));
}

TEST(SocketTrafficClassTest, PriorityLevelsMapToTheQueueBands) {
  // Levels 300, 500 and 900 give 6, whereas 901 already falls back to 0, as do 0 and negative
  // levels.
  const std::vector<std::pair<int64_t, int>> cases = {{100, 2}, {200, 0}, {300, 6}, {500, 6},
                                                      {900, 6}, {901, 0}, {0, 0},   {-1, 0}};
  for (const auto& [level, expected] : cases) EXPECT_EQ(TrafficClassForHVXOpenSocketPriorityLevel(level), expected) << level;
  // The result of the call decides, not the error number: 0 reports no failure, and -1 reports one
  // by returning true without ending the process.
  EXPECT_FALSE(HVXAssertNonFatalErrno(0, "bind", 0));
  EXPECT_TRUE(HVXAssertNonFatalErrno(-1, "bind", EADDRINUSE));
}
