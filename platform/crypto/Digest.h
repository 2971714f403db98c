#pragma once

#include "platform/crypto/CryptoResult.h"

namespace hvx::crypto {

inline constexpr size_t kSHA1Length = 20;
inline constexpr size_t kSHA256Length = 32;

// Message digests and HMACs over OpenSSL's EVP interfaces. Pure functions: safe on any thread.
// Success: the 20-byte (SHA-1) or 32-byte (SHA-256) digest or tag. Failure: backendFailure,
// which only an exhausted or broken OpenSSL gives.
CryptoResult<Bytes> sha1(ByteView data);
CryptoResult<Bytes> sha256(ByteView data);

// Any key length is accepted, the empty key included (RFC 2104 pads or hashes it).
CryptoResult<Bytes> hmacSHA1(ByteView key, ByteView data);
CryptoResult<Bytes> hmacSHA256(ByteView key, ByteView data);

}  // namespace hvx::crypto
