/*
 * Encrypts and decrypts with AES-CBC and AES-CTR through OpenSSL. The three public functions only
 * choose mode, direction and padding; run() checks the lengths, picks the cipher by key size and
 * does the work in one pass. Bad arguments are turned away before OpenSSL is called, so that a
 * later failure can be told apart as a backend fault or bad padding.
 */
#include "platform/crypto/AesCipher.h"

#include <openssl/evp.h>

#include <climits>

#include "platform/crypto/OpenSslHandles.h"

namespace hvx::crypto {
namespace {

enum class Mode { cbc, ctr };

// Each cipher is fetched once per process; an implicit fetch per call is measurably slow.
const EVP_CIPHER* cipherFor(Mode mode, size_t keyLength) {
  // All six are fetched on the first call, and C++ makes that initialisation thread-safe. A fetch
  // that fails leaves its pointer null for the rest of the process, which run() reports as
  // backendFailure.
  static EVP_CIPHER* const cbc128 = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  static EVP_CIPHER* const cbc192 = EVP_CIPHER_fetch(nullptr, "AES-192-CBC", nullptr);
  static EVP_CIPHER* const cbc256 = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  static EVP_CIPHER* const ctr128 = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
  static EVP_CIPHER* const ctr192 = EVP_CIPHER_fetch(nullptr, "AES-192-CTR", nullptr);
  static EVP_CIPHER* const ctr256 = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  switch (keyLength) {
    case 16: return mode == Mode::cbc ? cbc128 : ctr128;
    case 24: return mode == Mode::cbc ? cbc192 : ctr192;
    case 32: return mode == Mode::cbc ? cbc256 : ctr256;
    default: return nullptr;
  }
}

bool validKeyLength(size_t length) { return length == 16 || length == 24 || length == 32; }

CryptoResult<Bytes> run(Mode mode, bool encrypt, ByteView key, ByteView iv, ByteView input, bool pad) {
  if (!validKeyLength(key.size())) return CryptoError::invalidKeyLength;
  if (iv.size() != kAESBlockLength) return CryptoError::invalidNonceLength;
  // OpenSSL counts in int. Leaving one block of room keeps both the cast of the input size and the
  // sum of the two written counts in range.
  if (input.size() > static_cast<size_t>(INT_MAX) - kAESBlockLength) return CryptoError::invalidLength;
  if (mode == Mode::cbc) {
    bool wholeBlocks = input.size() % kAESBlockLength == 0;
    if (!pad && !wholeBlocks) return CryptoError::invalidLength;
    // Padded ciphertext holds at least one block, since padding adds 1 to 16 bytes even to an
    // empty plaintext.
    if (pad && !encrypt && (input.empty() || !wholeBlocks)) return CryptoError::invalidLength;
  }
  const EVP_CIPHER* cipher = cipherFor(mode, key.size());
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!cipher || !context) return CryptoError::backendFailure;
  if (EVP_CipherInit_ex2(context.get(), cipher, key.data(), iv.data(), encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), pad ? 1 : 0) != 1) {
    clearOpenSslErrors();
    return CryptoError::backendFailure;
  }
  // One spare block holds the padding. Encrypting 20 bytes with padding allocates 36; the update
  // writes 16, the final call 16 more, and the result is cut to 32.
  Bytes out(input.size() + kAESBlockLength);
  int written = 0;
  int finalWritten = 0;
  if (EVP_CipherUpdate(context.get(), out.data(), &written, input.data(), static_cast<int>(input.size())) != 1) {
    clearOpenSslErrors();
    return CryptoError::backendFailure;
  }
  if (EVP_CipherFinal_ex(context.get(), out.data() + written, &finalWritten) != 1) {
    clearOpenSslErrors();
    // Every other cause was ruled out above, so a failed final block on decryption is the padding.
    return encrypt ? CryptoError::backendFailure : CryptoError::badPadding;
  }
  out.resize(static_cast<size_t>(written + finalWritten));
  return out;
}

}  // namespace

CryptoResult<Bytes> aesCBCEncrypt(ByteView key, ByteView iv, ByteView plaintext, CBCPadding padding) {
  return run(Mode::cbc, true, key, iv, plaintext, padding == CBCPadding::pkcs7);
}

CryptoResult<Bytes> aesCBCDecrypt(ByteView key, ByteView iv, ByteView ciphertext, CBCPadding padding) {
  return run(Mode::cbc, false, key, iv, ciphertext, padding == CBCPadding::pkcs7);
}

CryptoResult<Bytes> aesCTRTransform(ByteView key, ByteView iv, ByteView input) {
  // CTR XORs the input with a key stream, so the encrypt direction serves both ways and no padding
  // applies.
  return run(Mode::ctr, true, key, iv, input, false);
}

}  // namespace hvx::crypto
