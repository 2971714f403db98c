#include "platform/messages/ResponseReader.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;
using hvx::messages::ResponseReader;

TEST(LeadingIntegerTest, ReadsLikeTheFoundationLibrary) {
  // White space and one sign may precede the digits, reading stops at the first other character,
  // and no digits give 0. Values beyond int64 clamp to the nearer end, so ...808 gives ...807.
  const struct {
    const char* text;
    int64_t expected;
  } rows[] = {
      {"0", 0},
      {"1", 1},
      {"  42", 42},
      {"\t-7", -7},
      {"+9", 9},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"1.9", 1},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", std::numeric_limits<int64_t>::max()},
      {"99999999999999999999999", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-99999999999999999999999", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(hvx::messages::leadingIntegerOfString(row.text), row.expected) << '"' << row.text << '"';
  }
}

TEST(NumberFromValueTest, AcceptsNumbersOnly) {
  EXPECT_EQ(hvx::messages::numberFromValue(Value(5051)), 5051);
  EXPECT_EQ(hvx::messages::numberFromValue(Value(true)), 1);
  // The fraction is cut toward zero: -2.9 gives -2, where rounding down would give -3.
  EXPECT_EQ(hvx::messages::numberFromValue(Value(-2.9)), -2);
  EXPECT_EQ(hvx::messages::numberFromValue(Value(uint64_t{1} << 63)), std::nullopt) << "above the signed range";
  EXPECT_EQ(hvx::messages::numberFromValue(Value(std::numeric_limits<double>::quiet_NaN())), std::nullopt);
  // The largest int64 is about 9.22e18, so this double is refused, not clamped as the text form
  // is.
  EXPECT_EQ(hvx::messages::numberFromValue(Value(9.3e18)), std::nullopt);
  EXPECT_EQ(hvx::messages::numberFromValue(Value("5")), std::nullopt);
  EXPECT_EQ(hvx::messages::numberFromValue(Value()), std::nullopt);
}

TEST(ResponseReaderTest, WrongKindsAreAbsentWithAWarningAndMissingKeysSilent) {
  auto sink = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped(sink);
  const ValueDictionary response = {{"text", Value(3)}, {"null", Value()}};
  ResponseReader reader(response, "ProbeMessage");
  // This has to come before the wrong-kind lookups, because the sink keeps their warnings and
  // would no longer be empty.
  EXPECT_EQ(reader.string("missing"), std::nullopt);
  EXPECT_TRUE(sink->records().empty());
  EXPECT_EQ(reader.string("text"), std::nullopt);
  EXPECT_TRUE(sink->containsText("Ignoring integer under \"text\" of ProbeMessage response: expected string"));
  EXPECT_EQ(reader.dictionary("null"), std::nullopt);
  EXPECT_TRUE(sink->containsText("Ignoring null under \"null\""));
  // The entry that string() refused is still readable as a number: the getter decides which kind
  // is expected.
  EXPECT_EQ(reader.integerValue("text"), 3);
}

}  // namespace
