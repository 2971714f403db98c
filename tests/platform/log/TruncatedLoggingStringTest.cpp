#include "platform/log/TruncatedLoggingString.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/log/LogFormatter.h"
#include "platform/log/LoggingStringForArray.h"
#include "platform/log/SensitiveString.h"

namespace {

struct TruncationCase {
  const char* name;
  std::string input;
  std::string expected;
};

void PrintTo(const TruncationCase& c, std::ostream* os) { *os << c.name; }

class Truncation : public ::testing::TestWithParam<TruncationCase> {};

TEST_P(Truncation, ShowsLengthAndAtMostFourCharacters) {
  EXPECT_EQ(QLTruncatedLoggingStringForString(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Truncation,
    ::testing::Values(TruncationCase{"empty", "", "<empty>"},
                      TruncationCase{"short_password", "hunter2", "<7 chars>"},
                      TruncationCase{"phone_number", "+15551234567", "<12 chars>"},
                      TruncationCase{"just_below_prefix", "abcdefghijklmno", "<15 chars>"},
                      TruncationCase{"prefix_from_16", "abcdefghijklmnop", "<16 chars: abcd...>"},
                      TruncationCase{"token", std::string(44, 'Q'), "<44 chars: QQQQ...>"},
                      TruncationCase{"utf8_counted_by_character", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" + std::string(12, 'x'),
                                     "<16 chars: \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9...>"},
                      TruncationCase{"invalid_bytes_count_one_each", std::string(16, '\xFF'),
                                     "<16 chars: \xFF\xFF\xFF\xFF...>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TruncatedBytes, ShowLengthAndTwoBytesFromSixteen) {
  EXPECT_EQ(hvx::truncatedLoggingStringForBytes({}), "<0 bytes>");
  std::vector<uint8_t> shortKey(15, 1);
  EXPECT_EQ(hvx::truncatedLoggingStringForBytes(shortKey), "<15 bytes>");
  std::vector<uint8_t> token{0x0a, 0x1b};
  token.resize(32, 0xff);
  EXPECT_EQ(hvx::truncatedLoggingStringForBytes(token), "<32 bytes: 0a1b...>");
}

TEST(SensitiveString, KeepsTheSecretButDescribesItTruncated) {
  const std::string secret = "0123456789abcdefSECRET";
  hvx::SensitiveString s(secret);
  EXPECT_EQ(s.value(), secret);
  EXPECT_EQ(s.description(), "<22 chars: 0123...>");
  for (const char* format : {"%@", "%s", "%20@", "%d"}) {
    EXPECT_EQ(hvx::formatLog(format, s).find("SECRET"), std::string::npos) << format;
  }
  EXPECT_EQ(hvx::formatLog("%@", std::optional<hvx::SensitiveString>(s)), "<22 chars: 0123...>");
}

TEST(LoggingStringForArray, TruncatesEachStringElement) {
  EXPECT_EQ(QLLoggingStringForArray(std::vector<std::string>{}), "()");
  EXPECT_EQ(QLLoggingStringForArray(std::vector<std::string>{"mailto:alice.smith@example.com", "tel:+15551234567"}),
            "(<30 chars: mail...>, <16 chars: tel:...>)");
  EXPECT_EQ(QLLoggingStringForArray(std::set<int>{2, 1}), "(1, 2)");
  EXPECT_EQ(QLLoggingStringForArray(std::vector<hvx::SensitiveString>{hvx::SensitiveString("pw")}), "(<2 chars>)");
  EXPECT_EQ(QLLoggingStringForArray(std::vector<std::optional<std::string>>{std::nullopt}), "((null))");
}

}  // namespace
