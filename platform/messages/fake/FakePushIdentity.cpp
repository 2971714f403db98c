#include "platform/messages/fake/FakePushIdentity.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "platform/crypto/Curve25519Keys.h"
#include "platform/log/QLLog.h"

namespace hvx {
namespace {

constexpr long kValiditySeconds = 365L * 24 * 60 * 60;
constexpr const char* kCommonName = "halvix fake push identity";

struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

// A self-signed certificate for `key`, DER; empty on failure.
hvx::Data selfSignedCertificate(const hvx::crypto::KeyRef& key) {
  std::unique_ptr<X509, X509Deleter> certificate(X509_new());
  if (!certificate) return {};
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return {};
  serial[0] &= 0x7f;  // a positive serial number
  BIGNUM* serialNumber = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serialSet = serialNumber && BN_to_ASN1_INTEGER(serialNumber, X509_get_serialNumber(certificate.get()));
  BN_free(serialNumber);
  if (!serialSet) return {};
  X509_NAME* name = X509_get_subject_name(certificate.get());
  const bool ok = X509_set_version(certificate.get(), 2) == 1 &&
                  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) != nullptr &&
                  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kValiditySeconds) != nullptr &&
                  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                             reinterpret_cast<const unsigned char*>(kCommonName), -1, -1, 0) == 1 &&
                  X509_set_issuer_name(certificate.get(), name) == 1 &&
                  X509_set_pubkey(certificate.get(), key.get()) == 1 &&
                  X509_sign(certificate.get(), key.get(), nullptr) > 0;
  if (!ok) return {};
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate.get(), &der);
  if (length <= 0) return {};
  hvx::Data bytes(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

}  // namespace

std::shared_ptr<const FakePushIdentity> FakePushIdentity::generate() {
  auto privateKey = hvx::crypto::generateCurveKey(hvx::crypto::CurveKeyType::ed25519);
  if (!privateKey) {
    QLWarn("Could not make the key of the fake push identity");
    return nullptr;
  }
  auto publicBytes = hvx::crypto::rawPublicKeyBytes(*privateKey);
  auto publicKey = publicBytes ? hvx::crypto::curvePublicKeyFromBytes(hvx::crypto::CurveKeyType::ed25519, *publicBytes)
                               : hvx::crypto::CryptoResult<hvx::crypto::KeyRef>(publicBytes.error());
  hvx::Data certificate = selfSignedCertificate(*privateKey);
  if (!publicKey || certificate.empty()) {
    ERR_clear_error();
    QLWarn("Could not make the certificate of the fake push identity");
    return nullptr;
  }
  return std::make_shared<const FakePushIdentity>(std::move(certificate), *privateKey, *publicKey);
}

}  // namespace hvx
