/*
 * Checks the conversion between a GUID's text and its 16 bytes in both directions. Parsing is
 * lenient about letter case and dashes but strict about digits and length, while writing has a
 * single form. A freshly drawn GUID then goes through both directions to tie them together.
 */
#include "platform/guid/GUIDBytes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/guid/StringGUID.h"

namespace {

const hvx::Data kGUIDBytesSample = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d, 0xef,
                                    0x80, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd};

// A text and whether it parses. No bytes are listed, because the rows that parse all spell the
// same sample.
struct GUIDBytesCase {
  const char* text;
  bool parses;
};

class GUIDBytesFromTextCases : public ::testing::TestWithParam<GUIDBytesCase> {};

}  // namespace

TEST_P(GUIDBytesFromTextCases, ReadsSixteenBytesOfHexOnly) {
  const std::optional<hvx::Data> bytes = GUIDBytesFromText(GetParam().text);
  // Must hold before the bytes are read. The text is added to the message so that a failing row
  // can be recognized.
  ASSERT_EQ(bytes.has_value(), GetParam().parses) << GetParam().text;
  if (bytes) EXPECT_EQ(*bytes, kGUIDBytesSample);
}

// Dashes are skipped wherever they stand, so what counts is 32 hex digits. Dropping one digit
// leaves 31, which cannot form whole bytes; dropping two leaves 15 whole bytes, which is still
// refused.
INSTANTIATE_TEST_SUITE_P(
    GUIDBytes, GUIDBytesFromTextCases,
    ::testing::Values(GUIDBytesCase{"12345678-9ABC-4DEF-8001-23456789ABCD", true},
                      GUIDBytesCase{"12345678-9abc-4def-8001-23456789abcd", true},  // lower case
                      GUIDBytesCase{"123456789ABC4DEF800123456789ABCD", true},      // no dashes
                      GUIDBytesCase{"-1234-5678-9ABC4DEF800123456789ABCD-", true},  // dashes anywhere
                      GUIDBytesCase{"12345678-9ABC-4DEF-8001-23456789ABC", false},  // an odd digit
                      GUIDBytesCase{"12345678-9ABC-4DEF-8001-23456789AB", false},   // 15 bytes
                      GUIDBytesCase{"12345678-9ABC-4DEF-8001-23456789ABCDEF", false},  // 17 bytes
                      GUIDBytesCase{"12345678-9ABC-4DEF-8001-23456789ABCG", false},    // not hex
                      GUIDBytesCase{"12345678 9ABC 4DEF 8001 23456789ABCD", false},    // spaces
                      GUIDBytesCase{"", false}));

TEST(GUIDBytesText, WritesUpperCaseWithDashesAndReadsBack) {
  EXPECT_EQ(GUIDTextFromBytes(kGUIDBytesSample), "12345678-9ABC-4DEF-8001-23456789ABCD");
  const std::string fresh = StringGUID();
  const std::optional<hvx::Data> bytes = GUIDBytesFromText(fresh);
  ASSERT_TRUE(bytes.has_value()) << fresh;
  // An exact match is possible because a drawn GUID already has the upper-case, dashed form that
  // the writer produces.
  EXPECT_EQ(GUIDTextFromBytes(*bytes), fresh);
}
