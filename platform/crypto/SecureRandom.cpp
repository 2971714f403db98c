/*
 * Fills buffers from OpenSSL's RAND_bytes and reports failure instead of handing out partly random
 * bytes.
 */
#include "platform/crypto/SecureRandom.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "platform/crypto/OpenSslHandles.h"

namespace hvx::crypto {

bool secureRandomFill(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes an int count, so a longer span is filled in several chunks.
    const size_t chunk = std::min(out.size() - done, static_cast<size_t>(INT_MAX));
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      clearOpenSslErrors();
      // This also clears chunks that earlier rounds filled.
      std::fill(out.begin(), out.end(), uint8_t{0});
      return false;
    }
    done += chunk;
  }
  return true;
}

CryptoResult<Bytes> secureRandomBytes(size_t count) {
  Bytes out(count);
  if (!secureRandomFill(out)) return CryptoError::randomUnavailable;
  return out;
}

}  // namespace hvx::crypto
