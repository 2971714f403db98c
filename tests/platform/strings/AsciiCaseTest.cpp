/*
 * Tests ASCII-only case folding together with the comparison, prefix, search and container helpers
 * for it. A table of string pairs runs each pair through the comparison in both directions and
 * through the equality check, so the three answers have to agree.
 */
#include "platform/strings/AsciiCase.h"

#include <gtest/gtest.h>

#include <ostream>

#include <map>
#include <string>
#include <unordered_map>

namespace hvx {
namespace {

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(asciiLowercase("HeLLo-World_123 @ÄÖ"), "hello-world_123 @ÄÖ");
  EXPECT_EQ(asciiUppercase("hello-world é"), "HELLO-WORLD é");
  // The bytes around the letter range ('@' before 'A', '[' after 'Z', '`' before 'a', '{' after 'z').
  EXPECT_EQ(asciiLowercase("@[`{"), "@[`{");
  EXPECT_EQ(asciiUppercase("@[`{"), "@[`{");
  // UTF-8 bytes of non-ASCII letters are never folded, so "Ä" and "ä" differ.
  EXPECT_FALSE(asciiEqualIgnoringCase("\xC3\x84", "\xC3\xA4"));
}

// The operands are std::string and not C strings, so the case with an embedded NUL keeps the bytes
// after it.
struct CompareCase {
  const char* name;
  std::string a;
  std::string b;
  int sign;  // of asciiCompareIgnoringCase(a, b)
  friend void PrintTo(const CompareCase& c, std::ostream* os) { *os << c.name; }
};

class AsciiCompare : public ::testing::TestWithParam<CompareCase> {};

TEST_P(AsciiCompare, OrdersFoldedBytes) {
  const CompareCase& c = GetParam();
  const int r = asciiCompareIgnoringCase(c.a, c.b);
  // Only the sign of the result is specified, so it is reduced to -1, 0 or 1: for r = 7 this gives
  // 1 - 0 = 1.
  EXPECT_EQ((r > 0) - (r < 0), c.sign);
  EXPECT_EQ(asciiEqualIgnoringCase(c.a, c.b), c.sign == 0);
  const int reverse = asciiCompareIgnoringCase(c.b, c.a);
  // Swapping the operands must flip the sign; an ordered container relies on that.
  EXPECT_EQ((reverse > 0) - (reverse < 0), -c.sign);
}

// "abc" and "ABCD" match over three folded bytes, so the shorter sorts first. 0xC3 is 195 and
// sorts after 'z' (122); as a signed char it would be -61 and sort before it. The case names
// become test names, hence underscores instead of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, AsciiCompare,
    ::testing::Values(CompareCase{"equal_ignoring_case", "com.Vexlo.TORVIK", "com.vexlo.torvik", 0},
                      CompareCase{"both_empty", "", "", 0},
                      CompareCase{"prefix_sorts_first", "abc", "ABCD", -1},
                      CompareCase{"differs_in_letter", "abd", "ABC", 1},
                      // '_' (0x5F) lies between 'Z' and 'a'; letters fold to lower case, so it sorts
                      // before every letter whatever case the letter is written in.
                      CompareCase{"underscore_before_letters", "a_", "AZ", -1},
                      CompareCase{"high_bytes_are_unsigned", "\xC3", "z", 1},
                      CompareCase{"embedded_nul", std::string("a\0b", 3), std::string("A\0c", 3), -1}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(AsciiCase, PrefixAndContains) {
  EXPECT_TRUE(asciiHasPrefixIgnoringCase("MailTo:x@y", "mailto:"));
  EXPECT_TRUE(asciiHasPrefixIgnoringCase("x", ""));
  EXPECT_FALSE(asciiHasPrefixIgnoringCase("mail", "mailto:"));
  EXPECT_TRUE(asciiContainsIgnoringCase("token:AB/mailto:__LOCALURI__@x", "__localURI__"));
  EXPECT_TRUE(asciiContainsIgnoringCase("abc", ""));
  EXPECT_FALSE(asciiContainsIgnoringCase("ab", "abc"));
  // The match must be contiguous; letters in the right order with others between them do not
  // count.
  EXPECT_FALSE(asciiContainsIgnoringCase("a-b-c", "abc"));
}

TEST(AsciiCase, ContainersFindKeysInAnyLetterCase) {
  std::unordered_map<std::string, int, AsciiCaseInsensitiveHash, AsciiCaseInsensitiveEqual> hashed;
  hashed.emplace("com.vexlo.Torvik", 1);
  EXPECT_EQ(hashed.count("COM.VEXLO.TORVIK"), 1u);
  // The key differs only in letter case, so it counts as a duplicate and the first entry stays.
  EXPECT_FALSE(hashed.emplace("com.vexlo.torvik", 2).second);
  // Looking up by string_view needs both the hash and the equality to be transparent.
  EXPECT_EQ(hashed.find(std::string_view("com.vexlo.qvt")), hashed.end());

  std::map<std::string, int, AsciiCaseInsensitiveLess> ordered{{"b", 2}, {"A", 1}, {"c", 3}};
  // The key keeps the case it was inserted with; folding affects only the comparison.
  EXPECT_EQ(ordered.begin()->first, "A");
  EXPECT_EQ(ordered.count("a"), 1u);
  EXPECT_EQ(ordered.find(std::string_view("B"))->second, 2);
}

}  // namespace
}  // namespace hvx
