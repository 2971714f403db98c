#include "platform/stun/HVXStunIntegrity.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

#include "platform/crypto/SecureRandom.h"

// The low-level digest calls keep HMAC's two keyed states as plain structures: copying them per
// packet costs nothing, where the MAC interface copies a provider context on the heap twice.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace hvx::stun {
namespace {

constexpr size_t kStunMacBlock = 64;  // SHA-1's block; longer keys are hashed to 20 bytes first

// A link uses one key for all its packets: the states after the inner and outer pads are kept
// per thread with the key they came from, so a packet under the same key skips the two blocks
// of the key schedule.
struct StunMacState {
  SHA_CTX inner;
  SHA_CTX outer;
  uint8_t key[kStunMacBlock] = {};
  size_t keyLength = 0;
  bool keyed = false;
};

void stunMacSchedule(StunMacState& state, std::span<const uint8_t> key) {
  uint8_t block[kStunMacBlock] = {};
  if (key.size() > kStunMacBlock) {
    SHA1(key.data(), key.size(), block);
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  uint8_t pad[kStunMacBlock];
  for (size_t i = 0; i < kStunMacBlock; ++i) pad[i] = block[i] ^ 0x36;
  SHA1_Init(&state.inner);
  SHA1_Update(&state.inner, pad, sizeof pad);
  for (size_t i = 0; i < kStunMacBlock; ++i) pad[i] = block[i] ^ 0x5C;
  SHA1_Init(&state.outer);
  SHA1_Update(&state.outer, pad, sizeof pad);
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(pad, sizeof pad);
  state.keyed = key.size() <= sizeof(state.key);
  if (state.keyed) {
    if (!key.empty()) std::memcpy(state.key, key.data(), key.size());
    state.keyLength = key.size();
  }
}

}  // namespace

bool stunHMACSHA1(std::span<const uint8_t> key, std::span<const uint8_t> data, uint8_t out[20]) {
  thread_local StunMacState state;
  if (!state.keyed || key.size() != state.keyLength || CRYPTO_memcmp(key.data(), state.key, key.size()) != 0) {
    stunMacSchedule(state, key);
  }
  uint8_t innerDigest[SHA_DIGEST_LENGTH];
  SHA_CTX context = state.inner;
  SHA1_Update(&context, data.data(), data.size());
  SHA1_Final(innerDigest, &context);
  context = state.outer;
  SHA1_Update(&context, innerDigest, sizeof innerDigest);
  SHA1_Final(out, &context);
  OPENSSL_cleanse(&context, sizeof context);
  return true;
}

#pragma GCC diagnostic pop

bool stunDigestsEqual(const uint8_t a[20], const uint8_t b[20]) { return CRYPTO_memcmp(a, b, 20) == 0; }

bool stunRandomTransactionID(uint8_t out[12]) {
  if (!hvx::crypto::secureRandomFill(std::span<uint8_t>(out, 12))) return false;
  out[3] &= 0x7F;
  out[7] &= 0x7F;
  out[11] &= 0x7F;
  return true;
}

}  // namespace hvx::stun
