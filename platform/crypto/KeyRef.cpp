/*
 * Wraps raw OpenSSL keys in counted references whose last holder frees them, and tells whether a
 * key carries its private half.
 */
#include "platform/crypto/KeyRef.h"

#include <openssl/bn.h>
#include <openssl/err.h>

namespace hvx::crypto {

KeyRef adoptKey(EVP_PKEY* key) {
  if (!key) return nullptr;
  return KeyRef(key, [](EVP_PKEY* k) { EVP_PKEY_free(k); });
}

bool holdsPrivateKey(const KeyRef& key) {
  if (!key) return false;
  bool has = false;
  if (EVP_PKEY_is_a(key.get(), "RSA") == 1) {
    BIGNUM* d = nullptr;
    has = EVP_PKEY_get_bn_param(key.get(), "d", &d) == 1 && d != nullptr;
    // The query allocated this copy of the private exponent, so it is wiped as well as freed; null
    // is accepted.
    BN_clear_free(d);
  } else if (EVP_PKEY_is_a(key.get(), "ED25519") == 1 || EVP_PKEY_is_a(key.get(), "X25519") == 1) {
    size_t length = 0;
    has = EVP_PKEY_get_raw_private_key(key.get(), nullptr, &length) == 1 && length > 0;
  }
  ERR_clear_error();  // a missing private half is an answer here, not an error
  return has;
}

}  // namespace hvx::crypto
