#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/value/Data.h"

namespace hvx::tools {

// The X.509 pieces the loopback servers' certificate authorities are made of: a self-signed CA
// certificate for an Ed25519 key, and leaf certificates it signs (version 3, a random positive
// 64-bit serial, subject "CN=<name>").
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Certificate = std::unique_ptr<X509, X509Free>;

// The validity of a certificate: from `backdateSeconds` before now for `validitySeconds` after now.
struct CertificateValidity {
  long backdateSeconds = 0;
  long validitySeconds = 0;
};

// One whole DER certificate (trailing bytes refused); null otherwise.
X509Certificate parseCertificate(const hvx::Data& der);
// The DER of `certificate`; empty on failure.
hvx::Data certificateDer(X509* certificate);
// The PEM text of a DER certificate; empty when it does not read.
std::string certificatePem(const hvx::Data& der);

// The self-signed CA certificate (DER) of `key`, named `commonName`: basic constraints CA, key
// usage keyCertSign and cRLSign, a subject key identifier. Empty on failure.
hvx::Data makeAuthorityCertificate(EVP_PKEY* key, const std::string& commonName, CertificateValidity validity);
// A leaf certificate (DER) for `subjectKey` named `commonName`, issued by the CA certificate
// `issuer` and signed with its `issuerKey`: not a CA, key usage digitalSignature, the
// authority key identifier. None on failure.
std::optional<hvx::Data> issueLeafCertificate(X509* issuer, EVP_PKEY* issuerKey, EVP_PKEY* subjectKey,
                                              const std::string& commonName, CertificateValidity validity);

}  // namespace hvx::tools
