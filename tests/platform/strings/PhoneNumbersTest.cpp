/*
 * Checks which strings count as phone numbers and how formatted strings are reduced to a canonical
 * form. Accepted rows go through recognition, then canonicalisation, and the result goes through
 * both again to show that it is stable. A separate test bounds the length of the text. The last
 * table runs one string through different mode values to show what each bit removes.
 */
#include "platform/strings/PhoneNumbers.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>

namespace {

struct PhoneCase {
  const char* name;
  std::string text;
  bool isPhoneNumber;
  // Keeps a leading '+' and adds no country code, so "555.010.9999" becomes "5550109999".
  const char* canonical;  // mode 3; checked only for phone numbers
  friend void PrintTo(const PhoneCase& c, std::ostream* os) { *os << c.name; }
};

class PhoneNumber : public ::testing::TestWithParam<PhoneCase> {};

TEST_P(PhoneNumber, IsRecognisedAndCanonicalised) {
  const PhoneCase& c = GetParam();
  EXPECT_EQ(QLStringIsPhoneNumber(c.text), c.isPhoneNumber) << c.text;
  // Refused rows hold a null canonical, which must not reach the string comparison below.
  if (!c.isPhoneNumber) return;
  const std::string canonical = QLCanonicalizeFormattedString(c.text, kQLFormattedStringPhoneNumber);
  EXPECT_EQ(canonical, c.canonical);
  // The canonical form is itself a phone number and canonical.
  EXPECT_TRUE(QLStringIsPhoneNumber(canonical));
  EXPECT_EQ(QLCanonicalizeFormattedString(canonical, kQLFormattedStringPhoneNumber), canonical);
}

// The digit count must lie between 3 and 20: "611" passes and "12" fails, 20 digits pass and 21
// fail. A plus may stand only once, at the front and directly before what follows. In the NUL row
// the literal is split because "\0" followed by "01" would be read as the single octal escape
// \001.
INSTANTIATE_TEST_SUITE_P(
    Cases, PhoneNumber,
    ::testing::Values(
        PhoneCase{"e164", "+15550109999", true, "+15550109999"},
        PhoneCase{"formatted_with_country", "+1 (555) 010-9999", true, "+15550109999"},
        PhoneCase{"dots", "555.010.9999", true, "5550109999"},
        PhoneCase{"surrounding_white_space", " \t+44 20 7946 0000\n", true, "+442079460000"},
        PhoneCase{"leading_parenthesis", "(555) 010 9999", true, "5550109999"},
        PhoneCase{"short_code", "611", true, "611"},
        PhoneCase{"twenty_digits", "12345678901234567890", true, "12345678901234567890"},
        PhoneCase{"empty", "", false, nullptr},
        PhoneCase{"only_white_space", "   ", false, nullptr},
        PhoneCase{"only_plus", "+", false, nullptr},
        PhoneCase{"two_digits", "12", false, nullptr},
        PhoneCase{"twenty_one_digits", "123456789012345678901", false, nullptr},
        PhoneCase{"email", "someone@example.com", false, nullptr},
        PhoneCase{"letters", "1-800-FLOWERS", false, nullptr},
        PhoneCase{"tel_uri", "tel:+15550109999", false, nullptr},
        PhoneCase{"inner_plus", "1+5550109999", false, nullptr},
        PhoneCase{"double_plus", "++15550109999", false, nullptr},
        PhoneCase{"space_after_plus", "+ 15550109999", false, nullptr},
        PhoneCase{"trailing_separator", "555-0109-", false, nullptr},
        PhoneCase{"leading_separator", "-5550109", false, nullptr},
        PhoneCase{"unbalanced_open", "(555 0109", false, nullptr},
        PhoneCase{"unbalanced_close", "555) 0109", false, nullptr},
        PhoneCase{"nested_parentheses", "((555)) 0109", false, nullptr},
        PhoneCase{"empty_parentheses", "555 () 0109", false, nullptr},
        PhoneCase{"inner_tab", "555\t0109", false, nullptr},
        PhoneCase{"slash", "555/0109", false, nullptr},
        PhoneCase{"full_width_digits", "\xEF\xBC\x95\xEF\xBC\x95\xEF\xBC\x95", false, nullptr},
        PhoneCase{"embedded_nul", std::string("555\0" "0109", 8), false, nullptr}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The limit applies to the trimmed text as a whole, separators included, and not just to its
// digits.
TEST(PhoneNumber, LengthIsBounded) {
  const std::string longest = "1" + std::string(61, '-') + "23";  // 64 characters
  EXPECT_TRUE(QLStringIsPhoneNumber(longest));
  EXPECT_TRUE(QLStringIsPhoneNumber("  " + longest + "  "));  // white space does not count
  // One '-' more makes 65 characters. The three digits are still enough for a number, so the
  // length alone causes the refusal.
  EXPECT_FALSE(QLStringIsPhoneNumber("1" + std::string(62, '-') + "23"));
  EXPECT_FALSE(QLStringIsPhoneNumber(std::string(1 << 20, '5')));
  // Spaces between digits do count towards the length, unlike those at the ends.
  EXPECT_FALSE(QLStringIsPhoneNumber("1" + std::string(1 << 20, ' ') + "23"));
}

struct ModeCase {
  const char* name;
  // A bit set and not an enumeration: bit 1 removes white space, bit 2 punctuation, and 3 does
  // both.
  int64_t mode;
  const char* expected;
  friend void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }
};

class CanonicalizeMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(CanonicalizeMode, RemovesWhatTheBitsName) {
  EXPECT_EQ(QLCanonicalizeFormattedString(" +1 (555)\t010-99.99/x ", GetParam().mode), GetParam().expected);
}

// Punctuation here covers the parentheses, '-', '.' and '/', but not '+'. The letter x survives
// every mode, so canonicalising alone does not turn text into a phone number. In -1 all bits are
// set, which acts like 3 because the other bits have no effect.
INSTANTIATE_TEST_SUITE_P(Cases, CanonicalizeMode,
                         ::testing::Values(ModeCase{"none", 0, " +1 (555)\t010-99.99/x "},
                                           ModeCase{"white_space", 1, "+1(555)010-99.99/x"},
                                           ModeCase{"punctuation", 2, " +1 555\t0109999x "},
                                           ModeCase{"phone_number", 3, "+15550109999x"},
                                           ModeCase{"unknown_bits_ignored", 3 | 0x40, "+15550109999x"},
                                           ModeCase{"negative_mode", -1, "+15550109999x"}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
