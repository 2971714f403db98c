/*
 * Signs and verifies whole messages in one shot through OpenSSL's EVP interface. Both entry points
 * first pass key and digest through the same pairing check, which also yields the digest name, and
 * then work on a digest context of their own, so calls share no state beyond the key.
 */
#include "platform/crypto/PublicKeySignature.h"

#include <openssl/evp.h>

#include "platform/crypto/Curve25519Keys.h"
#include "platform/crypto/OpenSslHandles.h"

namespace hvx::crypto {
namespace {

// The digest name OpenSSL wants for this key, or false when key and digest do not go together.
bool digestNameFor(const KeyRef& key, SignatureDigest digest, const char** name) {
  if (!key) return false;
  if (isCurveKey(key, CurveKeyType::ed25519)) {
    *name = nullptr;
    // Ed25519 hashes internally, so OpenSSL must get a null digest name, and sha1 or sha256 with
    // such a key is refused.
    return digest == SignatureDigest::none;
  }
  if (EVP_PKEY_is_a(key.get(), "RSA") != 1 || digest == SignatureDigest::none) return false;
  *name = digest == SignatureDigest::sha1 ? "SHA1" : "SHA256";
  return true;
}

}  // namespace

CryptoResult<Bytes> signMessage(const KeyRef& privateKey, SignatureDigest digest, ByteView message) {
  const char* digestName = nullptr;
  if (!digestNameFor(privateKey, digest, &digestName) || !holdsPrivateKey(privateKey)) return CryptoError::invalidKey;
  DigestContext context(EVP_MD_CTX_new());
  if (!context) return CryptoError::backendFailure;
  if (EVP_DigestSignInit_ex(context.get(), nullptr, digestName, nullptr, nullptr, privateKey.get(), nullptr) != 1) {
    clearOpenSslErrors();
    return CryptoError::invalidKey;
  }
  // With a null buffer the call only reports the largest possible size. The second call signs and
  // sets length to the bytes really written, hence the resize at the end.
  size_t length = 0;
  if (EVP_DigestSign(context.get(), nullptr, &length, message.data(), message.size()) != 1) {
    clearOpenSslErrors();
    return CryptoError::backendFailure;
  }
  Bytes signature(length);
  if (EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) != 1) {
    clearOpenSslErrors();
    return CryptoError::invalidKey;
  }
  signature.resize(length);
  return signature;
}

bool verifyMessageSignature(const KeyRef& publicKey, SignatureDigest digest, ByteView message, ByteView signature) {
  const char* digestName = nullptr;
  if (!digestNameFor(publicKey, digest, &digestName)) return false;
  DigestContext context(EVP_MD_CTX_new());
  if (!context) return false;
  // Only 1 means success: a mismatch gives 0 and other failures may be negative, so a plain truth
  // test would accept errors.
  bool valid =
      EVP_DigestVerifyInit_ex(context.get(), nullptr, digestName, nullptr, nullptr, publicKey.get(), nullptr) == 1 &&
      EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  clearOpenSslErrors();
  return valid;
}

}  // namespace hvx::crypto
