#pragma once

#include "platform/crypto/CryptoResult.h"

namespace hvx::crypto {

// Checks on raw 32-byte Curve25519 public keys that arrive from outside. Pure functions.

// True when an X25519 public value lies in the small subgroup of the curve or of its twist
// (every such value, canonical or not, with the ignored top bit either way). Agreement with
// such a key gives a shared secret an attacker knows (all zero), so such keys are refused.
bool isLowOrderX25519PublicKey(ByteView key);

// True when an Ed25519 public key encodes a point of order 1, 2, 4 or 8 (either sign bit,
// non-canonical encodings included). Such a key lets anyone make signatures that verify on
// many messages, so it can belong to no real identity.
bool isSmallOrderEd25519PublicKey(ByteView key);

}  // namespace hvx::crypto
