/*
 * Checks the hex, Base64 and SHA-1 helpers against fixed vectors and by round trips. The decoders
 * are strict: malformed text gives no value instead of a partial result. Tables of refused input
 * stand beside the accepted vectors, and the round trips send every byte value through both
 * encodings. The digest test feeds the same message as text and as bytes and expects one
 * upper-case hex string from both.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>

#include <string>
#include <vector>

#include "platform/strings/Base64Data.h"
#include "platform/strings/HexData.h"
#include "platform/strings/SHA1HexString.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies by length and not up to a NUL. A negative char converts modulo 256, so it keeps its bit
// pattern as a uint8_t.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct HexCase {
  const char* name;
  std::string text;
  // nullopt means the text is refused. An empty vector is a valid result, the one for empty text.
  std::optional<Bytes> bytes;
  friend void PrintTo(const HexCase& c, std::ostream* os) { *os << c.name; }
};

class HexDecoding : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexDecoding, AcceptsOnlyPairsOfHexDigits) { EXPECT_EQ(PXDataFromHexString(GetParam().text), GetParam().bytes); }

// Several refused characters are the direct ASCII neighbours of the accepted ranges: '/' and ':'
// surround '0' to '9', '@' and 'G' surround 'A' to 'F'. The NUL row needs its explicit length of
// 2, because a plain C string would end after "0" and test the odd length instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, HexDecoding,
    ::testing::Values(HexCase{"empty", "", Bytes{}},
                      HexCase{"lower", "00ff7f", Bytes{0x00, 0xFF, 0x7F}},
                      HexCase{"upper", "00FF7F", Bytes{0x00, 0xFF, 0x7F}},
                      HexCase{"mixed", "aBcD", Bytes{0xAB, 0xCD}},
                      HexCase{"odd_length", "abc", std::nullopt},
                      HexCase{"single_digit", "a", std::nullopt},
                      HexCase{"letter_after_f", "0g", std::nullopt},
                      HexCase{"digits_neighbours", "/:", std::nullopt},
                      HexCase{"letter_neighbours", "@G", std::nullopt},
                      HexCase{"0x_prefix", "0x00", std::nullopt},
                      HexCase{"white_space", " 00", std::nullopt},
                      HexCase{"separators", "00:ff", std::nullopt},
                      HexCase{"embedded_nul", std::string("0\0", 2), std::nullopt}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(HexEncoding, UpperCaseAndRoundTrip) {
  EXPECT_EQ(hvx::hexStringFromData(Bytes{}), "");
  EXPECT_EQ(hvx::hexStringFromData(Bytes{0x00, 0x0F, 0xA0, 0xFF}), "000FA0FF");
  // One buffer with all 256 byte values, so each hex digit occurs in both the high and the low
  // place of a pair.
  Bytes all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(PXDataFromHexString(hvx::hexStringFromData(all)), all);
  EXPECT_EQ(hvx::_PXDataFromHexString("0A"), Bytes{0x0A});
}

// RFC 4648 section 10.
struct Base64Vector {
  const char* data;
  const char* text;
  friend void PrintTo(const Base64Vector& c, std::ostream* os) { *os << '"' << c.data << '"'; }
};

class Base64Vectors : public ::testing::TestWithParam<Base64Vector> {};

TEST_P(Base64Vectors, EncodeAndDecode) {
  const Bytes data = bytesOf(GetParam().data);
  EXPECT_EQ(PXStringFromBaseData(data), GetParam().text);
  EXPECT_EQ(hvx::_PXDataFromBase64String(GetParam().text), data);
}

// Lengths 0 to 6 meet each ending at least twice: one byte left over from the groups of three
// gives two pads, two bytes give one, and none gives no padding.
INSTANTIATE_TEST_SUITE_P(Rfc4648, Base64Vectors,
                         ::testing::Values(Base64Vector{"", ""}, Base64Vector{"f", "Zg=="}, Base64Vector{"fo", "Zm8="},
                                           Base64Vector{"foo", "Zm9v"}, Base64Vector{"foob", "Zm9vYg=="},
                                           Base64Vector{"fooba", "Zm9vYmE="}, Base64Vector{"foobar", "Zm9vYmFy"}));

TEST(Base64, EveryByteValueAndLengthRoundTrips) {
  Bytes data;
  // The check comes before the push, so lengths 0 to 259 are tested. The bytes count down from 255
  // to 0 and then wrap: at i = 256 the value -1 becomes 255 again.
  for (int i = 0; i < 260; ++i) {
    EXPECT_EQ(hvx::_PXDataFromBase64String(PXStringFromBaseData(data)), data) << "length " << data.size();
    data.push_back(static_cast<uint8_t>(255 - i));
  }
  // The bits 11111011 11111111 split into 62, 63 and, filled up with two zero bits, 60. That gives
  // '+', '/' and '8', so both symbols of the standard alphabet are covered.
  EXPECT_EQ(PXStringFromBaseData(Bytes{0xFB, 0xFF}), "+/8=");
  EXPECT_EQ(hvx::_PXStringFromBaseData(Bytes{'f'}), "Zg==");
}

struct GarbageCase {
  const char* name;
  std::string text;
  friend void PrintTo(const GarbageCase& c, std::ostream* os) { *os << c.name; }
};

class Base64Garbage : public ::testing::TestWithParam<GarbageCase> {};

TEST_P(Base64Garbage, IsRefused) { EXPECT_FALSE(hvx::_PXDataFromBase64String(GetParam().text)) << GetParam().text; }

// The leftover bits before padding must be zero, which leaves one spelling per byte sequence.
// "Zg==" ends in 'g' = 100000 and is valid, while 'h' = 100001 in "Zh==" has a bit set that
// belongs to no byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64Garbage,
    ::testing::Values(GarbageCase{"unpadded", "Zg"}, GarbageCase{"short_padding", "Zg="},
                      GarbageCase{"three_pads", "Z==="}, GarbageCase{"only_padding", "===="},
                      GarbageCase{"pad_in_third_place_only", "Zm=v"}, GarbageCase{"pad_first", "=Zm9"},
                      GarbageCase{"padding_mid_text", "Zg==Zm9v"}, GarbageCase{"leftover_bits_one_pad", "Zm9="},
                      GarbageCase{"leftover_bits_two_pads", "Zh=="}, GarbageCase{"line_break", "Zm9v\nZm9v"},
                      GarbageCase{"inner_space", "Zm 9v"}, GarbageCase{"url_safe_alphabet", "-_-_"},
                      GarbageCase{"non_ascii", "Zm9\xC3"}, GarbageCase{"embedded_nul", std::string("Zm9\0", 4)}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// FIPS 180-2 appendix A and the empty message. A message is `unit` repeated `repeat` times, built
// in the case itself: a megabyte held by the table would be built and copied at every start of
// the program, for each of its cases.
struct ShaVector {
  const char* name;
  const char* unit;
  std::size_t repeat;
  const char* digest;
  std::string message() const {
    std::string text;
    for (std::size_t i = 0; i < repeat; ++i) text += unit;
    return text;
  }
  friend void PrintTo(const ShaVector& c, std::ostream* os) { *os << c.name; }
};

class SHA1Vectors : public ::testing::TestWithParam<ShaVector> {};

TEST_P(SHA1Vectors, UpperCaseHexDigest) {
  const std::string message = GetParam().message();
  EXPECT_EQ(SHA1HexString(message), GetParam().digest);
  EXPECT_EQ(SHA1HexString(bytesOf(message)), GetParam().digest);
}

// The two_blocks message has 56 bytes. With the 0x80 byte and the 8-byte length that SHA-1 appends
// it needs 65, one more than a 64-byte block holds, so the padding spills into a second block.
INSTANTIATE_TEST_SUITE_P(
    Fips, SHA1Vectors,
    ::testing::Values(ShaVector{"empty", "", 1, "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
                      ShaVector{"abc", "abc", 1, "A9993E364706816ABA3E25717850C26C9CD0D89D"},
                      ShaVector{"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
                                "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
                      ShaVector{"million_a", "a", 1000000, "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
