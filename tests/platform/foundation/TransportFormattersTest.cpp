/*
 * Checks two small helpers of the transport code: byte counts as short texts, in binary and
 * decimal units, and a monotonic clock that follows the test engine.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/foundation/HVXByteCountFormat.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/runtime/TestEngine.h"

namespace {

struct ByteCountCase {
  uint64_t count;
  const char* text;
};

// Each row sits on a boundary between two of the four forms.
constexpr ByteCountCase kBinaryByteCountCases[] = {
    {0, "    0 "},          {99999, "99999 "},        {100000, "  98 K"},
    {10239487, "9999 K"},   {10239488, " 9.8 M"},     {104857599, "100.0 M"},
    {104857600, " 100 M"},  {UINT64_C(1) << 40, "1048576 M"},
};

// The switch happens on the rounded value: 9999499 / 1000 rounds to 9999 and stays in k, while
// 9999500 / 1000 would round to 10000 and so becomes "10.0 M". Likewise 99999999 still prints with
// a decimal, as "100.0 M".
constexpr ByteCountCase kDecimalByteCountCases[] = {
    {0, "    0 "},         {99999, "99999 "},     {100000, " 100 k"},  {9999499, "9999 k"},
    {9999500, "10.0 M"},   {99999999, "100.0 M"}, {100000000, " 100 M"},
};

}  // namespace

TEST(TransportByteCountFormatTest, BinaryFormsSwitchAtTheirBoundaries) {
  for (const ByteCountCase& row : kBinaryByteCountCases) {
    EXPECT_EQ(HVXFormatByteCountBinary(row.count), row.text) << row.count;
  }
}

TEST(TransportByteCountFormatTest, DecimalFormsSwitchAtTheirBoundaries) {
  for (const ByteCountCase& row : kDecimalByteCountCases) {
    EXPECT_EQ(HVXFormatByteCountDecimal(row.count), row.text) << row.count;
  }
}

TEST(TransportMonotonicClockTest, FollowsTheTestEnginesVirtualClock) {
  platform::TestEngine engine;
  // The clock's origin is not assumed, so the checks compare differences from this reading.
  const double start = HVXMonotonicTimeGetSeconds();
  engine.advance(2.5);
  EXPECT_DOUBLE_EQ(HVXMonotonicTimeGetSeconds() - start, 2.5);
  engine.setWallClock(0);  // the calendar moves; the monotonic clock does not
  EXPECT_DOUBLE_EQ(HVXMonotonicTimeGetSeconds() - start, 2.5);
}
