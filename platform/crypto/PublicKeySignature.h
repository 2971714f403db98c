#pragma once

#include "platform/crypto/CryptoResult.h"
#include "platform/crypto/KeyRef.h"

namespace hvx::crypto {

enum class SignatureDigest {
  none,    // Ed25519: the message itself is signed (RFC 8032 "pure" Ed25519)
  sha1,    // RSA PKCS #1 v1.5 over SHA-1
  sha256,  // RSA PKCS #1 v1.5 over SHA-256
};

// Signs with an RSA or Ed25519 private key. Ed25519 takes only SignatureDigest::none and RSA only
// a digest. Safe on any thread, also on one key from several threads at once.
// Success: the signature (RSA: the modulus length; Ed25519: 64 bytes).
// Failure: invalidKey (null, public-only, or a key type and digest that do not go together),
// backendFailure.
CryptoResult<Bytes> signMessage(const KeyRef& privateKey, SignatureDigest digest, ByteView message);

// True only when `signature` is a valid signature of `message` under `publicKey` (a private key
// object also works). Any refusal, malformed signature or mismatch of key type gives false.
bool verifyMessageSignature(const KeyRef& publicKey, SignatureDigest digest, ByteView message, ByteView signature);

}  // namespace hvx::crypto
