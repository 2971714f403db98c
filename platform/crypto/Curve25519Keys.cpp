/*
 * Converts between raw 32-byte keys and OpenSSL key objects for the two Curve25519 key types.
 * Creation and import pick the algorithm through algorithmName() and hand the new object to a
 * KeyRef, while both export functions go through rawBytes(). Nothing here keeps state between
 * calls.
 */
#include "platform/crypto/Curve25519Keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "platform/crypto/OpenSslHandles.h"

namespace hvx::crypto {
namespace {

const char* algorithmName(CurveKeyType type) { return type == CurveKeyType::ed25519 ? "ED25519" : "X25519"; }

// Checks the type first, so a null key or one of another algorithm is refused before OpenSSL is
// asked to fill the 32-byte buffer.
CryptoResult<Bytes> rawBytes(const KeyRef& key, bool privateHalf) {
  if (!key || !(isCurveKey(key, CurveKeyType::ed25519) || isCurveKey(key, CurveKeyType::x25519))) {
    return CryptoError::invalidKey;
  }
  Bytes out(kCurve25519KeyLength);
  // Read by OpenSSL as the room available, then overwritten with the number of bytes written.
  size_t length = out.size();
  int ok = privateHalf ? EVP_PKEY_get_raw_private_key(key.get(), out.data(), &length)
                       : EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length);
  if (ok != 1 || length != kCurve25519KeyLength) {
    clearOpenSslErrors();
    // A failed export may have left part of a private key in the buffer.
    OPENSSL_cleanse(out.data(), out.size());
    // A public-only key passes the type check above and fails only when its private half is read,
    // hence invalidKey; the public half has no such ordinary cause.
    return privateHalf ? CryptoError::invalidKey : CryptoError::backendFailure;
  }
  return out;
}

}  // namespace

CryptoResult<KeyRef> generateCurveKey(CurveKeyType type) {
  KeyRef key = adoptKey(EVP_PKEY_Q_keygen(nullptr, nullptr, algorithmName(type)));
  if (!key) {
    clearOpenSslErrors();
    return CryptoError::backendFailure;
  }
  return key;
}

CryptoResult<KeyRef> curvePrivateKeyFromBytes(CurveKeyType type, ByteView raw) {
  // Tested before OpenSSL sees the bytes, so 31 bytes give invalidKeyLength rather than a general
  // backendFailure.
  if (raw.size() != kCurve25519KeyLength) return CryptoError::invalidKeyLength;
  KeyRef key = adoptKey(EVP_PKEY_new_raw_private_key_ex(nullptr, algorithmName(type), nullptr, raw.data(), raw.size()));
  if (!key) {
    clearOpenSslErrors();
    return CryptoError::backendFailure;
  }
  return key;
}

CryptoResult<KeyRef> curvePublicKeyFromBytes(CurveKeyType type, ByteView raw) {
  if (raw.size() != kCurve25519KeyLength) return CryptoError::invalidKeyLength;
  KeyRef key = adoptKey(EVP_PKEY_new_raw_public_key_ex(nullptr, algorithmName(type), nullptr, raw.data(), raw.size()));
  if (!key) {
    clearOpenSslErrors();
    return CryptoError::backendFailure;
  }
  return key;
}

CryptoResult<SecretBytes> rawPrivateKeyBytes(const KeyRef& key) {
  auto raw = rawBytes(key, true);
  if (!raw) return raw.error();
  return SecretBytes(std::move(raw).value());
}
CryptoResult<Bytes> rawPublicKeyBytes(const KeyRef& key) { return rawBytes(key, false); }

bool isCurveKey(const KeyRef& key, CurveKeyType type) {
  // The null test must come first. A public-only key matches just as a private one does.
  return key && EVP_PKEY_is_a(key.get(), algorithmName(type)) == 1;
}

}  // namespace hvx::crypto
