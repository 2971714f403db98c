#pragma once

#include "platform/crypto/CryptoResult.h"

namespace hvx::crypto {

inline constexpr size_t kHKDFSHA256MaxLength = 255 * 32;

// HKDF with SHA-256 (RFC 5869), extract then expand. An empty salt means the RFC's default
// (32 zero bytes). Pure function: safe on any thread.
// Success: `length` bytes of output key material. Failure: invalidLength (empty input key
// material, which OpenSSL does not take, or a length of 0 or above 8160 bytes), backendFailure.
CryptoResult<Bytes> hkdfSHA256(ByteView inputKeyMaterial, ByteView salt, ByteView info, size_t length);

}  // namespace hvx::crypto
