#pragma once

#include <optional>
#include <span>

#include "platform/crypto/KeyRef.h"
#include "platform/value/Data.h"

namespace platform {

// What a device signs to answer the server's challenge: the ASCII text "hvx-push-challenge-v1",
// one zero byte, then the challenge's nonce. Signing binds the nonce to the device's Ed25519 key;
// the server identifies the device by that key. Pure functions, any thread.
hvx::Data pushChallengeSigningInput(std::span<const uint8_t> nonce);

// Success: the 64-byte Ed25519 signature. Failure: none (not an Ed25519 private key).
std::optional<hvx::Data> signPushChallenge(const hvx::crypto::KeyRef& privateKey, std::span<const uint8_t> nonce);

// True only when `signature` signs the nonce under the 32-byte Ed25519 `publicKey`; a key of
// small order (which many messages verify under) is refused whatever the signature.
bool verifyPushChallenge(std::span<const uint8_t> publicKey, std::span<const uint8_t> nonce,
                         std::span<const uint8_t> signature);

}  // namespace platform
