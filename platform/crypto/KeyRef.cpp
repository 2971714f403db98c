#include "platform/crypto/KeyRef.h"

namespace hvx::crypto {

KeyRef adoptKey(EVP_PKEY* key) {
  if (!key) return nullptr;
  return KeyRef(key, [](EVP_PKEY* k) { EVP_PKEY_free(k); });
}

}  // namespace hvx::crypto
