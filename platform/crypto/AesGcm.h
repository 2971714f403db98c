#pragma once

#include "platform/crypto/CryptoResult.h"

namespace hvx::crypto {

inline constexpr size_t kAESGCMKeyLength = 32;
inline constexpr size_t kAESGCMNonceLength = 12;
inline constexpr size_t kAESGCMTagLength = 16;

// AES-256-GCM with a 12-byte nonce and a 16-byte tag. A nonce must never be used twice with
// the same key; the caller owns that rule. Pure functions: safe on any thread.
//
// aesGCMSeal: success gives ciphertext || tag (plaintext length + 16 bytes).
// aesGCMOpen: takes ciphertext || tag; success gives the plaintext.
// Failure: invalidKeyLength (not 32 bytes), invalidNonceLength (not 12 bytes), invalidLength
// (sealed input shorter than the tag, or beyond 2 GiB), authenticationFailed (any change to the
// key, nonce, associated data, ciphertext or tag), backendFailure. No plaintext is released
// from a message that fails authentication.
CryptoResult<Bytes> aesGCMSeal(ByteView key, ByteView nonce, ByteView associatedData, ByteView plaintext);
CryptoResult<Bytes> aesGCMOpen(ByteView key, ByteView nonce, ByteView associatedData, ByteView sealed);

}  // namespace hvx::crypto
