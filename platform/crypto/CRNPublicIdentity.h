#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/crypto/CRNError.h"
#include "platform/crypto/KeyRef.h"

// A message-protection public identity: the Ed25519 key that checks a peer's signatures and the
// X25519 key that messages to it are agreed with. Immutable once made, so one object may be
// shared by any number of threads. Made by `CRNPublicIdentityCreateFromData` and
// `CRNPublicIdentityCopyFromPrivate`.
class CRNPublicIdentity {
 public:
  // Checks the two raw public keys (32 bytes each, neither a small-order point) and builds the
  // identity with its 66-byte public data. Any thread.
  // Success: the identity. Failure: null, with kCRNErrorParam (a key not 32 bytes),
  // kCRNErrorInvalidKey (a small-order point) or kCRNErrorInternal.
  static std::shared_ptr<CRNPublicIdentity> fromPublicKeyBytes(std::span<const uint8_t> signingKey,
                                                               std::span<const uint8_t> agreementKey, CRNError* error);

  const std::vector<uint8_t>& publicData() const { return publicData_; }  // the 66 bytes
  const hvx::crypto::KeyRef& signingKey() const { return signingKey_; }      // Ed25519, public only
  const hvx::crypto::KeyRef& agreementKey() const { return agreementKey_; }  // X25519, public only
  const std::vector<uint8_t>& fingerprint() const { return fingerprint_; }   // SHA-256 of publicData()

  // Two identities are the same when their public data are.
  bool isEqual(const CRNPublicIdentity& other) const { return publicData_ == other.publicData_; }

  // "<CRNPublicIdentity 1a2b3c4d>": the first four fingerprint bytes.
  std::string description() const;

  struct Components;  // what fromPublicKeyBytes assembles; private to the library
  explicit CRNPublicIdentity(Components parts);

 private:
  hvx::crypto::KeyRef signingKey_;
  hvx::crypto::KeyRef agreementKey_;
  std::vector<uint8_t> publicData_;
  std::vector<uint8_t> fingerprint_;
};
