#pragma once

namespace hvx::crypto {

// Why a primitive refused or failed. Primitives never throw; they hand one of these back.
enum class CryptoError {
  none,
  invalidKeyLength,      // a key of a size the algorithm does not take
  invalidNonceLength,    // an IV or nonce of the wrong size
  invalidLength,         // input or output length the operation cannot handle
  invalidKey,            // key bytes or a key object the operation cannot use
  authenticationFailed,  // a tag or signature did not verify
  badPadding,            // CBC plaintext padding was not valid PKCS #7
  randomUnavailable,     // the secure random source failed
  backendFailure,        // OpenSSL reported an error it should not have
};

// A short English text for logs and test messages, e.g. "authentication failed".
const char* describe(CryptoError error);

}  // namespace hvx::crypto
