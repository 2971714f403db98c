/*
 * Compares SHA-1, SHA-256, their HMACs and HKDF-SHA256 with fixed known outputs, and tries the hex
 * and random helpers on their edge cases. The digest and HMAC tests walk tables: each result is
 * first checked for success, then turned into lowercase text by hexString() and compared. A
 * mistake in hexString() would therefore also fail the vector tests, so look at the Hex test first
 * when many fail together.
 */
#include "platform/crypto/Digest.h"

#include <gtest/gtest.h>

#include "platform/crypto/Hex.h"
#include "platform/crypto/Hkdf.h"
#include "platform/crypto/SecureRandom.h"
#include "tests/platform/crypto/TestBytes.h"

namespace hvx::crypto {
namespace {

using vectors::bytesOf;
using vectors::fromHex;

struct DigestCase {
  const char* message;
  const char* sha1;
  const char* sha256;
};

// FIPS 180 examples.
const DigestCase kDigestCases[] = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
};

// The third message is 56 bytes long. Padding adds at least 9 more, a marker byte and an 8-byte
// length, which no longer fit one 64-byte block, so this case makes both hashes process a second
// block.
TEST(Digest, KnownAnswers) {
  for (const DigestCase& c : kDigestCases) {
    auto s1 = sha1(bytesOf(c.message));
    auto s256 = sha256(bytesOf(c.message));
    ASSERT_TRUE(s1 && s256) << c.message;
    EXPECT_EQ(hexString(*s1), c.sha1) << c.message;
    EXPECT_EQ(hexString(*s256), c.sha256) << c.message;
  }
}

struct HmacCase {
  const char* name;
  std::vector<uint8_t> key;
  std::vector<uint8_t> data;
  const char* sha1;
  const char* sha256;
};

// RFC 2202 and RFC 4231 cases 1 and 2, plus the empty key that OpenSSL must not mistake for
// "no key given".
TEST(Digest, HmacKnownAnswers) {
  const HmacCase cases[] = {
      {"rfc_case_1", std::vector<uint8_t>(20, 0x0b), bytesOf("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"rfc_case_2", bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"empty_key_and_data", {}, {}, "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d",
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const HmacCase& c : cases) {
    auto t1 = hmacSHA1(c.key, c.data);
    auto t256 = hmacSHA256(c.key, c.data);
    ASSERT_TRUE(t1 && t256) << c.name;
    EXPECT_EQ(hexString(*t1), c.sha1) << c.name;
    EXPECT_EQ(hexString(*t256), c.sha256) << c.name;
  }
}

TEST(Hkdf, Rfc5869Vectors) {
  // The 42 bytes asked for exceed one 32-byte HMAC output, so the expansion has to chain a second
  // block and keep only its first 10 bytes.
  auto withSaltAndInfo = hkdfSHA256(std::vector<uint8_t>(22, 0x0b), fromHex("000102030405060708090a0b0c"),
                                    fromHex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(withSaltAndInfo);
  EXPECT_EQ(hexString(*withSaltAndInfo),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Test case 3: no salt and no info.
  auto bare = hkdfSHA256(std::vector<uint8_t>(22, 0x0b), {}, {}, 42);
  ASSERT_TRUE(bare);
  EXPECT_EQ(hexString(*bare), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Hkdf, RefusesLengthsItCannotGive) {
  // Both ends of the range are tried: 0 and one past the maximum fail, the maximum itself works.
  // HKDF numbers its blocks with a single byte, which is why a maximum exists. Empty key material
  // is refused with the same error even though 32 is a valid output length.
  const std::vector<uint8_t> ikm(32, 1);
  EXPECT_EQ(hkdfSHA256(ikm, {}, {}, 0).error(), CryptoError::invalidLength);
  EXPECT_EQ(hkdfSHA256(ikm, {}, {}, kHKDFSHA256MaxLength + 1).error(), CryptoError::invalidLength);
  EXPECT_EQ(hkdfSHA256({}, {}, {}, 32).error(), CryptoError::invalidLength);
  auto longest = hkdfSHA256(ikm, {}, {}, kHKDFSHA256MaxLength);
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->size(), kHKDFSHA256MaxLength);
}

TEST(Hex, BothLetterCases) {
  // The 0x00 byte shows that leading zeros keep both their digits.
  const std::vector<uint8_t> bytes = {0x00, 0x9f, 0xab, 0xff};
  EXPECT_EQ(hexString(bytes), "009fabff");
  EXPECT_EQ(hexString(bytes, HexCase::upper), "009FABFF");
  EXPECT_EQ(hexString({}), "");
}

TEST(SecureRandom, GivesTheLengthAskedAndFreshBytes) {
  auto a = secureRandomBytes(32);
  auto b = secureRandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two honest 32-byte draws match with chance 2^-256, so equality here means the generator
  // repeats itself.
  EXPECT_NE(*a, *b);
  auto none = secureRandomBytes(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace hvx::crypto
