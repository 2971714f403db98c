#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/crypto/CRNError.h"
#include "platform/crypto/CRNProtClass.h"
#include "platform/crypto/CRNPublicIdentity.h"
#include "platform/crypto/KeyRef.h"

// A message-protection full identity: the Ed25519 signing key and the X25519 agreement key of
// this device, with the protection-class attribute of those keys. Held through shared_ptr; its
// methods are safe to call from any thread at once.
//
// The stand-in keeps no key store of its own: the keys live in this object, and the key
// manager stores the identity's serialization in the credential store. Purging the identity
// therefore drops its private keys from this object, after which every operation on it fails
// with kCRNErrorInvalidItemRef (-25304), as an identity whose keys were deleted does. Keys
// that an operation already took stay valid until that operation lets them go.
class CRNFullIdentity {
 public:
  // Builds an identity from two private keys (Ed25519 and X25519). Any thread.
  // Success: the identity. Failure: null, with kCRNErrorParam (null or wrong-type keys or an
  // unknown class) or kCRNErrorInternal.
  static std::shared_ptr<CRNFullIdentity> fromPrivateKeys(hvx::crypto::KeyRef signingKey,
                                                          hvx::crypto::KeyRef agreementKey, CRNProtClass protClass,
                                                          CRNError* error);

  // Everything an operation needs, read in one step so a concurrent purge or class change is
  // seen either entirely or not at all.
  struct State {
    hvx::crypto::KeyRef signingKey;    // Ed25519 private key
    hvx::crypto::KeyRef agreementKey;  // X25519 private key
    CRNProtClass protClass;
    std::shared_ptr<CRNPublicIdentity> publicIdentity;
  };

  // Success: the state. Failure: none, with kCRNErrorInvalidItemRef once purged.
  std::optional<State> state(CRNError* error) const;

  // Changes the protection-class attribute. Success: true. Failure: false, with
  // kCRNErrorParam (not A, C or D) or kCRNErrorInvalidItemRef once purged.
  bool setProtClass(CRNProtClass protClass, CRNError* error);

  // Drops the private keys for good. Idempotent.
  void purge();
  bool isPurged() const;

  // "<CRNFullIdentity class D 1a2b3c4d>" (class and the public fingerprint; "purged" once
  // purged). Never shows private material.
  std::string description() const;

  struct Components;  // what fromPrivateKeys assembles; private to the library
  explicit CRNFullIdentity(Components parts);

 private:
  mutable std::mutex mutex_;
  hvx::crypto::KeyRef signingKey_;    // null once purged
  hvx::crypto::KeyRef agreementKey_;  // null once purged
  CRNProtClass protClass_;
  const std::shared_ptr<CRNPublicIdentity> publicIdentity_;
};
