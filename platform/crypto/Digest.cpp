/*
 * Computes SHA-1 and SHA-256 digests and HMACs in one shot. The four public functions only choose
 * an algorithm; digest() and hmac() do the work and report OpenSSL failures as backendFailure.
 * Algorithm objects are fetched once and shared by later calls, while working state belongs to a
 * single call.
 */
#include "platform/crypto/Digest.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "platform/crypto/OpenSslHandles.h"

namespace hvx::crypto {
namespace {

// Fetched once per process: an implicit fetch on every call costs more than hashing a short input.
const EVP_MD* fetchedSHA1() {
  // A fetch that fails is remembered too: the pointer stays null, and digest() then fails for the
  // rest of the process.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

const EVP_MD* fetchedSHA256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

CryptoResult<Bytes> digest(const EVP_MD* md, ByteView data) {
  // Must precede the next line, which takes the buffer size from md.
  if (!md) return CryptoError::backendFailure;
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) != 1 || length != out.size()) {
    clearOpenSslErrors();
    return CryptoError::backendFailure;
  }
  return out;
}

CryptoResult<Bytes> hmac(const char* digestName, ByteView key, ByteView data) {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) return CryptoError::backendFailure;
  // A new context for each call keeps concurrent HMACs apart although they share `mac`.
  MacContext context(EVP_MAC_CTX_new(mac));
  if (!context) return CryptoError::backendFailure;
  // HMAC learns its hash from this list; the length 0 tells OpenSSL to measure the string itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digestName), 0),
      OSSL_PARAM_construct_end()};
  // OpenSSL treats a null key as "keep the previous key"; an empty key must still be a pointer.
  static const uint8_t kNoKey = 0;
  const uint8_t* keyBytes = key.empty() ? &kNoKey : key.data();
  // Sized for the largest digest OpenSSL supports, since the tag length is known only after the
  // final step; the resize below cuts it to 20 bytes for SHA1 or 32 for SHA256.
  Bytes out(EVP_MAX_MD_SIZE);
  size_t length = 0;
  if (EVP_MAC_init(context.get(), keyBytes, key.size(), params) != 1 ||
      EVP_MAC_update(context.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(context.get(), out.data(), &length, out.size()) != 1) {
    clearOpenSslErrors();
    return CryptoError::backendFailure;
  }
  out.resize(length);
  return out;
}

}  // namespace

CryptoResult<Bytes> sha1(ByteView data) { return digest(fetchedSHA1(), data); }
CryptoResult<Bytes> sha256(ByteView data) { return digest(fetchedSHA256(), data); }
CryptoResult<Bytes> hmacSHA1(ByteView key, ByteView data) { return hmac("SHA1", key, data); }
CryptoResult<Bytes> hmacSHA256(ByteView key, ByteView data) { return hmac("SHA256", key, data); }

}  // namespace hvx::crypto
