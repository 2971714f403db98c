#include "platform/crypto/CRNPublicIdentity.h"

#include <algorithm>

#include "platform/crypto/Curve25519Keys.h"
#include "platform/crypto/CurvePointChecks.h"
#include "platform/crypto/CryptoneIdentityFormat.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/Hex.h"

using hvx::crypto::CurveKeyType;
using hvx::crypto::KeyRef;

struct CRNPublicIdentity::Parts {
  KeyRef signingKey;
  KeyRef agreementKey;
  std::vector<uint8_t> publicData;
  std::vector<uint8_t> fingerprint;
};

CRNPublicIdentity::CRNPublicIdentity(Parts parts)
    : signingKey_(std::move(parts.signingKey)),
      agreementKey_(std::move(parts.agreementKey)),
      publicData_(std::move(parts.publicData)),
      fingerprint_(std::move(parts.fingerprint)) {}

std::shared_ptr<CRNPublicIdentity> CRNPublicIdentity::fromPublicKeys(KeyRef signingKey, KeyRef agreementKey,
                                                                     CRNError* error) {
  if (!hvx::crypto::isCurveKey(signingKey, CurveKeyType::ed25519) ||
      !hvx::crypto::isCurveKey(agreementKey, CurveKeyType::x25519)) {
    hvx::crypto::setCRNError(error, kCRNErrorParam, "public identity needs an Ed25519 and an X25519 key");
    return nullptr;
  }
  auto signing = hvx::crypto::rawPublicKeyBytes(signingKey);
  auto agreement = hvx::crypto::rawPublicKeyBytes(agreementKey);
  if (!signing || !agreement) {
    hvx::crypto::setCRNError(error, kCRNErrorInternal, "cannot read the public keys");
    return nullptr;
  }
  if (hvx::crypto::isSmallOrderEd25519PublicKey(*signing)) {
    hvx::crypto::setCRNError(error, kCRNErrorInvalidKey, "signing key is a small-order point");
    return nullptr;
  }
  if (hvx::crypto::isLowOrderX25519PublicKey(*agreement)) {
    hvx::crypto::setCRNError(error, kCRNErrorInvalidKey, "agreement key is a low-order point");
    return nullptr;
  }
  // Keep public-only copies, so that no private half travels with a public identity.
  auto publicSigning = hvx::crypto::curvePublicKeyFromBytes(CurveKeyType::ed25519, *signing);
  auto publicAgreement = hvx::crypto::curvePublicKeyFromBytes(CurveKeyType::x25519, *agreement);
  hvx::crypto::PublicIdentityFields fields;
  std::copy(signing->begin(), signing->end(), fields.signingKey.begin());
  std::copy(agreement->begin(), agreement->end(), fields.agreementKey.begin());
  Parts parts;
  parts.publicData = hvx::crypto::encodePublicIdentity(fields);
  auto fingerprint = hvx::crypto::sha256(parts.publicData);
  if (!publicSigning || !publicAgreement || !fingerprint) {
    hvx::crypto::setCRNError(error, kCRNErrorInternal, "cannot build the public identity");
    return nullptr;
  }
  parts.signingKey = std::move(publicSigning).value();
  parts.agreementKey = std::move(publicAgreement).value();
  parts.fingerprint = std::move(fingerprint).value();
  return std::make_shared<CRNPublicIdentity>(std::move(parts));
}

std::string CRNPublicIdentity::description() const {
  return "<CRNPublicIdentity " +
         hvx::crypto::hexString(std::span<const uint8_t>(fingerprint_).first(std::min<size_t>(4, fingerprint_.size()))) + ">";
}
