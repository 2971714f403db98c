/*
 * Builds and signs a certificate request for an RSA key pair. A user ID is hashed into a common
 * name, which then takes the same path as a name given directly: keys are checked, then the name,
 * then the request is filled, signed and encoded. Failures after an OpenSSL call clear its
 * per-thread error queue, so that old entries are not taken for those of a later call.
 */
#include "platform/crypto/CertificateRequest.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "platform/crypto/Digest.h"
#include "platform/crypto/Hex.h"
#include "platform/crypto/OpenSslHandles.h"

namespace hvx::crypto {
namespace {

constexpr size_t kCommonNameMaxLength = 64;  // ub-common-name of X.520

bool holdsRSAPrivateKey(const KeyRef& key) { return EVP_PKEY_is_a(key.get(), "RSA") == 1 && holdsPrivateKey(key); }

}  // namespace

std::string certificateRequestCommonNameForUserID(std::string_view userID) {
  auto digest = sha1(ByteView(reinterpret_cast<const uint8_t*>(userID.data()), userID.size()));
  // A failed hash gives an empty name, which the request builder then refuses as invalidLength.
  return digest ? hexString(*digest, HexCase::upper) : std::string();
}

CryptoResult<Bytes> certificateRequestWithCommonName(const KeyRef& publicKey, const KeyRef& privateKey,
                                                     std::string_view commonName) {
  if (!publicKey || !privateKey || !holdsRSAPrivateKey(privateKey)) return CryptoError::invalidKey;
  // Only the private key's type was checked above; a match here also proves that the public key is
  // RSA. Anything but 1 is a refusal, since mismatched types give a negative result.
  if (EVP_PKEY_eq(publicKey.get(), privateKey.get()) != 1) {
    clearOpenSslErrors();
    return CryptoError::invalidKey;
  }
  // The size is in bytes, and the bound also keeps the cast to int below in range.
  if (commonName.empty() || commonName.size() > kCommonNameMaxLength) return CryptoError::invalidLength;

  CertificateRequestHandle request(X509_REQ_new());
  NameHandle subject(X509_NAME_new());
  if (!request || !subject) return CryptoError::backendFailure;
  if (X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName.data()),
                                 static_cast<int>(commonName.size()), -1, 0) != 1) {
    clearOpenSslErrors();
    return CryptoError::invalidLength;  // not UTF-8, or outside the length bounds of a common name
  }
  if (X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1 ||
      X509_REQ_set_subject_name(request.get(), subject.get()) != 1 ||
      X509_REQ_set_pubkey(request.get(), publicKey.get()) != 1) {
    clearOpenSslErrors();
    return CryptoError::backendFailure;
  }
  // Signing comes last because the signature covers the version, subject and public key set above.
  // Success returns the signature's size, not 1.
  if (X509_REQ_sign(request.get(), privateKey.get(), EVP_sha256()) <= 0) {
    clearOpenSslErrors();
    return CryptoError::backendFailure;
  }
  int length = i2d_X509_REQ(request.get(), nullptr);
  if (length <= 0) {
    clearOpenSslErrors();
    return CryptoError::backendFailure;
  }
  Bytes der(static_cast<size_t>(length));
  // i2d_X509_REQ moves the pointer it is given past the bytes written, so it gets a copy; the null
  // call above only measured.
  uint8_t* p = der.data();
  if (i2d_X509_REQ(request.get(), &p) != length) {
    clearOpenSslErrors();
    return CryptoError::backendFailure;
  }
  return der;
}

CryptoResult<Bytes> certificateRequestForUserID(std::string_view userID, const KeyRef& publicKey,
                                                const KeyRef& privateKey) {
  return certificateRequestWithCommonName(publicKey, privateKey, certificateRequestCommonNameForUserID(userID));
}

}  // namespace hvx::crypto
