#include "tools/hvx-directoryd/DirectoryAuthority.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include "platform/crypto/Curve25519Keys.h"
#include "platform/crypto/Hex.h"

namespace hvx::directoryd {
namespace {

constexpr const char* kAuthorityName = "hvx-directoryd CA";
constexpr long kAuthorityValidity = 20L * 365 * 86400;
constexpr long kIssuedValidity = 5L * 365 * 86400;

struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Certificate = std::unique_ptr<X509, Free>;

Certificate parse(const hvx::Data& der) {
  const unsigned char* at = der.data();
  Certificate certificate(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
  if (certificate && at != der.data() + der.size()) certificate.reset();
  return certificate;
}

hvx::Data encode(X509* certificate) {
  unsigned char* bytes = nullptr;
  const int length = i2d_X509(certificate, &bytes);
  if (length <= 0) return {};
  hvx::Data out(bytes, bytes + length);
  OPENSSL_free(bytes);
  return out;
}

bool extend(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

// Subject, random positive serial, validity from now and the key; version 3.
Certificate begin(const std::string& commonName, long validity, EVP_PKEY* key) {
  Certificate certificate(X509_new());
  unsigned char serial[8];
  if (!certificate || RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serialSet = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
  BN_free(number);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  const bool ok = serialSet && X509_set_version(certificate.get(), 2) == 1 &&
                  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -300) &&
                  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), validity) &&
                  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1 &&
                  X509_set_pubkey(certificate.get(), key) == 1;
  return ok ? std::move(certificate) : nullptr;
}

std::optional<std::string> onlyCommonName(X509_NAME* name) {
  if (!name || X509_NAME_entry_count(name) != 1) return std::nullopt;
  X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, 0);
  if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != NID_commonName) return std::nullopt;
  unsigned char* text = nullptr;
  const int length = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(entry));
  if (length < 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(text), static_cast<size_t>(length));
  OPENSSL_free(text);
  return out;
}

// `certificate` is signed by `issuer`'s key, names it as issuer and is valid now.
bool signedBy(X509* certificate, X509* issuer) {
  EVP_PKEY* issuerKey = X509_get0_pubkey(issuer);
  const bool ok = issuerKey && X509_verify(certificate, issuerKey) == 1 &&
                  X509_NAME_cmp(X509_get_issuer_name(certificate), X509_get_subject_name(issuer)) == 0 &&
                  X509_cmp_current_time(X509_get0_notBefore(certificate)) < 0 &&
                  X509_cmp_current_time(X509_get0_notAfter(certificate)) > 0;
  ERR_clear_error();
  return ok;
}

}  // namespace

std::unique_ptr<DirectoryAuthority> DirectoryAuthority::create() {
  auto key = hvx::crypto::generateCurveKey(hvx::crypto::CurveKeyType::ed25519);
  if (!key) return nullptr;
  Certificate certificate = begin(kAuthorityName, kAuthorityValidity, key->get());
  if (!certificate) return nullptr;
  X509* raw = certificate.get();
  const bool ok = X509_set_issuer_name(raw, X509_get_subject_name(raw)) == 1 &&
                  extend(raw, raw, NID_basic_constraints, "critical,CA:TRUE") &&
                  extend(raw, raw, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                  extend(raw, raw, NID_subject_key_identifier, "hash") && X509_sign(raw, key->get(), nullptr) > 0;
  ERR_clear_error();
  if (!ok) return nullptr;
  return std::unique_ptr<DirectoryAuthority>(new DirectoryAuthority(*key, encode(raw)));
}

std::unique_ptr<DirectoryAuthority> DirectoryAuthority::fromStored(const hvx::Data& seed, const hvx::Data& certificate) {
  auto key = hvx::crypto::curvePrivateKeyFromBytes(hvx::crypto::CurveKeyType::ed25519, seed);
  Certificate parsed = parse(certificate);
  if (!key || !parsed || EVP_PKEY_eq(X509_get0_pubkey(parsed.get()), key->get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return std::unique_ptr<DirectoryAuthority>(new DirectoryAuthority(*key, certificate));
}

hvx::Data DirectoryAuthority::seed() const {
  auto raw = hvx::crypto::rawPrivateKeyBytes(key_);
  if (!raw) return {};
  return hvx::Data(raw->view().begin(), raw->view().end());
}

std::optional<hvx::Data> DirectoryAuthority::issue(const hvx::crypto::KeyRef& publicKey,
                                                   const std::string& commonName) const {
  Certificate issuer = parse(certificate_);
  if (!issuer || !publicKey || commonName.empty()) return std::nullopt;
  Certificate certificate = begin(commonName, kIssuedValidity, publicKey.get());
  if (!certificate) return std::nullopt;
  X509* raw = certificate.get();
  const bool ok = X509_set_issuer_name(raw, X509_get_subject_name(issuer.get())) == 1 &&
                  extend(raw, issuer.get(), NID_basic_constraints, "critical,CA:FALSE") &&
                  extend(raw, issuer.get(), NID_key_usage, "critical,digitalSignature") &&
                  extend(raw, issuer.get(), NID_authority_key_identifier, "keyid:always") &&
                  X509_sign(raw, key_.get(), nullptr) > 0;
  ERR_clear_error();
  if (!ok) return std::nullopt;
  return encode(raw);
}

bool DirectoryAuthority::issued(const hvx::Data& certificate) const {
  Certificate parsed = parse(certificate);
  Certificate issuer = parse(certificate_);
  if (!parsed || !issuer) {
    ERR_clear_error();
    return false;
  }
  return signedBy(parsed.get(), issuer.get());
}

std::optional<VerifiedCertificateRequest> verifyCertificateRequest(const hvx::Data& der) {
  const unsigned char* at = der.data();
  std::unique_ptr<X509_REQ, Free> request(d2i_X509_REQ(nullptr, &at, static_cast<long>(der.size())));
  std::optional<VerifiedCertificateRequest> out;
  if (request && at == der.data() + der.size()) {
    EVP_PKEY* key = X509_REQ_get0_pubkey(request.get());
    std::optional<std::string> name = onlyCommonName(X509_REQ_get_subject_name(request.get()));
    if (key && name && X509_REQ_verify(request.get(), key) == 1) {
      EVP_PKEY_up_ref(key);
      out = VerifiedCertificateRequest{*name, hvx::crypto::adoptKey(key)};
    }
  }
  ERR_clear_error();
  return out;
}

hvx::crypto::KeyRef certificatePublicKey(const hvx::Data& certificate) {
  Certificate parsed = parse(certificate);
  EVP_PKEY* key = parsed ? X509_get0_pubkey(parsed.get()) : nullptr;
  ERR_clear_error();
  if (!key) return nullptr;
  EVP_PKEY_up_ref(key);
  return hvx::crypto::adoptKey(key);
}

std::unique_ptr<PushAuthority> PushAuthority::load(const std::string& path, std::string* error) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (!file) {
    *error = path + ": cannot be read";
    return nullptr;
  }
  Certificate certificate(PEM_read_X509(file, nullptr, nullptr, nullptr));
  std::fclose(file);
  ERR_clear_error();
  if (!certificate) {
    *error = path + ": not a PEM certificate";
    return nullptr;
  }
  return std::unique_ptr<PushAuthority>(new PushAuthority(encode(certificate.get())));
}

bool PushAuthority::certifies(const hvx::Data& pushCertificate, const hvx::Data& token) const {
  Certificate parsed = parse(pushCertificate);
  Certificate issuer = parse(certificate_);
  if (!parsed || !issuer || token.empty()) {
    ERR_clear_error();
    return false;
  }
  std::optional<std::string> name = onlyCommonName(X509_get_subject_name(parsed.get()));
  return name && *name == hvx::crypto::hexString(token) && signedBy(parsed.get(), issuer.get());
}

}  // namespace hvx::directoryd
