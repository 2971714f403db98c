/*
 * Pins the exact text that log descriptions give to strings, bytes, secrets, lists and nested
 * values, so that a long string shows a length and a short prefix and not its content. The tests
 * go from single values to containers, whose string elements follow the same truncation. The last
 * two tests cover size limits: a list capped by a count, and a nested value whose containers draw
 * on one shared budget of entries.
 */
#include "platform/log/TruncatedLoggingString.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/log/LogFormatter.h"
#include "platform/log/LoggingStringForArray.h"
#include "platform/log/SensitiveString.h"
#include "platform/log/TruncatedValueDescription.h"

namespace {

struct TruncationCase {
  const char* name;
  std::string input;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
// struct's raw bytes.
void PrintTo(const TruncationCase& c, std::ostream* os) { *os << c.name; }

class Truncation : public ::testing::TestWithParam<TruncationCase> {};

TEST_P(Truncation, ShowsLengthAndAtMostFourCharacters) {
  EXPECT_EQ(QLTruncatedLoggingStringForString(GetParam().input), GetParam().expected);
}

// The prefix starts at 16 characters: 15 letters give a bare length, 16 give the first four as
// well. Characters are counted, not bytes: four two-byte letters plus 12 x make 20 bytes but 16
// characters, and the prefix keeps those four letters whole. A byte that is not valid UTF-8 counts
// as one character.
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
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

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
  // The formats include a width and conversions meant for other types, because a caller's choice
  // of format must not bring out the full value.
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

namespace {

hvx::Value stringsValue(size_t count, const std::string& each) {
  hvx::Value::Array items(count, hvx::Value(each));
  return hvx::Value(std::move(items));
}

// A list from a peer shows its first elements only, whatever its length.
TEST(LoggingStringForArray, ABoundedListSumsUpWhatItLeavesOut) {
  const std::vector<std::string> names = {"a", "b", "c"};
  EXPECT_EQ(hvx::boundedLoggingStringForArray(names, 3), "(<1 chars>, <1 chars>, <1 chars>)");
  EXPECT_EQ(hvx::boundedLoggingStringForArray(names, 2), "(<1 chars>, <1 chars>, <1 more>)");
  EXPECT_EQ(hvx::boundedLoggingStringForArray(names, 0), "(<3 more>)");
  EXPECT_EQ(hvx::boundedLoggingStringForArray(std::set<int>{1, 2, 3, 4}, 2), "(1, 2, <2 more>)");
  // No limit is passed here, so both lists are cut at the same default. The texts then differ in
  // the digits of the leftover count alone; with a default of 16, that would be 9984 against 1,
  // three characters more.
  EXPECT_EQ(hvx::boundedLoggingStringForArray(std::vector<std::string>(10000, "x")).size(),
            hvx::boundedLoggingStringForArray(std::vector<std::string>(17, "x")).size() + 3);
}

// A whole value a peer sent: every string and key truncated, and at most 64 entries over all
// its containers, so its line stays short however large the value.
TEST(PeerValueLoggingDescription, ShowsTheFirstEntriesTruncatedAndCountsTheRest) {
  const std::string secret = "someone.with.a.long.name@example.com";
  hvx::ValueDictionary small;
  small.set(secret, hvx::Value(secret));
  small.set("n", hvx::Value(7));
  EXPECT_EQ(hvx::peerValueLoggingDescription(hvx::Value(small)),
            "{\"<36 chars: some...>\": <36 chars: some...>, \"<1 chars>\": 7}");

  hvx::ValueDictionary huge;
  // services goes in first because entries are shown in insertion order. It takes one of the 64
  // entries and its strings the other 63, which leaves 200000 - 63 = 199937 to be summed up and no
  // room for later, the <1 more> at the end.
  huge.set("services", stringsValue(200000, std::string(40, 's')));
  huge.set("later", hvx::Value("never shown"));
  const std::string text = hvx::peerValueLoggingDescription(hvx::Value(huge));
  EXPECT_NE(text.find(", <199937 more>]"), std::string::npos) << text.substr(text.size() - 80);
  EXPECT_NE(text.find("<1 more>}"), std::string::npos);
  EXPECT_EQ(text.find("never"), std::string::npos);
  EXPECT_LT(text.size(), 4096u);

  // Nesting spends the same budget: a deep value is no way around it.
  hvx::Value nested = stringsValue(64, "x");
  for (int depth = 0; depth < 20; ++depth) {
    hvx::Value::Array level(63, hvx::Value("x"));
    // The nested value goes in front so that it is reached before its 63 siblings use up the
    // budget. A separate budget per container would let through 20 * 63 + 64 = 1324 strings of 9
    // characters, far over 4096.
    level.insert(level.begin(), std::move(nested));
    nested = hvx::Value(std::move(level));
  }
  EXPECT_LT(hvx::peerValueLoggingDescription(nested).size(), 4096u);
}

}  // namespace
