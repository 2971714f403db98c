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

constexpr size_t kStunCachedKeyCapacity = 64;  // longer keys are used, not remembered

struct StunMacContextDeleter {
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

// A context per thread with its digest set once. It remembers the last key it was given: a
// link uses one key for all its packets, and re-initialising with the same key skips the key
// schedule, which costs more than hashing a short message.
struct StunMacContext {
  std::unique_ptr<EVP_MAC_CTX, StunMacContextDeleter> context;
  uint8_t key[kStunCachedKeyCapacity] = {};
  size_t keyLength = 0;
  bool keyed = false;
};

StunMacContext& stunThreadMacContext() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  thread_local StunMacContext state = [] {
    StunMacContext made;
    made.context.reset(mac ? EVP_MAC_CTX_new(mac) : nullptr);
    if (!made.context) return made;
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(made.context.get(), params) != 1) made.context.reset();
    return made;
  }();
  return state;
}

bool stunMacInit(StunMacContext& state, std::span<const uint8_t> key) {
  if (state.keyed && key.size() == state.keyLength && CRYPTO_memcmp(key.data(), state.key, key.size()) == 0) {
    // A null key restarts the context under the key it holds.
    return EVP_MAC_init(state.context.get(), nullptr, 0, nullptr) == 1;
  }
  state.keyed = false;
  // An empty key must still be a pointer, for the reason above.
  static const uint8_t kStunNoKey = 0;
  if (EVP_MAC_init(state.context.get(), key.empty() ? &kStunNoKey : key.data(), key.size(), nullptr) != 1) {
    return false;
  }
  if (key.size() <= sizeof(state.key)) {
    if (!key.empty()) std::memcpy(state.key, key.data(), key.size());
    state.keyLength = key.size();
    state.keyed = true;
  }
  return true;
}

}  // namespace

bool stunHMACSHA1(std::span<const uint8_t> key, std::span<const uint8_t> data, uint8_t out[20]) {
  StunMacContext& state = stunThreadMacContext();
  size_t length = 0;
  if (state.context && stunMacInit(state, key) && EVP_MAC_update(state.context.get(), data.data(), data.size()) == 1 &&
      EVP_MAC_final(state.context.get(), out, &length, 20) == 1 && length == 20) {
    return true;
  }
  state.keyed = false;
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
