/*
 * Builds a peer's identity from two raw public keys, checking them before anything is allocated
 * for them. The 66-byte public data is encoded from the keys, and the fingerprint is a hash of
 * that data, so neither can disagree with the keys. The parts are gathered in one struct and moved
 * into an object that has no setters.
 */
#include "platform/crypto/CRNPublicIdentity.h"

#include <algorithm>

#include "platform/crypto/Curve25519Keys.h"
#include "platform/crypto/CurvePointChecks.h"
#include "platform/crypto/CryptoneIdentityFormat.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/Hex.h"

using hvx::crypto::CurveKeyType;
using hvx::crypto::KeyRef;

// Defined here rather than in the header, so other source files see an incomplete type and cannot
// call the public constructor that std::make_shared needs.
struct CRNPublicIdentity::Components {
  KeyRef signingKey;
  KeyRef agreementKey;
  std::vector<uint8_t> publicData;
  std::vector<uint8_t> fingerprint;
};

CRNPublicIdentity::CRNPublicIdentity(Components parts)
    : signingKey_(std::move(parts.signingKey)),
      agreementKey_(std::move(parts.agreementKey)),
      publicData_(std::move(parts.publicData)),
      fingerprint_(std::move(parts.fingerprint)) {}

std::shared_ptr<CRNPublicIdentity> CRNPublicIdentity::fromPublicKeyBytes(std::span<const uint8_t> signingKey,
                                                                         std::span<const uint8_t> agreementKey,
                                                                         CRNError* error) {
  // Must come first: the copies below write into fixed 32-byte arrays and take their length from
  // the input.
  if (signingKey.size() != hvx::crypto::kCryptoneKeyLength || agreementKey.size() != hvx::crypto::kCryptoneKeyLength) {
    hvx::crypto::setCRNError(error, kCRNErrorParam, "public identity keys must be 32 bytes each");
    return nullptr;
  }
  if (hvx::crypto::isSmallOrderEd25519PublicKey(signingKey)) {
    hvx::crypto::setCRNError(error, kCRNErrorInvalidKey, "signing key is a small-order point");
    return nullptr;
  }
  // With a low-order point the X25519 secret would not depend on the private key, so such a key
  // never becomes an identity.
  if (hvx::crypto::isLowOrderX25519PublicKey(agreementKey)) {
    hvx::crypto::setCRNError(error, kCRNErrorInvalidKey, "agreement key is a low-order point");
    return nullptr;
  }
  auto signing = hvx::crypto::curvePublicKeyFromBytes(CurveKeyType::ed25519, signingKey);
  auto agreement = hvx::crypto::curvePublicKeyFromBytes(CurveKeyType::x25519, agreementKey);
  hvx::crypto::PublicIdentityFields fields;
  std::copy(signingKey.begin(), signingKey.end(), fields.signingKey.begin());
  std::copy(agreementKey.begin(), agreementKey.end(), fields.agreementKey.begin());
  Components parts;
  parts.publicData = hvx::crypto::encodePublicIdentity(fields);
  auto fingerprint = hvx::crypto::sha256(parts.publicData);
  // All three results are tested before any value() call, which requires ok().
  if (!signing || !agreement || !fingerprint) {
    hvx::crypto::setCRNError(error, kCRNErrorInternal, "cannot build the public identity");
    return nullptr;
  }
  parts.signingKey = std::move(signing).value();
  parts.agreementKey = std::move(agreement).value();
  parts.fingerprint = std::move(fingerprint).value();
  return std::make_shared<CRNPublicIdentity>(std::move(parts));
}

std::string CRNPublicIdentity::description() const {
  // The min keeps first() within the span if the fingerprint is shorter than four bytes; a SHA-256
  // one gives eight hexadecimal digits.
  return "<CRNPublicIdentity " +
         hvx::crypto::hexString(std::span<const uint8_t>(fingerprint_).first(std::min<size_t>(4, fingerprint_.size()))) + ">";
}
