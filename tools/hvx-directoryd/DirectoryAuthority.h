#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/crypto/KeyRef.h"
#include "platform/value/Data.h"

namespace hvx::directoryd {

// The directory server's certificate authority: an Ed25519 key with a self-signed CA
// certificate. It issues the authentication certificates (for the key of a verified
// certificate request) and the registration certificates, and recognises what it issued.
// Immutable after it is made; any thread.
class DirectoryAuthority {
 public:
  // A new authority; null when OpenSSL refuses.
  static std::unique_ptr<DirectoryAuthority> create();
  // The authority of a stored seed and certificate; null when they do not read or match.
  static std::unique_ptr<DirectoryAuthority> fromStored(const hvx::Data& seed, const hvx::Data& certificate);

  const hvx::Data& certificate() const { return certificate_; }
  hvx::Data seed() const;

  // A certificate (DER) for `publicKey` whose subject is "CN=`commonName`"; none on failure.
  std::optional<hvx::Data> issue(const hvx::crypto::KeyRef& publicKey, const std::string& commonName) const;
  // True when `certificate` is one DER certificate this authority signed and it is in its
  // validity period.
  bool issued(const hvx::Data& certificate) const;

 private:
  DirectoryAuthority(hvx::crypto::KeyRef key, hvx::Data certificate)
      : key_(std::move(key)), certificate_(std::move(certificate)) {}

  hvx::crypto::KeyRef key_;
  hvx::Data certificate_;
};

// A certificate signing request whose self-signature verifies: its common name and key.
struct VerifiedCertificateRequest {
  std::string commonName;
  hvx::crypto::KeyRef publicKey;
};
// None for bytes that are not one DER request, a request without one common name, or one whose
// signature does not verify.
std::optional<VerifiedCertificateRequest> verifyCertificateRequest(const hvx::Data& der);

// The public key of a DER certificate; null when it does not read.
hvx::crypto::KeyRef certificatePublicKey(const hvx::Data& certificate);

// The push CA of --push-ca (a PEM certificate): whether a push certificate is one it signed for
// `token` (subject "CN=" the token in lower-case hexadecimal).
class PushAuthority {
 public:
  // Null with `error` set when the file does not hold a PEM certificate.
  static std::unique_ptr<PushAuthority> load(const std::string& path, std::string* error);
  bool certifies(const hvx::Data& pushCertificate, const hvx::Data& token) const;

 private:
  explicit PushAuthority(hvx::Data certificate) : certificate_(std::move(certificate)) {}
  hvx::Data certificate_;
};

}  // namespace hvx::directoryd
