#pragma once

#include "platform/crypto/CryptoResult.h"

namespace hvx::crypto {

inline constexpr size_t kAESBlockLength = 16;

enum class CBCPadding {
  pkcs7,  // the plaintext may have any length; decryption checks and strips the padding
  none,   // the plaintext must be whole blocks
};

// AES in CBC and CTR mode. The key length picks the variant: 16, 24 or 32 bytes for AES-128,
// AES-192 or AES-256. The IV is always 16 bytes (for CTR: the first counter block, counting
// up as a 128-bit big-endian number). Neither mode authenticates: use AES-GCM for anything new.
// Pure functions: safe on any thread.
//
// Success: the ciphertext (CBC with padding: one to 16 bytes longer than the plaintext; CTR:
// as long as the input) or the plaintext.
// Failure: invalidKeyLength, invalidNonceLength (IV not 16 bytes), invalidLength (no padding and
// not whole blocks, or a padded ciphertext that is empty or not whole blocks), badPadding
// (decryption found no valid PKCS #7 padding), backendFailure.
CryptoResult<Bytes> aesCBCEncrypt(ByteView key, ByteView iv, ByteView plaintext, CBCPadding padding = CBCPadding::pkcs7);
CryptoResult<Bytes> aesCBCDecrypt(ByteView key, ByteView iv, ByteView ciphertext, CBCPadding padding = CBCPadding::pkcs7);

// Encryption and decryption are the same operation in CTR mode.
CryptoResult<Bytes> aesCTRTransform(ByteView key, ByteView iv, ByteView input);

}  // namespace hvx::crypto
