/*
 * Computes an X25519 shared secret from one side's private key and the other's public key,
 * refusing unusable keys before and after the derivation.
 */
#include "platform/crypto/KeyAgreement.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

#include "platform/crypto/Curve25519Keys.h"
#include "platform/crypto/OpenSslHandles.h"

namespace hvx::crypto {

CryptoResult<Bytes> x25519SharedSecret(const KeyRef& privateKey, const KeyRef& peerPublicKey) {
  // Only the algorithm is checked here: a public-only object passed as privateKey gets through and
  // fails in a later OpenSSL step, also as invalidKey.
  if (!isCurveKey(privateKey, CurveKeyType::x25519) || !isCurveKey(peerPublicKey, CurveKeyType::x25519)) {
    return CryptoError::invalidKey;
  }
  KeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, privateKey.get(), nullptr));
  if (!context) return CryptoError::backendFailure;
  Bytes secret(kCurve25519KeyLength);
  size_t length = secret.size();
  if (EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_derive_set_peer(context.get(), peerPublicKey.get()) != 1) {
    clearOpenSslErrors();
    return CryptoError::invalidKey;
  }
  // OpenSSL itself refuses an all-zero result; the check below keeps that true whatever the backend.
  if (EVP_PKEY_derive(context.get(), secret.data(), &length) != 1 || length != secret.size() ||
      std::all_of(secret.begin(), secret.end(), [](uint8_t b) { return b == 0; })) {
    clearOpenSslErrors();
    // The buffer may already hold secret bytes when the derivation is rejected, so it is wiped
    // before being freed.
    OPENSSL_cleanse(secret.data(), secret.size());
    return CryptoError::invalidKey;
  }
  return secret;
}

}  // namespace hvx::crypto
