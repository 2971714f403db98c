/*
 * Issues and checks X.509 certificates with an Ed25519 key, and checks the certificate requests
 * and push certificates that peers present. seed() and certificate() give the two parts from which
 * fromStored rebuilds the same authority. The name and key that verifyCertificateRequest returns
 * are in the form issue takes, and issued later recognises the result. Both authority classes keep
 * their certificate as DER, parse it for each check and leave the decision about the issuer to
 * signedBy.
 */
#include "tools/hvx-directoryd/DirectoryAuthority.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

#include "platform/crypto/Curve25519Keys.h"
#include "platform/crypto/Hex.h"
#include "tools/common/CertificateBuilding.h"

namespace hvx::directoryd {
namespace {

constexpr const char* kAuthorityName = "hvx-directoryd CA";
// Backdated five minutes so that a peer whose clock is a little behind accepts them at once.
constexpr hvx::tools::CertificateValidity kAuthorityValidity{300, 20L * 365 * 86400};
// Years of 365 days: 5 * 365 * 86400 is 157,680,000 seconds, a quarter of the authority's own
// 630,720,000.
constexpr hvx::tools::CertificateValidity kIssuedValidity{300, 5L * 365 * 86400};

using Certificate = hvx::tools::X509Certificate;
using hvx::tools::parseCertificate;

struct RequestFree {
  void operator()(X509_REQ* request) const { X509_REQ_free(request); }
};

// The subject must be a single entry and that entry a common name: "CN=a" gives "a", while "CN=a,
// O=b" and "O=b" give none. The returned text therefore stands for the whole subject.
std::optional<std::string> onlyCommonName(X509_NAME* name) {
  if (!name || X509_NAME_entry_count(name) != 1) return std::nullopt;
  X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, 0);
  if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != NID_commonName) return std::nullopt;
  unsigned char* text = nullptr;
  const int length = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(entry));
  if (length < 0) return std::nullopt;
  // OpenSSL allocated `text`, so it is copied and then freed. Copying by length keeps an embedded
  // zero byte, so a later comparison cannot stop short at it.
  std::string out(reinterpret_cast<char*>(text), static_cast<size_t>(length));
  OPENSSL_free(text);
  return out;
}

// `certificate` is signed by `issuer`'s key, names it as issuer and is valid now.
bool signedBy(X509* certificate, X509* issuer) {
  EVP_PKEY* issuerKey = X509_get0_pubkey(issuer);
  // X509_verify covers the signature alone, hence the separate tests of name and dates.
  // X509_cmp_current_time returns 0 for a time it cannot read, and the strict comparisons make
  // that a refusal at either end.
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
  hvx::Data certificate = hvx::tools::makeAuthorityCertificate(key->get(), kAuthorityName, kAuthorityValidity);
  if (certificate.empty()) return nullptr;
  return std::unique_ptr<DirectoryAuthority>(new DirectoryAuthority(*key, std::move(certificate)));
}

std::unique_ptr<DirectoryAuthority> DirectoryAuthority::fromStored(const hvx::Data& seed, const hvx::Data& certificate) {
  auto key = hvx::crypto::curvePrivateKeyFromBytes(hvx::crypto::CurveKeyType::ed25519, seed);
  Certificate parsed = parseCertificate(certificate);
  // EVP_PKEY_eq answers 1 for equal keys and 0 or a negative number otherwise, so only 1 counts.
  // With a seed from another authority, issue would sign certificates that issued then rejects.
  if (!key || !parsed || EVP_PKEY_eq(X509_get0_pubkey(parsed.get()), key->get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return std::unique_ptr<DirectoryAuthority>(new DirectoryAuthority(*key, certificate));
}

hvx::Data DirectoryAuthority::seed() const {
  // For Ed25519 the raw private key is the 32-byte seed, the form fromStored reads back. Empty
  // data means the export failed.
  auto raw = hvx::crypto::rawPrivateKeyBytes(key_);
  if (!raw) return {};
  return hvx::Data(raw->view().begin(), raw->view().end());
}

std::optional<hvx::Data> DirectoryAuthority::issue(const hvx::crypto::KeyRef& publicKey,
                                                   const std::string& commonName) const {
  // Parsed from the stored DER on each call, so threads that issue at the same time share no X509
  // object.
  Certificate issuer = parseCertificate(certificate_);
  if (!issuer || !publicKey) return std::nullopt;
  return hvx::tools::issueLeafCertificate(issuer.get(), key_.get(), publicKey.get(), commonName, kIssuedValidity);
}

bool DirectoryAuthority::issued(const hvx::Data& certificate) const {
  Certificate parsed = parseCertificate(certificate);
  Certificate issuer = parseCertificate(certificate_);
  if (!parsed || !issuer) {
    ERR_clear_error();
    return false;
  }
  return signedBy(parsed.get(), issuer.get());
}

std::optional<VerifiedCertificateRequest> verifyCertificateRequest(const hvx::Data& der) {
  const unsigned char* at = der.data();
  std::unique_ptr<X509_REQ, RequestFree> request(d2i_X509_REQ(nullptr, &at, static_cast<long>(der.size())));
  std::optional<VerifiedCertificateRequest> out;
  // d2i_X509_REQ moves `at` past what it read, so this refuses trailing bytes: a 300-byte request
  // with one byte appended leaves `at` at offset 300 of 301.
  if (request && at == der.data() + der.size()) {
    EVP_PKEY* key = X509_REQ_get0_pubkey(request.get());
    std::optional<std::string> name = onlyCommonName(X509_REQ_get_subject_name(request.get()));
    // The request is signed with the private half of the key it carries, so a valid signature
    // shows that the requester holds that private key.
    if (key && name && X509_REQ_verify(request.get(), key) == 1) {
      // `key` is borrowed from the request, which is freed on return. The extra reference is the
      // one adoptKey takes over.
      EVP_PKEY_up_ref(key);
      out = VerifiedCertificateRequest{*name, hvx::crypto::adoptKey(key)};
    }
  }
  ERR_clear_error();
  return out;
}

// Reads the key without asking who signed the certificate or whether it is in date; issued answers
// those questions.
hvx::crypto::KeyRef certificatePublicKey(const hvx::Data& certificate) {
  Certificate parsed = parseCertificate(certificate);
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
  // Takes the first certificate in the file and reads no further.
  Certificate certificate(PEM_read_X509(file, nullptr, nullptr, nullptr));
  std::fclose(file);
  ERR_clear_error();
  if (!certificate) {
    *error = path + ": not a PEM certificate";
    return nullptr;
  }
  return std::unique_ptr<PushAuthority>(new PushAuthority(hvx::tools::certificateDer(certificate.get())));
}

bool PushAuthority::certifies(const hvx::Data& pushCertificate, const hvx::Data& token) const {
  Certificate parsed = parseCertificate(pushCertificate);
  Certificate issuer = parseCertificate(certificate_);
  // An empty token would have an empty hexadecimal form and could match an empty common name, so
  // it is refused before the comparison.
  if (!parsed || !issuer || token.empty()) {
    ERR_clear_error();
    return false;
  }
  std::optional<std::string> name = onlyCommonName(X509_get_subject_name(parsed.get()));
  // The comparison is exact: token bytes 0a ff need the common name "0aff", and "0AFF" does not
  // match.
  return name && *name == hvx::crypto::hexString(token) && signedBy(parsed.get(), issuer.get());
}

}  // namespace hvx::directoryd
