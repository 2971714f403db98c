/*
 * Checks the AES functions in CBC, CTR and GCM mode against published vectors, then their
 * behaviour at the edges. The vectors are hex strings that fromHex turns into bytes; CBC and CTR
 * run in both directions over shared plaintext. The rest covers padding, the error given for each
 * kind of wrong length, and GCM's refusal of altered data.
 */
#include <gtest/gtest.h>

#include "platform/crypto/AesCipher.h"
#include "platform/crypto/AesGcm.h"
#include "platform/crypto/Hex.h"
#include "tests/platform/crypto/TestBytes.h"

namespace hvx::crypto {
namespace {

using vectors::bytesOf;
using vectors::fromHex;

// NIST SP 800-38A, appendix F: the same four plaintext blocks under each key size.
const char* kPlaintext =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51 "
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
const char* kKey128 = "2b7e151628aed2a6abf7158809cf4f3c";
const char* kKey192 = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
const char* kKey256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char* kCBCIV = "000102030405060708090a0b0c0d0e0f";
// The first counter block ends in feff, so the step to the second block gives ff00: these vectors
// also test the carry from one counter byte to the next.
const char* kCTRCounter = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

// One row per key size. The plaintext and the IV or counter are shared, so a row holds just what
// differs; the spaces in the hex mark the blocks.
struct ModeVector {
  const char* name;
  const char* key;
  const char* ciphertext;
};

const ModeVector kCBCVectors[] = {
    {"F.2.1 CBC-AES128", kKey128,
     "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2 "
     "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7"},
    {"F.2.3 CBC-AES192", kKey192,
     "4f021db243bc633d7178183a9fa071e8 b4d9ada9ad7dedf4e5e738763f69145a "
     "571b242012fb7ae07fa9baac3df102e0 08b0e27988598881d920a9e64f5615cd"},
    {"F.2.5 CBC-AES256", kKey256,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d "
     "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

const ModeVector kCTRVectors[] = {
    {"F.5.1 CTR-AES128", kKey128,
     "874d6191b620e3261bef6864990db6ce 9806f66b7970fdff8617187bb9fffdff "
     "5ae4df3edbd5d35e5b4f09020db03eab 1e031dda2fbe03d1792170a0f3009cee"},
    {"F.5.3 CTR-AES192", kKey192,
     "1abc932417521ca24f2b0459fe7e6e0b 090339ec0aa6faefd5ccc2c6f4ce8e94 "
     "1e36b26bd1ebc670d1bd1d665620abf7 4f78a7f6d29809585a97daec58c6b050"},
    {"F.5.5 CTR-AES256", kKey256,
     "601ec313775789a5b7a7f504bbf3d228 f443e3ca4d62b59aca84e990cacaf5c5 "
     "2b0930daa23de94ce87017ba2d84988d dfc9c58db67aada613c2dd08457941a6"},
};

TEST(AesCBC, NistVectorsBothWays) {
  for (const ModeVector& v : kCBCVectors) {
    // Padding is off because the plaintext is exactly four blocks. With PKCS#7 a fifth block would
    // be added, and the 80 bytes would not equal the 64-byte vector.
    auto encrypted = aesCBCEncrypt(fromHex(v.key), fromHex(kCBCIV), fromHex(kPlaintext), CBCPadding::none);
    ASSERT_TRUE(encrypted) << v.name;
    EXPECT_EQ(*encrypted, fromHex(v.ciphertext)) << v.name;
    auto decrypted = aesCBCDecrypt(fromHex(v.key), fromHex(kCBCIV), fromHex(v.ciphertext), CBCPadding::none);
    ASSERT_TRUE(decrypted) << v.name;
    EXPECT_EQ(*decrypted, fromHex(kPlaintext)) << v.name;
  }
}

TEST(AesCTR, NistVectorsBothWays) {
  for (const ModeVector& v : kCTRVectors) {
    auto encrypted = aesCTRTransform(fromHex(v.key), fromHex(kCTRCounter), fromHex(kPlaintext));
    ASSERT_TRUE(encrypted) << v.name;
    EXPECT_EQ(*encrypted, fromHex(v.ciphertext)) << v.name;
    // CTR XORs the data with a keystream, so the same call with the same counter turns ciphertext
    // back into plaintext.
    auto decrypted = aesCTRTransform(fromHex(v.key), fromHex(kCTRCounter), fromHex(v.ciphertext));
    ASSERT_TRUE(decrypted) << v.name;
    EXPECT_EQ(*decrypted, fromHex(kPlaintext)) << v.name;
  }
  // A partial last block: CTR output is exactly as long as its input.
  auto partial = aesCTRTransform(fromHex(kKey128), fromHex(kCTRCounter), fromHex("6bc1bee22e409f96e93d7e11739317"));
  ASSERT_TRUE(partial);
  // These are the first 15 bytes of the AES-128 vector above; its sixteenth byte, ce, is simply
  // not produced.
  EXPECT_EQ(hexString(*partial), "874d6191b620e3261bef6864990db6");
}

TEST(AesCBC, PaddedRoundTripAtEveryLengthAroundABlock) {
  const auto key = fromHex(kKey128);
  const auto iv = fromHex(kCBCIV);
  for (size_t length : {0u, 1u, 15u, 16u, 17u, 32u}) {
    std::vector<uint8_t> plaintext(length, 0x5a);
    auto encrypted = aesCBCEncrypt(key, iv, plaintext);
    ASSERT_TRUE(encrypted) << length;
    // Padding adds at least one byte, so a full block grows by a whole block: 0 and 15 bytes give
    // 16, 16 and 17 give 32, and 32 gives 48.
    EXPECT_EQ(encrypted->size(), (length / 16 + 1) * 16) << length;
    auto decrypted = aesCBCDecrypt(key, iv, *encrypted);
    ASSERT_TRUE(decrypted) << length;
    EXPECT_EQ(*decrypted, plaintext);
  }
}

TEST(AesCBC, WrongPaddingIsReportedNotReturned) {
  const auto key = fromHex(kKey128);
  const auto iv = fromHex(kCBCIV);
  // The NIST ciphertext decrypts to whole blocks whose last byte (0x10) is not valid padding.
  auto result = aesCBCDecrypt(key, iv, fromHex(kCBCVectors[0].ciphertext));
  // A last byte of 0x10 claims 16 bytes of padding, which would need the whole final block to be
  // 0x10. That block is real plaintext, so the check fails and no bytes are handed out.
  EXPECT_EQ(result.error(), CryptoError::badPadding);
  EXPECT_FALSE(result.ok());
}

// Encryption and decryption have separate expected errors because they differ in what input they
// take. With padding, 20 bytes or none can be encrypted, but a padded ciphertext is at least one
// block long and a whole number of blocks. CryptoError::none stands for success.
struct ArgumentCase {
  const char* name;
  size_t keyLength;
  size_t ivLength;
  size_t inputLength;
  CBCPadding padding;
  CryptoError encryptError;
  CryptoError decryptError;
};

TEST(AesCBC, RefusesBadArguments) {
  const ArgumentCase cases[] = {
      {"key_15", 15, 16, 16, CBCPadding::pkcs7, CryptoError::invalidKeyLength, CryptoError::invalidKeyLength},
      {"key_33", 33, 16, 16, CBCPadding::pkcs7, CryptoError::invalidKeyLength, CryptoError::invalidKeyLength},
      {"key_empty", 0, 16, 16, CBCPadding::pkcs7, CryptoError::invalidKeyLength, CryptoError::invalidKeyLength},
      {"iv_12", 16, 12, 16, CBCPadding::pkcs7, CryptoError::invalidNonceLength, CryptoError::invalidNonceLength},
      {"unpadded_partial_block", 16, 16, 20, CBCPadding::none, CryptoError::invalidLength, CryptoError::invalidLength},
      {"padded_ciphertext_partial", 16, 16, 20, CBCPadding::pkcs7, CryptoError::none, CryptoError::invalidLength},
      {"padded_ciphertext_empty", 16, 16, 0, CBCPadding::pkcs7, CryptoError::none, CryptoError::invalidLength},
  };
  for (const ArgumentCase& c : cases) {
    // Just the lengths matter here, so the contents are arbitrary fill.
    std::vector<uint8_t> key(c.keyLength, 1), iv(c.ivLength, 2), input(c.inputLength, 3);
    auto e = aesCBCEncrypt(key, iv, input, c.padding);
    auto d = aesCBCDecrypt(key, iv, input, c.padding);
    EXPECT_EQ(e.ok() ? CryptoError::none : e.error(), c.encryptError) << c.name;
    EXPECT_EQ(d.ok() ? CryptoError::none : d.error(), c.decryptError) << c.name;
  }
  // 20 bytes is between the AES key sizes of 16 and 24 and must be refused, not cut or extended.
  // The second call has a good key, so its 8-byte counter is what fails.
  EXPECT_EQ(aesCTRTransform(std::vector<uint8_t>(20, 1), std::vector<uint8_t>(16, 0), {}).error(),
            CryptoError::invalidKeyLength);
  EXPECT_EQ(aesCTRTransform(std::vector<uint8_t>(16, 1), std::vector<uint8_t>(8, 0), {}).error(),
            CryptoError::invalidNonceLength);
}

// The GCM paper's AES-256 cases 13, 14 and 16.
TEST(AesGCM, KnownAnswers) {
  const std::vector<uint8_t> zeroKey(32, 0), zeroNonce(12, 0);
  auto empty = aesGCMSeal(zeroKey, zeroNonce, {}, {});
  ASSERT_TRUE(empty);
  // With no plaintext the sealed result is the 16-byte tag alone. In general it is the ciphertext
  // followed by the tag, so the one-block case below gives 32 bytes and the 60-byte plaintext
  // gives 76.
  EXPECT_EQ(hexString(*empty), "530f8afbc74536b9a963b4f1c4cb738b");
  auto oneBlock = aesGCMSeal(zeroKey, zeroNonce, {}, std::vector<uint8_t>(16, 0));
  ASSERT_TRUE(oneBlock);
  EXPECT_EQ(hexString(*oneBlock), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

  const auto key = fromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const auto nonce = fromHex("cafebabefacedbaddecaf888");
  const auto aad = fromHex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const auto plaintext = fromHex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
  const auto sealedExpected = fromHex(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
      "76fc6ece0f4e1768cddf8853bb2d551b");
  auto sealed = aesGCMSeal(key, nonce, aad, plaintext);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, sealedExpected);
  // Opening takes the published bytes and not the result of sealing, so the two directions are
  // checked independently.
  auto opened = aesGCMOpen(key, nonce, aad, sealedExpected);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plaintext);
}

// Holds one sealed message and everything needed to open it. Members are initialised in the order
// they are declared, so sealed must stay last: it is computed from the four above it. GoogleTest
// builds a new fixture for each test, so changes made by one do not reach another.
class AesGCMTamper : public ::testing::Test {
 protected:
  std::vector<uint8_t> key = std::vector<uint8_t>(32, 0x11);
  std::vector<uint8_t> nonce = std::vector<uint8_t>(12, 0x22);
  std::vector<uint8_t> aad = bytesOf("header");
  std::vector<uint8_t> plaintext = bytesOf("a message that must arrive unchanged");
  std::vector<uint8_t> sealed = aesGCMSeal(key, nonce, aad, plaintext).value();
};

TEST_F(AesGCMTamper, AnyChangeFailsAuthentication) {
  // Names one byte to change by pointing at a fixture member and an index in it. The plaintext has
  // 36 bytes, so in sealed the ciphertext is 0 to 35 and the tag is 36 to 51.
  struct Change {
    const char* name;
    std::vector<uint8_t>* target;
    size_t index;
  };
  const Change changes[] = {
      {"ciphertext_first_byte", &sealed, 0},
      {"ciphertext_last_byte", &sealed, plaintext.size() - 1},
      {"tag_first_byte", &sealed, plaintext.size()},
      {"tag_last_byte", &sealed, plaintext.size() + 15},
      {"associated_data", &aad, 0},
      {"nonce", &nonce, 11},
      {"key", &key, 31},
  };
  // XOR with 0x01 flips one bit and a second XOR restores it, so each case differs from the good
  // message in a single place.
  for (const Change& c : changes) {
    (*c.target)[c.index] ^= 0x01;
    auto opened = aesGCMOpen(key, nonce, aad, sealed);
    EXPECT_EQ(opened.error(), CryptoError::authenticationFailed) << c.name;
    EXPECT_FALSE(opened.ok()) << c.name;
    (*c.target)[c.index] ^= 0x01;
  }
  ASSERT_TRUE(aesGCMOpen(key, nonce, aad, sealed)) << "every change above was undone";
}

TEST_F(AesGCMTamper, TruncatedOrExtendedMessagesFail) {
  // Without its last byte the message is still longer than a tag, so the final 16 bytes are taken
  // as the tag, now shifted by one, and do not match. The extended message is shifted the other
  // way.
  std::vector<uint8_t> truncated(sealed.begin(), sealed.end() - 1);
  EXPECT_EQ(aesGCMOpen(key, nonce, aad, truncated).error(), CryptoError::authenticationFailed);
  std::vector<uint8_t> extended = sealed;
  extended.push_back(0);
  EXPECT_EQ(aesGCMOpen(key, nonce, aad, extended).error(), CryptoError::authenticationFailed);
  // 15 bytes cannot hold even the tag, so this is a length error found before any authentication.
  EXPECT_EQ(aesGCMOpen(key, nonce, aad, std::vector<uint8_t>(15, 0)).error(), CryptoError::invalidLength);
  EXPECT_EQ(aesGCMOpen(key, nonce, {}, sealed).error(), CryptoError::authenticationFailed) << "dropped associated data";
}

TEST(AesGCM, RefusesBadKeyAndNonceLengths) {
  // Long enough to hold a tag, so the open calls below fail for the key or nonce length and not
  // for the message.
  const std::vector<uint8_t> sealed(32, 0);
  // GCM takes 32-byte keys here, so the 16-byte key that CBC and CTR accept is refused, as is any
  // of the nonce lengths tried other than 12.
  EXPECT_EQ(aesGCMSeal(std::vector<uint8_t>(16, 0), std::vector<uint8_t>(12, 0), {}, {}).error(),
            CryptoError::invalidKeyLength);
  EXPECT_EQ(aesGCMSeal(std::vector<uint8_t>(32, 0), std::vector<uint8_t>(16, 0), {}, {}).error(),
            CryptoError::invalidNonceLength);
  EXPECT_EQ(aesGCMOpen(std::vector<uint8_t>(31, 0), std::vector<uint8_t>(12, 0), {}, sealed).error(),
            CryptoError::invalidKeyLength);
  EXPECT_EQ(aesGCMOpen(std::vector<uint8_t>(32, 0), std::vector<uint8_t>(8, 0), {}, sealed).error(),
            CryptoError::invalidNonceLength);
}

}  // namespace
}  // namespace hvx::crypto
