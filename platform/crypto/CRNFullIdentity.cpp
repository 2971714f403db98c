/*
 * Builds and guards a device identity made of two private keys, a protection class and the public
 * identity derived from them. Operations take a copy of everything through state() under the mutex
 * and then work without it, so a purge or a class change affects later calls only. A null
 * signingKey_ marks the identity as purged.
 */
#include "platform/crypto/CRNFullIdentity.h"

#include <algorithm>

#include "platform/crypto/Curve25519Keys.h"
#include "platform/crypto/Hex.h"

using hvx::crypto::CurveKeyType;
using hvx::crypto::KeyRef;

// Defined only here, so although the constructor is public for make_shared, other code cannot fill
// in its argument and has to go through fromPrivateKeys().
struct CRNFullIdentity::Components {
  KeyRef signingKey;
  KeyRef agreementKey;
  CRNProtClass protClass;
  std::shared_ptr<CRNPublicIdentity> publicIdentity;
};

CRNFullIdentity::CRNFullIdentity(Components parts)
    : signingKey_(std::move(parts.signingKey)),
      agreementKey_(std::move(parts.agreementKey)),
      protClass_(parts.protClass),
      publicIdentity_(std::move(parts.publicIdentity)) {}

std::shared_ptr<CRNFullIdentity> CRNFullIdentity::fromPrivateKeys(KeyRef signingKey, KeyRef agreementKey,
                                                                 CRNProtClass protClass, CRNError* error) {
  // The enum could hold any byte after a cast, so its value is checked before it is stored.
  if (!hvx::crypto::protClassFromByte(static_cast<uint8_t>(protClass))) {
    hvx::crypto::setCRNError(error, kCRNErrorParam, "unknown protection class");
    return nullptr;
  }
  if (!hvx::crypto::isCurveKey(signingKey, CurveKeyType::ed25519) ||
      !hvx::crypto::isCurveKey(agreementKey, CurveKeyType::x25519) ||
      !hvx::crypto::holdsPrivateKey(signingKey) || !hvx::crypto::holdsPrivateKey(agreementKey)) {
    hvx::crypto::setCRNError(error, kCRNErrorParam, "full identity needs an Ed25519 and an X25519 private key");
    return nullptr;
  }
  // The public half is derived from the private keys, not taken from the caller, so the two cannot
  // disagree.
  auto signingPublic = hvx::crypto::rawPublicKeyBytes(signingKey);
  auto agreementPublic = hvx::crypto::rawPublicKeyBytes(agreementKey);
  if (!signingPublic || !agreementPublic) {
    hvx::crypto::setCRNError(error, kCRNErrorInternal, "cannot read the public keys");
    return nullptr;
  }
  auto publicIdentity = CRNPublicIdentity::fromPublicKeyBytes(*signingPublic, *agreementPublic, error);
  if (!publicIdentity) return nullptr;
  Components parts{std::move(signingKey), std::move(agreementKey), protClass, std::move(publicIdentity)};
  return std::make_shared<CRNFullIdentity>(std::move(parts));
}

std::optional<CRNFullIdentity::State> CRNFullIdentity::state(CRNError* error) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Testing one key is enough, because purge() empties both under the same lock.
  if (!signingKey_) {
    hvx::crypto::setCRNError(error, kCRNErrorInvalidItemRef, "identity was purged");
    return std::nullopt;
  }
  return State{signingKey_, agreementKey_, protClass_, publicIdentity_};
}

bool CRNFullIdentity::setProtClass(CRNProtClass protClass, CRNError* error) {
  if (!hvx::crypto::protClassFromByte(static_cast<uint8_t>(protClass))) {
    hvx::crypto::setCRNError(error, kCRNErrorParam, "unknown protection class");
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!signingKey_) {
    hvx::crypto::setCRNError(error, kCRNErrorInvalidItemRef, "identity was purged");
    return false;
  }
  // States already handed out keep the class they were copied with.
  protClass_ = protClass;
  return true;
}

void CRNFullIdentity::purge() {
  // The locals take over the references, so a last release, with its wiping, happens after the
  // mutex is free. A second purge swaps null with null.
  KeyRef signing;
  KeyRef agreement;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signing.swap(signingKey_);
    agreement.swap(agreementKey_);
  }
  // The keys are released outside the lock; OpenSSL wipes them when the last holder lets go.
}

bool CRNFullIdentity::isPurged() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !signingKey_;
}

std::string CRNFullIdentity::description() const {
  // publicIdentity_ is const and survives a purge, so it needs no lock. The first four bytes make
  // eight hex digits.
  const std::vector<uint8_t>& fp = publicIdentity_->fingerprint();
  std::string fingerprint = hvx::crypto::hexString(std::span<const uint8_t>(fp).first(std::min<size_t>(4, fp.size())));
  std::lock_guard<std::mutex> lock(mutex_);
  if (!signingKey_) return "<CRNFullIdentity purged " + fingerprint + ">";
  return std::string("<CRNFullIdentity class ") + hvx::crypto::protClassLetter(protClass_) + " " + fingerprint + ">";
}
