/*
 * Builds, signs, reads and converts X.509 certificates with OpenSSL. Both makers begin with
 * startCertificate for the common fields, then set the issuer name, add extensions, sign, and
 * return DER. Signing comes last because the signature covers everything set before it. Failures
 * come back as an empty or null result, and the makers clear OpenSSL's error queue on the way out.
 */
#include "tools/common/CertificateBuilding.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace hvx::tools {
namespace {

bool addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The context lets values such as hash and keyid:always be computed from the subject's and the
  // issuer's certificates.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (!extension) return false;
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not the add worked.
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate with a random positive serial, the subject CN, the validity and the public key.
X509Certificate startCertificate(const std::string& commonName, CertificateValidity validity, EVP_PKEY* subjectKey) {
  X509Certificate certificate(X509_new());
  unsigned char serial[8];
  if (!certificate || RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // Clears the top bit, so 0xff becomes 0x7f and the DER integer stays positive without a leading
  // zero byte.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serialSet = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
  BN_free(number);
  // The name belongs to the certificate, so the entry added below edits it in place and it must
  // not be freed.
  X509_NAME* name = X509_get_subject_name(certificate.get());
  // Version numbers count from zero, so 2 means version 3. Both times are offsets from now: a
  // backdate of 3600 and a validity of 86400 give a window of 25 hours.
  const bool ok = serialSet && X509_set_version(certificate.get(), 2) == 1 &&
                  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -validity.backdateSeconds) != nullptr &&
                  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), validity.validitySeconds) != nullptr &&
                  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1 &&
                  X509_set_pubkey(certificate.get(), subjectKey) == 1;
  return ok ? std::move(certificate) : nullptr;
}

}  // namespace

X509Certificate parseCertificate(const hvx::Data& der) {
  const unsigned char* at = der.data();
  X509Certificate certificate(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
  // d2i_X509 moves the pointer past what it read. With a 500-byte certificate in 501 bytes it
  // stops one short of the end, and the input is refused.
  if (certificate && at != der.data() + der.size()) certificate.reset();
  if (!certificate) ERR_clear_error();
  return certificate;
}

hvx::Data certificateDer(X509* certificate) {
  unsigned char* bytes = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, and the caller releases it with
  // OPENSSL_free.
  const int length = i2d_X509(certificate, &bytes);
  if (length <= 0) return {};
  hvx::Data out(bytes, bytes + length);
  OPENSSL_free(bytes);
  return out;
}

std::string certificatePem(const hvx::Data& der) {
  X509Certificate certificate = parseCertificate(der);
  BIO* bio = BIO_new(BIO_s_mem());
  std::string pem;
  if (certificate && bio && PEM_write_bio_X509(bio, certificate.get()) == 1) {
    char* text = nullptr;
    // The text pointer refers to memory inside the BIO, so it is copied before BIO_free.
    const long length = BIO_get_mem_data(bio, &text);
    if (length > 0) pem.assign(text, static_cast<size_t>(length));
  }
  BIO_free(bio);
  return pem;
}

hvx::Data makeAuthorityCertificate(EVP_PKEY* key, const std::string& commonName, CertificateValidity validity) {
  X509Certificate certificate = startCertificate(commonName, validity, key);
  X509* raw = certificate.get();
  // Issuer and subject are the same name here. The key identifier is a hash of the public key that
  // startCertificate has already set. The null digest suits Ed25519, which takes no separate one.
  const bool ok = raw && X509_set_issuer_name(raw, X509_get_subject_name(raw)) == 1 &&
                  addExtension(raw, raw, NID_basic_constraints, "critical,CA:TRUE") &&
                  addExtension(raw, raw, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                  addExtension(raw, raw, NID_subject_key_identifier, "hash") && X509_sign(raw, key, nullptr) > 0;
  hvx::Data bytes = ok ? certificateDer(raw) : hvx::Data();
  ERR_clear_error();
  return bytes;
}

std::optional<hvx::Data> issueLeafCertificate(X509* issuer, EVP_PKEY* issuerKey, EVP_PKEY* subjectKey,
                                              const std::string& commonName, CertificateValidity validity) {
  if (!issuer || !issuerKey || !subjectKey || commonName.empty()) return std::nullopt;
  X509Certificate certificate = startCertificate(commonName, validity, subjectKey);
  X509* raw = certificate.get();
  // The issuer's subject becomes the leaf's issuer name. keyid:always fails when the issuer has no
  // subject key identifier, which is why the authority certificate above includes one. issuerKey
  // must match the issuer's public key, or the leaf will not verify against it.
  const bool ok = raw && X509_set_issuer_name(raw, X509_get_subject_name(issuer)) == 1 &&
                  addExtension(raw, issuer, NID_basic_constraints, "critical,CA:FALSE") &&
                  addExtension(raw, issuer, NID_key_usage, "critical,digitalSignature") &&
                  addExtension(raw, issuer, NID_authority_key_identifier, "keyid:always") &&
                  X509_sign(raw, issuerKey, nullptr) > 0;
  hvx::Data bytes = ok ? certificateDer(raw) : hvx::Data();
  ERR_clear_error();
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

}  // namespace hvx::tools
