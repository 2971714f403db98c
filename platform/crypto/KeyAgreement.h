#pragma once

#include "platform/crypto/CryptoResult.h"
#include "platform/crypto/KeyRef.h"

namespace hvx::crypto {

// X25519 agreement between our private key and a peer's public key (RFC 7748). Safe on any
// thread. The raw secret is not a key: feed it through HKDF.
// Success: the 32-byte shared secret. Failure: invalidKey (either key null or not X25519, or
// a peer key of small order, which gives the all-zero secret), backendFailure.
CryptoResult<Bytes> x25519SharedSecret(const KeyRef& privateKey, const KeyRef& peerPublicKey);

}  // namespace hvx::crypto
