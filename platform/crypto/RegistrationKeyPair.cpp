/*
 * Makes and restores RSA registration pairs, each holding its private key, its public key, the
 * public key's DER and a text hash of that DER. A new key and a stored PKCS #8 encoding both end
 * in `fromPrivateKey`, which derives the public half and the hash from the private key, so the
 * parts cannot disagree. DER from outside is parsed, tested for type, size and soundness, then
 * encoded again and compared byte for byte. The code keeps no shared state, and refusals clear
 * OpenSSL's error queue before they return.
 */
#include "platform/crypto/RegistrationKeyPair.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>

#include "platform/crypto/Digest.h"
#include "platform/crypto/Hex.h"
#include "platform/crypto/OpenSslHandles.h"

namespace hvx::crypto {
namespace {

// Null and non-RSA keys are refused before the size is read; both size limits are inclusive.
// Callers run this ahead of OpenSSL's key checks, whose cost grows with the modulus.
bool isAcceptableRSA(EVP_PKEY* key) {
  if (!key || EVP_PKEY_is_a(key, "RSA") != 1) return false;
  int bits = EVP_PKEY_get_bits(key);
  return bits >= kRegistrationKeyBits && bits <= kRegistrationKeyMaxBits;
}

CryptoResult<Bytes> encodePublicKey(EVP_PKEY* key) {
  int length = i2d_PUBKEY(key, nullptr);
  if (length <= 0) return CryptoError::backendFailure;
  Bytes out(static_cast<size_t>(length));
  // The encoder moves the pointer it is given past the bytes it wrote, so it gets a copy of the
  // buffer's start.
  uint8_t* p = out.data();
  if (i2d_PUBKEY(key, &p) != length) return CryptoError::backendFailure;
  return out;
}

// The result is the unencrypted private key, so a caller that only needs it briefly must wipe it,
// as `fromSerialization` does.
CryptoResult<Bytes> encodePrivateKeyInfo(EVP_PKEY* key) {
  PrivateKeyInfoHandle info(EVP_PKEY2PKCS8(key));
  if (!info) {
    clearOpenSslErrors();
    return CryptoError::backendFailure;
  }
  int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  if (length <= 0) {
    clearOpenSslErrors();
    return CryptoError::backendFailure;
  }
  Bytes out(static_cast<size_t>(length));
  uint8_t* p = out.data();
  if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p) != length) {
    clearOpenSslErrors();
    // A failed second pass may already have written part of the key.
    OPENSSL_cleanse(out.data(), out.size());
    return CryptoError::backendFailure;
  }
  return out;
}

// The public half of a pair this process made or already checked: its own encoding, read back.
CryptoResult<KeyRef> publicKeyOfCheckedDER(const Bytes& subjectPublicKeyInfo) {
  const uint8_t* p = subjectPublicKeyInfo.data();
  KeyRef key = adoptKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(subjectPublicKeyInfo.size())));
  if (!key) {
    clearOpenSslErrors();
    return CryptoError::backendFailure;
  }
  return key;
}

// Runs one of OpenSSL's key checks on its own context.
bool passesCheck(EVP_PKEY* key, int (*check)(EVP_PKEY_CTX*)) {
  KeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // Only 1 means passed: OpenSSL reports a failed check as 0 and an unsupported one as a negative
  // number.
  return context && check(context.get()) == 1;
}

}  // namespace

RegistrationKeyPair::RegistrationKeyPair(KeyRef privateKey, KeyRef publicKey, Bytes publicKeyDER, std::string signature)
    : privateKey_(std::move(privateKey)),
      publicKey_(std::move(publicKey)),
      publicKeyDER_(std::move(publicKeyDER)),
      signature_(std::move(signature)) {}

CryptoResult<RegistrationKeyPair> RegistrationKeyPair::fromPrivateKey(KeyRef privateKey, Check check) {
  auto der = encodePublicKey(privateKey.get());
  if (!der) {
    clearOpenSslErrors();
    return der.error();
  }
  // A key made here, or one whose bytes passed the full check before, is not checked again.
  auto publicKey = check == Check::full ? registrationPublicKeyFromDER(*der) : publicKeyOfCheckedDER(*der);
  if (!publicKey) return publicKey.error();
  // Must come before the return below, which moves the DER out.
  std::string signature = registrationKeyPairSignature(*der);
  return RegistrationKeyPair(std::move(privateKey), std::move(publicKey).value(), std::move(der).value(),
                             std::move(signature));
}

CryptoResult<RegistrationKeyPair> RegistrationKeyPair::generate() {
  // The call is variadic and reads the RSA size as a `size_t`, so the cast is needed: a plain
  // `int` would have the wrong width.
  KeyRef key = adoptKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(kRegistrationKeyBits)));
  if (!key) {
    clearOpenSslErrors();
    return CryptoError::backendFailure;
  }
  return fromPrivateKey(std::move(key), Check::alreadyChecked);
}

CryptoResult<RegistrationKeyPair> RegistrationKeyPair::fromSerialization(ByteView privateKeyInfo, Check check) {
  if (privateKeyInfo.empty() || privateKeyInfo.size() > static_cast<size_t>(INT_MAX)) return CryptoError::invalidLength;
  const uint8_t* p = privateKeyInfo.data();
  PrivateKeyInfoHandle info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(privateKeyInfo.size())));
  if (!info) {
    clearOpenSslErrors();
    return CryptoError::invalidKey;
  }
  // The parser stops after one DER structure: with 1,218 bytes holding a structure of 1,217, `p`
  // ends one short of the end and the input is refused.
  if (p != privateKeyInfo.data() + privateKeyInfo.size()) return CryptoError::invalidLength;
  KeyRef key = adoptKey(EVP_PKCS82PKEY(info.get()));
  // `alreadyChecked` skips just the pairwise check, that the two halves belong together; type and
  // size are tested either way.
  bool acceptable = key && isAcceptableRSA(key.get()) &&
                    (check == Check::alreadyChecked || passesCheck(key.get(), EVP_PKEY_pairwise_check));
  clearOpenSslErrors();
  if (!acceptable) return CryptoError::invalidKey;
  // Only the canonical encoding is taken, so that a stored pair always reads back to the same bytes.
  auto canonical = encodePrivateKeyInfo(key.get());
  if (!canonical) return canonical.error();
  // The four-iterator form also compares lengths. A length written as 81 05 instead of 05 may
  // parse, but encodes back shorter and so differs.
  bool same = std::equal(canonical->begin(), canonical->end(), privateKeyInfo.begin(), privateKeyInfo.end());
  // Wiped before the result is looked at, so that a match and a mismatch both leave no copy here.
  OPENSSL_cleanse(canonical.value().data(), canonical->size());
  if (!same) return CryptoError::invalidKey;
  return fromPrivateKey(std::move(key), check);
}

CryptoResult<Bytes> RegistrationKeyPair::serialization() const { return encodePrivateKeyInfo(privateKey_.get()); }

CryptoResult<KeyRef> registrationPublicKeyFromDER(ByteView subjectPublicKeyInfo) {
  if (subjectPublicKeyInfo.empty() || subjectPublicKeyInfo.size() > static_cast<size_t>(INT_MAX)) {
    return CryptoError::invalidLength;
  }
  const uint8_t* p = subjectPublicKeyInfo.data();
  KeyRef key = adoptKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(subjectPublicKeyInfo.size())));
  if (!key) {
    clearOpenSslErrors();
    return CryptoError::invalidKey;
  }
  if (p != subjectPublicKeyInfo.data() + subjectPublicKeyInfo.size()) return CryptoError::invalidLength;
  // The size test comes first, so an oversized modulus never reaches the costlier public check.
  bool acceptable = isAcceptableRSA(key.get()) && passesCheck(key.get(), EVP_PKEY_public_check);
  clearOpenSslErrors();
  if (!acceptable) return CryptoError::invalidKey;
  auto canonical = encodePublicKey(key.get());
  clearOpenSslErrors();
  // `canonical` is tested first because a failed encoding has no bytes to compare.
  if (!canonical || !std::equal(canonical->begin(), canonical->end(), subjectPublicKeyInfo.begin(),
                                subjectPublicKeyInfo.end())) {
    return CryptoError::invalidKey;
  }
  return key;
}

// Gives 64 lowercase hex digits, two for each of the 32 digest bytes, or an empty string when
// hashing fails.
std::string registrationKeyPairSignature(ByteView subjectPublicKeyInfo) {
  auto digest = sha256(subjectPublicKeyInfo);
  return digest ? hexString(*digest, HexCase::lower) : std::string();
}

}  // namespace hvx::crypto
