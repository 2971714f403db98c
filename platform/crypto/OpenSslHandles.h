#pragma once

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/x509.h>

#include <memory>

namespace hvx::crypto {

// Owners for the OpenSSL objects that live only inside one call of this library.
struct OpenSslDeleter {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, OpenSslDeleter>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, OpenSslDeleter>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, OpenSslDeleter>;
using MacContext = std::unique_ptr<EVP_MAC_CTX, OpenSslDeleter>;
using KdfContext = std::unique_ptr<EVP_KDF_CTX, OpenSslDeleter>;
using CertificateRequestHandle = std::unique_ptr<X509_REQ, OpenSslDeleter>;
using NameHandle = std::unique_ptr<X509_NAME, OpenSslDeleter>;
using PrivateKeyInfoHandle = std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpenSslDeleter>;

// Drops whatever OpenSSL queued on this thread's error stack, so that a refused input does not
// leave stale entries behind for the next caller.
void clearOpenSslErrors();

}  // namespace hvx::crypto
