/*
 * Maps each error to a fixed English text. The texts are string literals, so callers neither free
 * them nor worry about their lifetime.
 */
#include "platform/crypto/CryptoError.h"

namespace hvx::crypto {

const char* describe(CryptoError error) {
  switch (error) {
    case CryptoError::none: return "no error";
    case CryptoError::invalidKeyLength: return "invalid key length";
    case CryptoError::invalidNonceLength: return "invalid IV or nonce length";
    case CryptoError::invalidLength: return "invalid input length";
    case CryptoError::invalidKey: return "invalid key";
    case CryptoError::authenticationFailed: return "authentication failed";
    case CryptoError::badPadding: return "bad padding";
    case CryptoError::randomUnavailable: return "secure random source unavailable";
    case CryptoError::backendFailure: return "crypto backend failure";
  }
  // Reached only by a value outside the enumeration; without a default label, compilers can warn
  // of an enumerator that lacks a case.
  return "unknown crypto error";
}

}  // namespace hvx::crypto
