/*
 * Implements the library's free functions as a thin layer over the identity classes and the byte
 * formats. Creating or loading a full identity ends in CRNFullIdentity::fromPrivateKeys, and
 * loading a public one in CRNPublicIdentity::fromPublicKeyBytes. Functions that read a full
 * identity first refuse null, then take one state() result, which is empty once the identity is
 * purged. Inner calls that take the error pointer report their own failures, so their results are
 * passed on without setting it again.
 */
#include "platform/crypto/Cryptone.h"

#include "platform/crypto/Curve25519Keys.h"
#include "platform/crypto/CryptoneIdentityFormat.h"

using hvx::crypto::CurveKeyType;
using hvx::crypto::setCRNError;

namespace {

// True means refused, with the error already set, so callers return at once. The void pointer lets
// full and public identities share it.
bool refuseNullIdentity(const void* identity, CRNError* error) {
  if (identity) return false;
  setCRNError(error, kCRNErrorParam, "no identity given");
  return true;
}

}  // namespace

std::shared_ptr<CRNFullIdentity> CRNFullIdentityCreateWithProtClass(CRNProtClass protClass, CRNError* error) {
  // A cast can put any byte into the enumeration, so the value is checked before keys are
  // generated for it.
  if (!hvx::crypto::protClassFromByte(static_cast<uint8_t>(protClass))) {
    setCRNError(error, kCRNErrorParam, "unknown protection class");
    return nullptr;
  }
  auto signing = hvx::crypto::generateCurveKey(CurveKeyType::ed25519);
  auto agreement = hvx::crypto::generateCurveKey(CurveKeyType::x25519);
  if (!signing || !agreement) {
    setCRNError(error, kCRNErrorInternal, "key generation failed");
    return nullptr;
  }
  return CRNFullIdentity::fromPrivateKeys(std::move(signing).value(), std::move(agreement).value(), protClass, error);
}

std::shared_ptr<CRNFullIdentity> CRNFullIdentityCreateFromData(std::span<const uint8_t> data, CRNError* error) {
  std::optional<hvx::crypto::FullIdentityFields> fields = hvx::crypto::decodeFullIdentity(data, error);
  if (!fields) return nullptr;
  // The serialization holds private keys only, so the public halves have to come from these two.
  auto signing = hvx::crypto::curvePrivateKeyFromBytes(CurveKeyType::ed25519, fields->signingSeed.view());
  auto agreement = hvx::crypto::curvePrivateKeyFromBytes(CurveKeyType::x25519, fields->agreementKey.view());
  if (!signing || !agreement) {
    setCRNError(error, kCRNErrorInternal, "cannot load the identity's keys");
    return nullptr;
  }
  return CRNFullIdentity::fromPrivateKeys(std::move(signing).value(), std::move(agreement).value(), fields->protClass,
                                          error);
}

bool CRNFIAppendSerialization(const std::shared_ptr<CRNFullIdentity>& identity, std::vector<uint8_t>& buffer,
                              CRNError* error) {
  if (refuseNullIdentity(identity.get(), error)) return false;
  // Keys and class come from a single state() result; between separate calls another thread could
  // change the class or purge the identity.
  std::optional<CRNFullIdentity::State> state = identity->state(error);
  if (!state) return false;
  auto signingSeed = hvx::crypto::rawPrivateKeyBytes(state->signingKey);
  auto agreementKey = hvx::crypto::rawPrivateKeyBytes(state->agreementKey);
  if (!signingSeed || !agreementKey) {
    setCRNError(error, kCRNErrorInternal, "cannot read the identity's keys");
    return false;
  }
  hvx::crypto::FullIdentityFields fields;
  fields.protClass = state->protClass;
  fields.signingSeed = std::move(signingSeed).value();
  fields.agreementKey = std::move(agreementKey).value();
  // The encoding contains both private keys, so it is held as SecretBytes; the copy appended to
  // the buffer is the caller's to protect.
  hvx::crypto::SecretBytes encoded(hvx::crypto::encodeFullIdentity(fields));
  buffer.insert(buffer.end(), encoded.view().begin(), encoded.view().end());
  return true;
}

std::shared_ptr<CRNPublicIdentity> CRNPublicIdentityCopyFromPrivate(const std::shared_ptr<CRNFullIdentity>& identity,
                                                                    CRNError* error) {
  if (refuseNullIdentity(identity.get(), error)) return nullptr;
  std::optional<CRNFullIdentity::State> state = identity->state(error);
  if (!state) return nullptr;
  // The caller shares ownership of this object, so it outlives a later purge of the full identity.
  return state->publicIdentity;
}

bool CRNPIAppendSerialization(const std::shared_ptr<CRNPublicIdentity>& identity, std::vector<uint8_t>& buffer,
                              CRNError* error) {
  if (refuseNullIdentity(identity.get(), error)) return false;
  buffer.insert(buffer.end(), identity->publicData().begin(), identity->publicData().end());
  return true;
}

std::shared_ptr<CRNPublicIdentity> CRNPublicIdentityCreateFromData(std::span<const uint8_t> data, CRNError* error) {
  // Decoding checks only the layout; fromPublicKeyBytes then refuses small-order points.
  std::optional<hvx::crypto::PublicIdentityFields> fields = hvx::crypto::decodePublicIdentity(data, error);
  if (!fields) return nullptr;
  return CRNPublicIdentity::fromPublicKeyBytes(fields->signingKey, fields->agreementKey, error);
}

bool CRNFIPurgeFromKeychain(const std::shared_ptr<CRNFullIdentity>& identity, CRNError* error) {
  if (refuseNullIdentity(identity.get(), error)) return false;
  // Acts on the shared object, so each holder of a pointer to this identity loses the keys.
  identity->purge();
  return true;
}

std::optional<CRNProtClass> CRNFICopyProtClass(const std::shared_ptr<CRNFullIdentity>& identity, CRNError* error) {
  if (refuseNullIdentity(identity.get(), error)) return std::nullopt;
  std::optional<CRNFullIdentity::State> state = identity->state(error);
  if (!state) return std::nullopt;
  return state->protClass;
}

bool CRNFIUpdateProtClass(const std::shared_ptr<CRNFullIdentity>& identity, CRNProtClass protClass, CRNError* error) {
  if (refuseNullIdentity(identity.get(), error)) return false;
  // Unlike creation, the class is not checked here; setProtClass judges it and reports the error.
  return identity->setProtClass(protClass, error);
}
