/*
 * Seals and opens messages with AES-256-GCM through OpenSSL. Both directions check the argument
 * lengths, let startContext() load key, nonce and associated data, then process the text. Sealing
 * reads the tag out after the final call, while opening must put the expected tag in before it,
 * because that call is where the tag is checked. The sealed form is the ciphertext with the tag
 * right behind it.
 */
#include "platform/crypto/AesGcm.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <climits>

#include "platform/crypto/OpenSslHandles.h"

namespace hvx::crypto {
namespace {

const EVP_CIPHER* gcmCipher() {
  // Fetched once, thread-safely, and kept for the life of the process; if the fetch fails, the
  // null stays and startContext() fails each time.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

CryptoError checkArguments(ByteView key, ByteView nonce, ByteView associatedData, size_t textLength) {
  if (key.size() != kAESGCMKeyLength) return CryptoError::invalidKeyLength;
  if (nonce.size() != kAESGCMNonceLength) return CryptoError::invalidNonceLength;
  // OpenSSL takes lengths as int. The text leaves room for the tag as well, so text plus tag still
  // fits in one.
  if (textLength > static_cast<size_t>(INT_MAX) - kAESGCMTagLength || associatedData.size() > static_cast<size_t>(INT_MAX)) {
    return CryptoError::invalidLength;
  }
  return CryptoError::none;
}

// Starts a GCM context in the given direction with the key, nonce and associated data fed in.
CipherContext startContext(bool encrypt, ByteView key, ByteView nonce, ByteView associatedData) {
  CipherContext context(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* cipher = gcmCipher();
  if (!context || !cipher) return nullptr;
  // OpenSSL reads the length through this pointer during the init call, so the variable has to
  // outlive that call only.
  size_t nonceLength = nonce.size();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &nonceLength), OSSL_PARAM_construct_end()};
  int unused = 0;
  if (EVP_CipherInit_ex2(context.get(), cipher, key.data(), nonce.data(), encrypt ? 1 : 0, params) != 1) return nullptr;
  // A null output pointer tells OpenSSL that these bytes are associated data: authenticated, but
  // producing no output. It has to be fed in before any text.
  if (!associatedData.empty() &&
      EVP_CipherUpdate(context.get(), nullptr, &unused, associatedData.data(), static_cast<int>(associatedData.size())) != 1) {
    return nullptr;
  }
  return context;
}

}  // namespace

CryptoResult<Bytes> aesGCMSeal(ByteView key, ByteView nonce, ByteView associatedData, ByteView plaintext) {
  if (CryptoError e = checkArguments(key, nonce, associatedData, plaintext.size()); e != CryptoError::none) return e;
  CipherContext context = startContext(true, key, nonce, associatedData);
  if (!context) {
    clearOpenSslErrors();
    return CryptoError::backendFailure;
  }
  // The tag goes straight into the last 16 bytes: a 5-byte plaintext gives 21 bytes, with the
  // ciphertext at 0 to 4 and the tag at 5 to 20.
  Bytes out(plaintext.size() + kAESGCMTagLength);
  int written = 0;
  int finalWritten = 0;
  uint8_t scratch[16];  // GCM writes nothing at the end; this only keeps the pointer valid
  if ((!plaintext.empty() &&
       EVP_CipherUpdate(context.get(), out.data(), &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1) ||
      EVP_CipherFinal_ex(context.get(), scratch, &finalWritten) != 1 || finalWritten != 0 ||
      static_cast<size_t>(written) != plaintext.size()) {
    clearOpenSslErrors();
    return CryptoError::backendFailure;
  }
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out.data() + plaintext.size(), kAESGCMTagLength),
      OSSL_PARAM_construct_end()};
  // The tag exists only after the final call, so it cannot be fetched any earlier.
  if (EVP_CIPHER_CTX_get_params(context.get(), params) != 1) {
    clearOpenSslErrors();
    return CryptoError::backendFailure;
  }
  return out;
}

CryptoResult<Bytes> aesGCMOpen(ByteView key, ByteView nonce, ByteView associatedData, ByteView sealed) {
  // Tested first because the subtraction below would wrap round. Key and nonce are still checked
  // ahead of the length, so the same mistake gives the same error whatever the input size.
  if (sealed.size() < kAESGCMTagLength) {
    if (key.size() != kAESGCMKeyLength) return CryptoError::invalidKeyLength;
    if (nonce.size() != kAESGCMNonceLength) return CryptoError::invalidNonceLength;
    return CryptoError::invalidLength;
  }
  const size_t textLength = sealed.size() - kAESGCMTagLength;
  if (CryptoError e = checkArguments(key, nonce, associatedData, textLength); e != CryptoError::none) return e;
  CipherContext context = startContext(false, key, nonce, associatedData);
  if (!context) {
    clearOpenSslErrors();
    return CryptoError::backendFailure;
  }
  Bytes out(textLength);
  int written = 0;
  if (textLength > 0 &&
      EVP_CipherUpdate(context.get(), out.data(), &written, sealed.data(), static_cast<int>(textLength)) != 1) {
    clearOpenSslErrors();
    return CryptoError::backendFailure;
  }
  // The parameter type takes a non-const pointer, hence the cast; setting parameters only reads
  // the tag.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<uint8_t*>(sealed.data() + textLength),
                                        kAESGCMTagLength),
      OSSL_PARAM_construct_end()};
  int finalWritten = 0;
  if (EVP_CIPHER_CTX_set_params(context.get(), params) != 1) {
    clearOpenSslErrors();
    return CryptoError::backendFailure;
  }
  uint8_t scratch[16];  // GCM writes nothing at the end; this only keeps the pointer valid
  // Until this call succeeds, the bytes in out are unverified and must not reach the caller. A
  // mismatch shows up here, not in the update above.
  if (EVP_CipherFinal_ex(context.get(), scratch, &finalWritten) != 1 || finalWritten != 0) {
    clearOpenSslErrors();
    OPENSSL_cleanse(out.data(), out.size());  // never let unauthenticated plaintext linger
    return CryptoError::authenticationFailed;
  }
  return out;
}

}  // namespace hvx::crypto
