#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypto/KeyRef.h"

namespace hvx::test {

// A self-signed X.509 certificate (DER) for `key`, valid for a day from now: RSA signs it with
// SHA-256, Ed25519 as it is. Empty when OpenSSL refuses. For tests that need a certificate of a
// key they made.
inline std::vector<uint8_t> selfSignedCertificate(const hvx::crypto::KeyRef& key, const std::string& commonName) {
  std::unique_ptr<X509, void (*)(X509*)> certificate(X509_new(), X509_free);
  if (!certificate || !key) return {};
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(certificate.get(), name);
  X509_set_pubkey(certificate.get(), key.get());
  const EVP_MD* digest = EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (X509_sign(certificate.get(), key.get(), digest) <= 0) return {};
  int length = i2d_X509(certificate.get(), nullptr);
  if (length <= 0) return {};
  std::vector<uint8_t> der(static_cast<size_t>(length));
  unsigned char* cursor = der.data();
  i2d_X509(certificate.get(), &cursor);
  return der;
}

// A fresh key of an OpenSSL algorithm name ("ED25519", "RSA", "EC" P-256), or null.
inline hvx::crypto::KeyRef generateTestKey(const char* algorithm) {
  EVP_PKEY* key = nullptr;
  if (std::string(algorithm) == "EC") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else if (std::string(algorithm) == "RSA") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  } else {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm);
  }
  return hvx::crypto::adoptKey(key);
}

}  // namespace hvx::test
