/*
 * Checks the RSA registration key pair from generation through storage and strict reading to
 * signing with the keys it hands out. The tests work from the one pair that
 * sharedRegistrationKeyPair() builds on first use, so they copy its bytes before altering them.
 * Helper functions encode keys through OpenSSL directly, which gives expected values and foreign
 * encodings that do not depend on the class under test. The refusal tests loop over tables of
 * KeyBytesCase and compare the exact CryptoError, so a refusal for the wrong reason fails too.
 */
#include "platform/crypto/RegistrationKeyPair.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/x509.h>

#include <functional>

#include "platform/crypto/Curve25519Keys.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/Hex.h"
#include "platform/crypto/PublicKeySignature.h"
#include "tests/platform/crypto/TestBytes.h"
#include "tests/platform/crypto/TestKeys.h"

namespace hvx::crypto {
namespace {

using vectors::bytesOf;
using vectors::rsaKeyOfBits;
using vectors::sharedRegistrationKeyPair;

// DER encodings made straight with OpenSSL, to feed the strict readers forms they must refuse.
Bytes privateKeyInfoOf(const KeyRef& key) {
  // The PKCS #8 structure belongs to the caller, and i2d allocates the DER buffer because der
  // starts out null. Both are freed after the bytes are copied out.
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.get());
  unsigned char* der = nullptr;
  int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  Bytes out(der, der + length);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);
  return out;
}

Bytes traditionalPrivateKeyOf(const KeyRef& key) {
  unsigned char* der = nullptr;
  int length = i2d_PrivateKey(key.get(), &der);  // PKCS #1 RSAPrivateKey for RSA
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

// Gives the X.509 SubjectPublicKeyInfo form, which is also the form publicKeyDER() is held to.
Bytes subjectPublicKeyInfoOf(const KeyRef& key) {
  unsigned char* der = nullptr;
  int length = i2d_PUBKEY(key.get(), &der);
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

// With d null, OpenSSL allocates the number on success. For a key without a private exponent the
// call fails and d stays null, which BN_free() accepts.
bool holdsPrivateExponent(const KeyRef& key) {
  BIGNUM* d = nullptr;
  bool has = EVP_PKEY_get_bn_param(key.get(), "d", &d) == 1;
  BN_free(d);
  return has;
}

TEST(RegistrationKeyPair, GeneratedPairIsRSA2048WithItsSignature) {
  const RegistrationKeyPair& pair = sharedRegistrationKeyPair();
  EXPECT_EQ(EVP_PKEY_is_a(pair.privateKey().get(), "RSA"), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(pair.privateKey().get()), 2048);
  // EVP_PKEY_eq() compares public components, so equality says nothing about the private half; the
  // next two checks cover that.
  EXPECT_EQ(EVP_PKEY_eq(pair.privateKey().get(), pair.publicKey().get()), 1);
  EXPECT_TRUE(holdsPrivateExponent(pair.privateKey()));
  EXPECT_FALSE(holdsPrivateExponent(pair.publicKey())) << "the public key must travel without its private half";
  EXPECT_EQ(pair.publicKeyDER(), subjectPublicKeyInfoOf(pair.publicKey()));
  // This "signature" is a fingerprint: SHA-256 over the public key's DER, written as hex. Its 32
  // bytes give 64 lowercase digits.
  EXPECT_EQ(pair.signature(), hexString(sha256(pair.publicKeyDER()).value()));
  EXPECT_EQ(pair.signature().size(), 64u);
  EXPECT_EQ(pair.signature().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(RegistrationKeyPair, SerializationRoundTrips) {
  const RegistrationKeyPair& pair = sharedRegistrationKeyPair();
  auto stored = pair.serialization();
  ASSERT_TRUE(stored);
  auto reloaded = RegistrationKeyPair::fromSerialization(*stored);
  ASSERT_TRUE(reloaded) << describe(reloaded.error());
  EXPECT_EQ(reloaded->publicKeyDER(), pair.publicKeyDER());
  EXPECT_EQ(reloaded->signature(), pair.signature());
  // Writing the reloaded pair must give identical bytes, so a load and save cycle never changes
  // what is stored.
  EXPECT_EQ(reloaded->serialization().value(), *stored);
  EXPECT_EQ(EVP_PKEY_eq(reloaded->privateKey().get(), pair.privateKey().get()), 1);
}

// The bytes come from a function, so a key is built when the loop reaches its case. The first
// table is walked twice, so its functions must give equivalent input on every call.
struct KeyBytesCase {
  const char* name;
  std::function<Bytes()> bytes;
  CryptoError error;
};

TEST(RegistrationKeyPair, StrictReadingRefusesAnythingButItsOwnSerialization) {
  const Bytes good = sharedRegistrationKeyPair().serialization().value();
  // A byte left over after a complete DER value counts as a length fault. A missing byte leaves
  // the outer DER length claiming more than is there, which counts as a key fault.
  const KeyBytesCase cases[] = {
      {"empty", [] { return Bytes(); }, CryptoError::invalidLength},
      {"trailing_byte", [&] { Bytes b = good; b.push_back(0); return b; }, CryptoError::invalidLength},
      {"truncated", [&] { return Bytes(good.begin(), good.end() - 1); }, CryptoError::invalidKey},
      {"garbage", [] { return bytesOf("not a key at all"); }, CryptoError::invalidKey},
      {"public_key_given", [] { return sharedRegistrationKeyPair().publicKeyDER(); }, CryptoError::invalidKey},
      {"pkcs1_instead_of_pkcs8", [] { return traditionalPrivateKeyOf(sharedRegistrationKeyPair().privateKey()); },
       CryptoError::invalidKey},
      {"rsa_1024", [] { return privateKeyInfoOf(rsaKeyOfBits(1024)); }, CryptoError::invalidKey},
      {"ed25519", [] { return privateKeyInfoOf(generateCurveKey(CurveKeyType::ed25519).value()); },
       CryptoError::invalidKey},
      // A changed byte deep in the private exponent keeps the DER valid but breaks the pair.
      {"private_exponent_changed", [&] { Bytes b = good; b[b.size() / 2] ^= 0x01; return b; },
       CryptoError::invalidKey},
  };
  for (const KeyBytesCase& c : cases) {
    auto result = RegistrationKeyPair::fromSerialization(c.bytes());
    EXPECT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name << ": " << describe(result.error());
  }
  // Bytes that passed the full check before skip only the check of the parts against each other:
  // every other fault is still refused.
  for (const KeyBytesCase& c : cases) {
    if (std::string(c.name) == "private_exponent_changed") continue;
    auto result = RegistrationKeyPair::fromSerialization(c.bytes(), RegistrationKeyPair::Check::alreadyChecked);
    EXPECT_FALSE(result.ok()) << c.name << " (already checked)";
    EXPECT_EQ(result.error(), c.error) << c.name << " (already checked): " << describe(result.error());
  }
  // The positive control for the shorter check: good bytes still load and give the same
  // fingerprint and serialization.
  auto again = RegistrationKeyPair::fromSerialization(good, RegistrationKeyPair::Check::alreadyChecked);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->signature(), sharedRegistrationKeyPair().signature());
  EXPECT_EQ(again->serialization().value(), good);
}

TEST(RegistrationKeyPair, StrictReadingOfPublicKeys) {
  const RegistrationKeyPair& pair = sharedRegistrationKeyPair();
  auto key = registrationPublicKeyFromDER(pair.publicKeyDER());
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_eq(key->get(), pair.publicKey().get()), 1);
  EXPECT_EQ(registrationKeyPairSignature(pair.publicKeyDER()), pair.signature());

  // Mirrors the private key table: each reader must refuse the other's encoding, here a PKCS #8
  // private key.
  const KeyBytesCase cases[] = {
      {"empty", [] { return Bytes(); }, CryptoError::invalidLength},
      {"trailing_byte", [&] { Bytes b = pair.publicKeyDER(); b.push_back(0); return b; }, CryptoError::invalidLength},
      {"truncated", [&] { return Bytes(pair.publicKeyDER().begin(), pair.publicKeyDER().end() - 1); },
       CryptoError::invalidKey},
      {"private_key_given", [&] { return pair.serialization().value(); }, CryptoError::invalidKey},
      {"rsa_1024", [] { return subjectPublicKeyInfoOf(rsaKeyOfBits(1024)); }, CryptoError::invalidKey},
      {"ed25519", [] { return subjectPublicKeyInfoOf(generateCurveKey(CurveKeyType::ed25519).value()); },
       CryptoError::invalidKey},
  };
  for (const KeyBytesCase& c : cases) {
    auto result = registrationPublicKeyFromDER(c.bytes());
    EXPECT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

TEST(RegistrationKeyPair, KeysOutliveThePairThatHandedThemOut) {
  // Declared outside the block so that they are used after the pair is destroyed. Signing below
  // works only if a KeyRef keeps its key alive by itself.
  KeyRef privateKey;
  KeyRef publicKey;
  {
    auto reloaded = RegistrationKeyPair::fromSerialization(sharedRegistrationKeyPair().serialization().value());
    ASSERT_TRUE(reloaded);
    privateKey = reloaded->privateKey();
    publicKey = reloaded->publicKey();
  }  // the pair is gone; the keys it gave out are not
  const Bytes message = bytesOf("directory request body");
  for (SignatureDigest digest : {SignatureDigest::sha1, SignatureDigest::sha256}) {
    auto signature = signMessage(privateKey, digest, message);
    ASSERT_TRUE(signature);
    // An RSA signature is as long as the modulus: 2048 / 8 = 256 bytes, whichever digest is used.
    EXPECT_EQ(signature->size(), 256u);
    EXPECT_TRUE(verifyMessageSignature(publicKey, digest, message, *signature));
  }
  auto signature = signMessage(privateKey, SignatureDigest::sha256, message);
  EXPECT_FALSE(verifyMessageSignature(publicKey, SignatureDigest::sha1, message, *signature)) << "digest mismatch";
  // Signing needs both a digest and a private half; lacking either is reported as invalidKey.
  EXPECT_EQ(signMessage(privateKey, SignatureDigest::none, message).error(), CryptoError::invalidKey);
  EXPECT_EQ(signMessage(publicKey, SignatureDigest::sha256, message).error(), CryptoError::invalidKey);
}

}  // namespace
}  // namespace hvx::crypto
