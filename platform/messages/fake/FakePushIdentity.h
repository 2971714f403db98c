#pragma once

#include <memory>

#include "platform/crypto/KeyRef.h"
#include "platform/value/Data.h"

namespace hvx {

// A push identity made on the device, standing in for the one the push service issues until a
// push connection provides it: an Ed25519 key pair and a self-signed X.509 certificate (DER)
// for that key, subject and issuer CN "halvix fake push identity", valid for a year from its
// creation. Senders attach it as pushCertificate and pushPrivateKey. Immutable; any thread.
class FakePushIdentity {
 public:
  // A new identity, or null when the key or certificate cannot be made (logged). Any thread.
  static std::shared_ptr<const FakePushIdentity> generate();

  const hvx::Data& certificate() const { return certificate_; }
  const hvx::crypto::KeyRef& privateKey() const { return privateKey_; }
  const hvx::crypto::KeyRef& publicKey() const { return publicKey_; }

  FakePushIdentity(hvx::Data certificate, hvx::crypto::KeyRef privateKey, hvx::crypto::KeyRef publicKey)
      : certificate_(std::move(certificate)), privateKey_(std::move(privateKey)), publicKey_(std::move(publicKey)) {}

 private:
  hvx::Data certificate_;
  hvx::crypto::KeyRef privateKey_;
  hvx::crypto::KeyRef publicKey_;
};

}  // namespace hvx
