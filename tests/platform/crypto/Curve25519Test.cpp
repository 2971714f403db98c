/*
 * Runs Ed25519 signing and X25519 key agreement through published vectors, damaged input, and
 * public keys of small order. Keys come from raw bytes or from generateCurveKey(), and a
 * public-only key is made by passing rawPublicKeyBytes() back through curvePublicKeyFromBytes().
 * Refusals are compared with a CryptoError, while a bad signature is simply false. The small-order
 * lists are tested from two sides: the library's check must flag each value, and a real agreement
 * or verification must show the behaviour that only such a point causes.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/Curve25519Keys.h"
#include "platform/crypto/CurvePointChecks.h"
#include "platform/crypto/Hex.h"
#include "platform/crypto/KeyAgreement.h"
#include "platform/crypto/PublicKeySignature.h"
#include "tests/platform/crypto/TestBytes.h"

namespace hvx::crypto {
namespace {

using vectors::bytesOf;
using vectors::fromHex;

// The vector signs an empty message, passed as {}. Ed25519 signatures are deterministic, so the
// full 64-byte output can be compared with fixed text and not merely verified.
TEST(Ed25519, Rfc8032FirstVector) {
  auto key = curvePrivateKeyFromBytes(CurveKeyType::ed25519,
                                      fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(key);
  auto publicBytes = rawPublicKeyBytes(*key);
  ASSERT_TRUE(publicBytes);
  EXPECT_EQ(hexString(*publicBytes), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto signature = signMessage(*key, SignatureDigest::none, {});
  ASSERT_TRUE(signature);
  EXPECT_EQ(hexString(*signature),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595"
            "bbe24655141438e7a100b");
  auto publicKey = curvePublicKeyFromBytes(CurveKeyType::ed25519, *publicBytes);
  ASSERT_TRUE(publicKey);
  EXPECT_TRUE(verifyMessageSignature(*publicKey, SignatureDigest::none, {}, *signature));
}

TEST(Ed25519, SignatureChecksCatchChanges) {
  auto key = generateCurveKey(CurveKeyType::ed25519);
  ASSERT_TRUE(key);
  auto publicKey = curvePublicKeyFromBytes(CurveKeyType::ed25519, rawPublicKeyBytes(*key).value());
  ASSERT_TRUE(publicKey);
  const auto message = bytesOf("signed text");
  auto signature = signMessage(*key, SignatureDigest::none, message);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(verifyMessageSignature(*publicKey, SignatureDigest::none, message, *signature));
  // The texts differ in a single bit, 0x74 against 0x54 in the last byte, so the smallest change
  // to a message must already break the signature.
  auto otherMessage = bytesOf("signed texT");
  EXPECT_FALSE(verifyMessageSignature(*publicKey, SignatureDigest::none, otherMessage, *signature));
  auto flipped = *signature;
  flipped[10] ^= 0x40;
  EXPECT_FALSE(verifyMessageSignature(*publicKey, SignatureDigest::none, message, flipped));
  std::vector<uint8_t> shortened(signature->begin(), signature->end() - 1);
  EXPECT_FALSE(verifyMessageSignature(*publicKey, SignatureDigest::none, message, shortened));
  // Ed25519 signs the message itself; asking for a digest is refused, not ignored.
  EXPECT_EQ(signMessage(*key, SignatureDigest::sha256, message).error(), CryptoError::invalidKey);
  EXPECT_FALSE(verifyMessageSignature(*publicKey, SignatureDigest::sha256, message, *signature));
  // A public-only key cannot sign.
  EXPECT_EQ(signMessage(*publicKey, SignatureDigest::none, message).error(), CryptoError::invalidKey);
  EXPECT_EQ(signMessage(nullptr, SignatureDigest::none, message).error(), CryptoError::invalidKey);
}

TEST(X25519, Rfc7748Agreement) {
  auto alice = curvePrivateKeyFromBytes(CurveKeyType::x25519,
                                        fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob = curvePrivateKeyFromBytes(CurveKeyType::x25519,
                                      fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(hexString(rawPublicKeyBytes(*alice).value()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto bobPublic = curvePublicKeyFromBytes(CurveKeyType::x25519, rawPublicKeyBytes(*bob).value());
  auto alicePublic = curvePublicKeyFromBytes(CurveKeyType::x25519, rawPublicKeyBytes(*alice).value());
  ASSERT_TRUE(alicePublic && bobPublic);
  // Each side joins its own private key with the other's public key. Scalar multiplication
  // commutes, a·(b·G) = b·(a·G), so one fixed value plus the equality check covers both
  // directions.
  auto fromAlice = x25519SharedSecret(*alice, *bobPublic);
  auto fromBob = x25519SharedSecret(*bob, *alicePublic);
  ASSERT_TRUE(fromAlice && fromBob);
  EXPECT_EQ(hexString(*fromAlice), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*fromAlice, *fromBob);
  EXPECT_EQ(x25519SharedSecret(*alicePublic, *bobPublic).error(), CryptoError::invalidKey) << "no private half";
  auto edKey = generateCurveKey(CurveKeyType::ed25519);
  EXPECT_EQ(x25519SharedSecret(*alice, *edKey).error(), CryptoError::invalidKey) << "wrong key type";
}

TEST(Curve25519Keys, RawBytesRoundTripAndLengthChecks) {
  auto key = generateCurveKey(CurveKeyType::x25519);
  ASSERT_TRUE(key);
  auto raw = rawPrivateKeyBytes(*key);
  ASSERT_TRUE(raw);
  auto again = curvePrivateKeyFromBytes(CurveKeyType::x25519, raw->view());
  ASSERT_TRUE(again);
  EXPECT_EQ(rawPublicKeyBytes(*again).value(), rawPublicKeyBytes(*key).value());
  EXPECT_TRUE(holdsPrivateKey(*key));
  auto publicOnly = curvePublicKeyFromBytes(CurveKeyType::x25519, rawPublicKeyBytes(*key).value());
  ASSERT_TRUE(publicOnly);
  EXPECT_FALSE(holdsPrivateKey(*publicOnly));
  EXPECT_EQ(rawPrivateKeyBytes(*publicOnly).error(), CryptoError::invalidKey);
  // 31 and 33 sit on either side of the required 32 bytes. A wrong length has its own error,
  // distinct from the invalidKey given for an absent private half.
  EXPECT_EQ(curvePrivateKeyFromBytes(CurveKeyType::ed25519, std::vector<uint8_t>(31, 1)).error(),
            CryptoError::invalidKeyLength);
  EXPECT_EQ(curvePublicKeyFromBytes(CurveKeyType::x25519, std::vector<uint8_t>(33, 1)).error(),
            CryptoError::invalidKeyLength);
}

// Small-order values, each with the ignored top bit clear and set. The tests below confirm with
// OpenSSL that every one of them really is of small order, so the lists in the library are
// checked, not merely restated.
std::vector<std::vector<uint8_t>> withBothTopBits(std::initializer_list<const char*> hexes) {
  std::vector<std::vector<uint8_t>> out;
  for (const char* h : hexes) {
    auto v = fromHex(h);
    out.push_back(v);
    // Values are little-endian, so byte 31 holds bit 255. push_back copied v, so the flip leaves
    // the first entry alone: a value ending in 7f is followed by its twin ending in ff, and seven
    // texts give 14 entries. Each text must decode to 32 bytes.
    v[31] ^= 0x80;
    out.push_back(v);
  }
  return out;
}

// The last three entries are p-1, p and p+1 for p = 2^255-19. The values p and p+1 are unreduced
// spellings of 0 and 1, which a comparison of raw bytes would miss if they were not listed. The
// list is built once, on the first call.
const std::vector<std::vector<uint8_t>>& lowOrderX25519() {
  static const auto values = withBothTopBits({
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  });
  return values;
}

// These are y coordinates, while the X25519 list holds u coordinates, so the order-8 entries
// differ and the lists cannot be shared. Here bit 255 carries the sign of x, so flipping it on an
// order-8 value names a different point.
const std::vector<std::vector<uint8_t>>& smallOrderEd25519() {
  static const auto values = withBothTopBits({
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  });
  return values;
}

TEST(CurvePointChecks, LowOrderX25519ValuesAreFlaggedAndReallyLowOrder) {
  auto ours = generateCurveKey(CurveKeyType::x25519);
  ASSERT_TRUE(ours);
  for (const auto& value : lowOrderX25519()) {
    EXPECT_TRUE(isLowOrderX25519PublicKey(value)) << hexString(value);
    // Importing such a value succeeds, so the refusal expected below comes from the agreement step
    // and not from parsing the key.
    auto peer = curvePublicKeyFromBytes(CurveKeyType::x25519, value);
    ASSERT_TRUE(peer);
    // Multiplying by our (cofactor-cleared) scalar lands on zero: agreement must refuse it.
    EXPECT_EQ(x25519SharedSecret(*ours, *peer).error(), CryptoError::invalidKey) << hexString(value);
  }
}

TEST(CurvePointChecks, SmallOrderEd25519KeysAreFlaggedAndForgeable) {
  // For a key A of order dividing 8, the signature (R = identity, S = 0) verifies on every
  // message whose challenge hash is a multiple of A's order: about one message in eight.
  std::vector<uint8_t> forged(64, 0);
  // The identity has y = 1, encoded as 01 and 31 zero bytes, and S stays 0. Verification asks
  // whether S·B = R + h·A, which now holds as soon as h·A is the identity.
  forged[0] = 0x01;
  for (const auto& value : smallOrderEd25519()) {
    EXPECT_TRUE(isSmallOrderEd25519PublicKey(value)) << hexString(value);
    auto key = curvePublicKeyFromBytes(CurveKeyType::ed25519, value);
    ASSERT_TRUE(key);
    bool forgedOne = false;
    // At order 8 a message passes with chance 1/8, so 256 misses in a row would have chance
    // (7/8)^256, about 10^-15. Keys and texts are fixed, so every run gives the same outcome.
    for (int i = 0; i < 256 && !forgedOne; ++i) {
      forgedOne = verifyMessageSignature(*key, SignatureDigest::none, bytesOf("message " + std::to_string(i)), forged);
    }
    EXPECT_TRUE(forgedOne) << "no forgery for " << hexString(value) << ": not a small-order key";
  }
}

TEST(CurvePointChecks, ForgeryNeedsASmallOrderKey) {
  std::vector<uint8_t> forged(64, 0);
  forged[0] = 0x01;
  auto key = generateCurveKey(CurveKeyType::ed25519);
  ASSERT_TRUE(key);
  // This is the control for the test above: the same signature bytes must fail for an ordinary
  // key, whose order is a huge prime. It shows that the forgeries come from the keys and not from
  // lax verification.
  for (int i = 0; i < 256; ++i) {
    ASSERT_FALSE(verifyMessageSignature(*key, SignatureDigest::none, bytesOf("message " + std::to_string(i)), forged));
  }
}

TEST(CurvePointChecks, GeneratedKeysAreNotFlagged) {
  for (int i = 0; i < 16; ++i) {
    auto x = generateCurveKey(CurveKeyType::x25519);
    auto ed = generateCurveKey(CurveKeyType::ed25519);
    ASSERT_TRUE(x && ed);
    EXPECT_FALSE(isLowOrderX25519PublicKey(rawPublicKeyBytes(*x).value()));
    EXPECT_FALSE(isSmallOrderEd25519PublicKey(rawPublicKeyBytes(*ed).value()));
  }
  // These 31 zero bytes differ from the first listed value only in length, so the length must be
  // checked too.
  EXPECT_FALSE(isLowOrderX25519PublicKey(std::vector<uint8_t>(31, 0))) << "only 32-byte values are points";
}

}  // namespace
}  // namespace hvx::crypto
