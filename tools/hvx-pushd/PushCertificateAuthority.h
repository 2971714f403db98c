#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/crypto/KeyRef.h"
#include "platform/value/Data.h"
#include "tools/hvx-pushd/PushStore.h"

namespace hvx::pushd {

// The server's certificate authority: an Ed25519 key and a self-signed CA certificate, made at
// the first start and kept in the store. It issues each device a certificate for the device's
// key whose subject names the device's push token (docs/formats.md, "Push service").
// Immutable after load; any thread.
class PushCertificateAuthority {
 public:
  // The stored authority, or a new one saved to `store`. Null with `error` set on failure.
  static std::unique_ptr<PushCertificateAuthority> loadOrCreate(PushStore& store, std::string* error);

  const hvx::Data& certificate() const { return certificate_; }
  // The certificate in PEM, for the file other tools read.
  std::string certificatePem() const;

  // A certificate for the 32-byte Ed25519 `publicKey` and `token`; none on failure.
  std::optional<hvx::Data> issueDeviceCertificate(const hvx::Data& publicKey, const hvx::Data& token) const;

  PushCertificateAuthority(hvx::crypto::KeyRef key, hvx::Data certificate)
      : key_(std::move(key)), certificate_(std::move(certificate)) {}

 private:
  hvx::crypto::KeyRef key_;
  hvx::Data certificate_;
};

}  // namespace hvx::pushd
