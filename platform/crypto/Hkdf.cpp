/*
 * Derives key bytes by passing the inputs to OpenSSL's HKDF as a parameter list. The algorithm
 * object is fetched once and shared; each call has its own context.
 */
#include "platform/crypto/Hkdf.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "platform/crypto/OpenSslHandles.h"

namespace hvx::crypto {

CryptoResult<Bytes> hkdfSHA256(ByteView inputKeyMaterial, ByteView salt, ByteView info, size_t length) {
  // The upper limit is 255 blocks of 32 bytes, so 8160 is accepted and 8161 refused.
  if (inputKeyMaterial.empty() || length == 0 || length > kHKDFSHA256MaxLength) return CryptoError::invalidLength;
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return CryptoError::backendFailure;
  KdfContext context(EVP_KDF_CTX_new(kdf));
  if (!context) return CryptoError::backendFailure;
  auto pointer = [](ByteView v) { return const_cast<uint8_t*>(v.data()); };
  // Room for digest, key, salt, info and the end marker; without salt and info the marker lands at
  // index 2. The entries point at the caller's bytes rather than copying them.
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, pointer(inputKeyMaterial), inputKeyMaterial.size());
  if (!salt.empty()) params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, pointer(salt), salt.size());
  if (!info.empty()) params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, pointer(info), info.size());
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(length);
  if (EVP_KDF_derive(context.get(), out.data(), out.size(), params) != 1) {
    clearOpenSslErrors();
    return CryptoError::backendFailure;
  }
  return out;
}

}  // namespace hvx::crypto
