/*
 * Builds the bytes a push challenge is signed over, signs them, and checks such signatures. Signer
 * and verifier share one builder, so changing its layout breaks agreement with any peer still
 * using the former one.
 */
#include "platform/push/PushChallenge.h"

#include <string_view>

#include "platform/crypto/Curve25519Keys.h"
#include "platform/crypto/CurvePointChecks.h"
#include "platform/crypto/PublicKeySignature.h"
#include "platform/push/PushFrameLimits.h"

namespace platform {
namespace {
constexpr std::string_view kContext = "hvx-push-challenge-v1";
}

hvx::Data pushChallengeSigningInput(std::span<const uint8_t> nonce) {
  hvx::Data input(kContext.begin(), kContext.end());
  // The view's length leaves out the literal's terminator, so the zero is appended explicitly: a
  // 32-byte nonce gives 21 + 1 + 32 = 54 bytes.
  input.push_back(0);
  input.insert(input.end(), nonce.begin(), nonce.end());
  return input;
}

std::optional<hvx::Data> signPushChallenge(const hvx::crypto::KeyRef& privateKey, std::span<const uint8_t> nonce) {
  if (!hvx::crypto::isCurveKey(privateKey, hvx::crypto::CurveKeyType::ed25519)) return std::nullopt;
  // Ed25519 hashes the message itself, so the input goes in whole, without a digest.
  auto signature = hvx::crypto::signMessage(privateKey, hvx::crypto::SignatureDigest::none,
                                            pushChallengeSigningInput(nonce));
  if (!signature) return std::nullopt;
  return *signature;
}

bool verifyPushChallenge(std::span<const uint8_t> publicKey, std::span<const uint8_t> nonce,
                         std::span<const uint8_t> signature) {
  // Lengths come first: the short-circuit keeps keys of another size from the small-order check.
  if (publicKey.size() != PushFrameLimits::kPublicKeyLength || signature.size() != PushFrameLimits::kSignatureLength ||
      hvx::crypto::isSmallOrderEd25519PublicKey(publicKey)) {
    return false;
  }
  auto key = hvx::crypto::curvePublicKeyFromBytes(hvx::crypto::CurveKeyType::ed25519, publicKey);
  if (!key) return false;
  return hvx::crypto::verifyMessageSignature(*key, hvx::crypto::SignatureDigest::none,
                                             pushChallengeSigningInput(nonce), signature);
}

}  // namespace platform
