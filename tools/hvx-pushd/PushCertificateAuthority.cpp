/*
 * Loads the push CA from the store, or generates and saves one, and signs device certificates with
 * it. The key is stored as its raw seed beside the encoded certificate, and both are parsed again
 * on a later start. Issuing changes no member: it parses the CA certificate for the issuer, wraps
 * the device's public key and signs with the CA key.
 */
#include "tools/hvx-pushd/PushCertificateAuthority.h"

#include <openssl/err.h>

#include "platform/crypto/Curve25519Keys.h"
#include "platform/crypto/Hex.h"
#include "tools/common/CertificateBuilding.h"

namespace hvx::pushd {
namespace {

constexpr const char* kAuthorityName = "hvx-pushd push CA";
// In seconds, with years of 365 days: 20 years are 630,720,000 s, and the device validity below is
// half that.
constexpr hvx::tools::CertificateValidity kAuthorityValidity{0, 20L * 365 * 24 * 60 * 60};
constexpr hvx::tools::CertificateValidity kDeviceValidity{0, 10L * 365 * 24 * 60 * 60};

}  // namespace

std::unique_ptr<PushCertificateAuthority> PushCertificateAuthority::loadOrCreate(PushStore& store, std::string* error) {
  using hvx::crypto::CurveKeyType;
  if (std::optional<PushStore::CertificateAuthority> stored = store.certificateAuthority()) {
    auto key = hvx::crypto::curvePrivateKeyFromBytes(CurveKeyType::ed25519, stored->seed);
    // An unreadable stored authority is an error, not a reason to make a new one: device
    // certificates signed by the old key would not verify against a replacement.
    if (!key || !hvx::tools::parseCertificate(stored->certificate)) {
      *error = "the stored CA cannot be read";
      return nullptr;
    }
    return std::make_unique<PushCertificateAuthority>(*key, stored->certificate);
  }
  auto key = hvx::crypto::generateCurveKey(CurveKeyType::ed25519);
  // When key generation failed, its error is carried into `seed`, so the single check below covers
  // the key, the seed and the certificate.
  auto seed = key ? hvx::crypto::rawPrivateKeyBytes(*key) : hvx::crypto::CryptoResult<hvx::crypto::SecretBytes>(key.error());
  hvx::Data certificate =
      key ? hvx::tools::makeAuthorityCertificate(key->get(), kAuthorityName, kAuthorityValidity) : hvx::Data();
  // OpenSSL's error queue is per thread; entries left here could be mistaken for the failure of a
  // later, unrelated call.
  ERR_clear_error();
  if (!seed || certificate.empty()) {
    *error = "cannot make the CA";
    return nullptr;
  }
  const hvx::Data seedBytes(seed->view().begin(), seed->view().end());
  // Saving comes before returning, so no certificate is issued under an authority that the next
  // start could not load.
  if (!store.saveCertificateAuthority({seedBytes, certificate})) {
    *error = "cannot save the CA: " + store.lastError();
    return nullptr;
  }
  return std::make_unique<PushCertificateAuthority>(*key, certificate);
}

std::string PushCertificateAuthority::certificatePem() const { return hvx::tools::certificatePem(certificate_); }

std::optional<hvx::Data> PushCertificateAuthority::issueDeviceCertificate(const hvx::Data& publicKey,
                                                                          const hvx::Data& token) const {
  auto subjectKey = hvx::crypto::curvePublicKeyFromBytes(hvx::crypto::CurveKeyType::ed25519, publicKey);
  hvx::tools::X509Certificate issuer = hvx::tools::parseCertificate(certificate_);
  if (!subjectKey || !issuer) return std::nullopt;
  // The token goes into the certificate as hex text, two digits per byte, since raw token bytes
  // are not printable.
  return hvx::tools::issueLeafCertificate(issuer.get(), key_.get(), subjectKey->get(), hvx::crypto::hexString(token),
                                          kDeviceValidity);
}

}  // namespace hvx::pushd
