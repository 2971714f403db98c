#include "platform/stun/HVXStunIntegrity.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>

#include "platform/crypto/SecureRandom.h"

namespace hvx::stun {
namespace {

struct StunMacContextDeleter {
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

// A context with its digest set once; each use only sets the key.
EVP_MAC_CTX* stunThreadMacContext() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  thread_local std::unique_ptr<EVP_MAC_CTX, StunMacContextDeleter> context = [] {
    std::unique_ptr<EVP_MAC_CTX, StunMacContextDeleter> made(mac ? EVP_MAC_CTX_new(mac) : nullptr);
    if (!made) return made;
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(made.get(), params) != 1) made.reset();
    return made;
  }();
  return context.get();
}

}  // namespace

bool stunHMACSHA1(std::span<const uint8_t> key, std::span<const uint8_t> data, uint8_t out[20]) {
  EVP_MAC_CTX* context = stunThreadMacContext();
  // OpenSSL takes a null key as "keep the previous key"; an empty key must still be a pointer.
  static const uint8_t kStunNoKey = 0;
  size_t length = 0;
  if (context && EVP_MAC_init(context, key.empty() ? &kStunNoKey : key.data(), key.size(), nullptr) == 1 &&
      EVP_MAC_update(context, data.data(), data.size()) == 1 && EVP_MAC_final(context, out, &length, 20) == 1 &&
      length == 20) {
    return true;
  }
  ERR_clear_error();
  std::memset(out, 0, 20);
  return false;
}

bool stunDigestsEqual(const uint8_t a[20], const uint8_t b[20]) { return CRYPTO_memcmp(a, b, 20) == 0; }

bool stunRandomTransactionID(uint8_t out[12]) {
  if (!hvx::crypto::secureRandomFill(std::span<uint8_t>(out, 12))) return false;
  out[3] &= 0x7F;
  out[7] &= 0x7F;
  out[11] &= 0x7F;
  return true;
}

}  // namespace hvx::stun
