#pragma once

#include "platform/crypto/CryptoResult.h"

namespace hvx::crypto {

// Bytes from OpenSSL's CSPRNG, for keys, nonces and key material. (Random numbers that tests
// must be able to replay, such as timer jitter, come from platform::Random instead.)
// Safe on any thread.
// Success: `count` unpredictable bytes (an empty vector for 0). Failure: randomUnavailable.
CryptoResult<Bytes> secureRandomBytes(size_t count);

// Fills `out` in place. Success: true. Failure: false, and `out` is zeroed.
bool secureRandomFill(std::span<uint8_t> out);

}  // namespace hvx::crypto
