#pragma once

#include "platform/crypto/CryptoResult.h"
#include "platform/crypto/KeyRef.h"
#include "platform/crypto/SecretBytes.h"

namespace hvx::crypto {

inline constexpr size_t kCurve25519KeyLength = 32;

enum class CurveKeyType {
  ed25519,  // signatures (RFC 8032)
  x25519,   // key agreement (RFC 7748)
};

// Raw 32-byte Curve25519 keys to and from OpenSSL key objects. Safe on any thread.

// Success: a new private key. Failure: backendFailure.
CryptoResult<KeyRef> generateCurveKey(CurveKeyType type);

// Success: the key object for a raw private key (an Ed25519 seed or an X25519 scalar; the
// public half is derived). Failure: invalidKeyLength (not 32 bytes), backendFailure.
CryptoResult<KeyRef> curvePrivateKeyFromBytes(CurveKeyType type, ByteView raw);

// Success: a public-only key object. Failure: invalidKeyLength, backendFailure. The bytes are
// not checked here; see CurvePointChecks.h.
CryptoResult<KeyRef> curvePublicKeyFromBytes(CurveKeyType type, ByteView raw);

// Success: the raw 32 bytes (the private ones in a buffer that wipes itself). Failure:
// invalidKey (null, not a Curve25519 key, or a public-only key asked for its private half),
// backendFailure.
CryptoResult<SecretBytes> rawPrivateKeyBytes(const KeyRef& key);
CryptoResult<Bytes> rawPublicKeyBytes(const KeyRef& key);

// Whether `key` is a Curve25519 key of that type.
bool isCurveKey(const KeyRef& key, CurveKeyType type);

}  // namespace hvx::crypto
