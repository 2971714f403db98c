#include "tools/hvx-pushd/PushCertificateAuthority.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/crypto/Curve25519Keys.h"
#include "platform/crypto/Hex.h"

namespace hvx::pushd {
namespace {

constexpr const char* kAuthorityName = "hvx-pushd push CA";
constexpr long kAuthorityValiditySeconds = 20L * 365 * 24 * 60 * 60;
constexpr long kDeviceValiditySeconds = 10L * 365 * 24 * 60 * 60;

struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Certificate = std::unique_ptr<X509, X509Deleter>;

bool addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (!extension) return false;
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate with a random positive serial, the subject CN, the validity and the public key.
Certificate startCertificate(const char* commonName, long validitySeconds, EVP_PKEY* subjectKey) {
  Certificate certificate(X509_new());
  if (!certificate) return nullptr;
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serialSet = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
  BN_free(number);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  const bool ok = serialSet && X509_set_version(certificate.get(), 2) == 1 &&
                  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) != nullptr &&
                  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), validitySeconds) != nullptr &&
                  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0) == 1 &&
                  X509_set_pubkey(certificate.get(), subjectKey) == 1;
  return ok ? std::move(certificate) : nullptr;
}

hvx::Data der(X509* certificate) {
  unsigned char* bytes = nullptr;
  const int length = i2d_X509(certificate, &bytes);
  if (length <= 0) return {};
  hvx::Data out(bytes, bytes + length);
  OPENSSL_free(bytes);
  return out;
}

Certificate parse(const hvx::Data& bytes) {
  const unsigned char* at = bytes.data();
  return Certificate(d2i_X509(nullptr, &at, static_cast<long>(bytes.size())));
}

hvx::Data makeAuthorityCertificate(const hvx::crypto::KeyRef& key) {
  Certificate certificate = startCertificate(kAuthorityName, kAuthorityValiditySeconds, key.get());
  if (!certificate) return {};
  X509* raw = certificate.get();
  const bool ok = X509_set_issuer_name(raw, X509_get_subject_name(raw)) == 1 &&
                  addExtension(raw, raw, NID_basic_constraints, "critical,CA:TRUE") &&
                  addExtension(raw, raw, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                  addExtension(raw, raw, NID_subject_key_identifier, "hash") &&
                  X509_sign(raw, key.get(), nullptr) > 0;
  return ok ? der(raw) : hvx::Data();
}

}  // namespace

std::unique_ptr<PushCertificateAuthority> PushCertificateAuthority::loadOrCreate(PushStore& store, std::string* error) {
  using hvx::crypto::CurveKeyType;
  if (std::optional<PushStore::CertificateAuthority> stored = store.certificateAuthority()) {
    auto key = hvx::crypto::curvePrivateKeyFromBytes(CurveKeyType::ed25519, stored->seed);
    if (!key || !parse(stored->certificate)) {
      *error = "the stored CA cannot be read";
      return nullptr;
    }
    return std::make_unique<PushCertificateAuthority>(*key, stored->certificate);
  }
  auto key = hvx::crypto::generateCurveKey(CurveKeyType::ed25519);
  auto seed = key ? hvx::crypto::rawPrivateKeyBytes(*key) : hvx::crypto::CryptoResult<hvx::crypto::SecretBytes>(key.error());
  hvx::Data certificate = key ? makeAuthorityCertificate(*key) : hvx::Data();
  ERR_clear_error();
  if (!seed || certificate.empty()) {
    *error = "cannot make the CA";
    return nullptr;
  }
  const hvx::Data seedBytes(seed->view().begin(), seed->view().end());
  if (!store.saveCertificateAuthority({seedBytes, certificate})) {
    *error = "cannot save the CA: " + store.lastError();
    return nullptr;
  }
  return std::make_unique<PushCertificateAuthority>(*key, certificate);
}

std::string PushCertificateAuthority::certificatePem() const {
  Certificate certificate = parse(certificate_);
  BIO* bio = BIO_new(BIO_s_mem());
  std::string pem;
  if (certificate && bio && PEM_write_bio_X509(bio, certificate.get()) == 1) {
    char* text = nullptr;
    const long length = BIO_get_mem_data(bio, &text);
    if (length > 0) pem.assign(text, static_cast<size_t>(length));
  }
  BIO_free(bio);
  return pem;
}

std::optional<hvx::Data> PushCertificateAuthority::issueDeviceCertificate(const hvx::Data& publicKey,
                                                                          const hvx::Data& token) const {
  auto subjectKey = hvx::crypto::curvePublicKeyFromBytes(hvx::crypto::CurveKeyType::ed25519, publicKey);
  Certificate issuer = parse(certificate_);
  if (!subjectKey || !issuer) return std::nullopt;
  const std::string name = hvx::crypto::hexString(token);
  Certificate certificate = startCertificate(name.c_str(), kDeviceValiditySeconds, subjectKey->get());
  if (!certificate) {
    ERR_clear_error();
    return std::nullopt;
  }
  X509* raw = certificate.get();
  const bool ok = X509_set_issuer_name(raw, X509_get_subject_name(issuer.get())) == 1 &&
                  addExtension(raw, issuer.get(), NID_basic_constraints, "critical,CA:FALSE") &&
                  addExtension(raw, issuer.get(), NID_key_usage, "critical,digitalSignature") &&
                  addExtension(raw, issuer.get(), NID_authority_key_identifier, "keyid:always") &&
                  X509_sign(raw, key_.get(), nullptr) > 0;
  hvx::Data bytes = ok ? der(raw) : hvx::Data();
  ERR_clear_error();
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

}  // namespace hvx::pushd
