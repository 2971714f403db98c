/*
 * Seals and opens credential values with AES-256-GCM through OpenSSL's EVP calls. Both directions
 * rebuild the additional data from the item's identity, so the tag check itself refuses a value
 * presented under another identity. Sealing lays the whole frame into one buffer; opening walks
 * the same offsets and hands out plaintext only after the tag has verified. The key is a private
 * copy, and each call makes its own cipher context, so concurrent calls share only data they read.
 */
#include "platform/keychain/ItemSealer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace platform {
namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// The length prefix keeps neighbouring names apart: service "ab" with account "c" gives 00000002
// 6162 00000001 63, while "a" with "bc" gives 00000001 61 00000002 6263. A name too long for 32
// bits is refused later by the size check on the whole additional data.
void appendField(std::vector<uint8_t>* out, const std::string& field) {
  uint32_t n = static_cast<uint32_t>(field.size());
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(n >> shift));
  out->insert(out->end(), field.begin(), field.end());
}

// "hvx-credential-item", the version, the class, then each name as a u32 big-endian length and
// its bytes, so that no two different items share additional data.
std::vector<uint8_t> additionalData(const ItemSealer::ItemIdentity& item) {
  static const std::string kLabel = "hvx-credential-item";
  std::vector<uint8_t> aad(kLabel.begin(), kLabel.end());
  aad.push_back(ItemSealer::kVersion);
  aad.push_back(static_cast<uint8_t>(protectionClassNumber(item.protectionClass)));
  appendField(&aad, item.service);
  appendField(&aad, item.account);
  appendField(&aad, item.accessGroup);
  return aad;
}

// The EVP calls take lengths as int, so a larger size would be mangled by the casts below.
bool fitsInt(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

}  // namespace

ItemSealer::ItemSealer(const KeyFile::Key& key) : key_(key) {}

// A plain memset just before the object dies could be optimised away; OPENSSL_cleanse is not.
ItemSealer::~ItemSealer() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::optional<std::vector<uint8_t>> ItemSealer::seal(const ItemIdentity& item, const std::vector<uint8_t>& plain) const {
  std::vector<uint8_t> aad = additionalData(item);
  if (!fitsInt(plain.size()) || !fitsInt(aad.size())) return std::nullopt;
  // The overhead is 1 + 12 + 16 = 29 bytes, so a 5-byte value gives 34: nonce at offset 1,
  // ciphertext at 13, tag at 18.
  std::vector<uint8_t> out(kOverhead + plain.size());
  out[0] = kVersion;
  uint8_t* nonce = out.data() + 1;
  uint8_t* body = nonce + kNonceSize;
  uint8_t* tag = body + plain.size();
  // GCM loses its protection when a nonce repeats under one key, so replacing an item's value also
  // needs a new nonce.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return std::nullopt;

  CipherContext ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // No nonce length is set because GCM's default is 12 bytes, equal to kNonceSize. The null output
  // pointer marks the input as additional data, which must go in before any of the body.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return std::nullopt;
  }
  if (!plain.empty() && EVP_EncryptUpdate(ctx.get(), body, &len, plain.data(), static_cast<int>(plain.size())) != 1) {
    return std::nullopt;
  }
  // The tag exists only after the final call, which writes no bytes in GCM, so the body stays
  // exactly as long as the plaintext.
  if (EVP_EncryptFinal_ex(ctx.get(), body + plain.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<uint8_t>> ItemSealer::open(const ItemIdentity& item, const std::vector<uint8_t>& sealed) const {
  // The size test comes first: it makes reading the version byte valid and keeps the body size
  // subtraction from wrapping. A sealed empty value is exactly 29 bytes and passes.
  if (sealed.size() < kOverhead || sealed[0] != kVersion || !fitsInt(sealed.size())) return std::nullopt;
  std::vector<uint8_t> aad = additionalData(item);
  if (!fitsInt(aad.size())) return std::nullopt;
  const uint8_t* nonce = sealed.data() + 1;
  const uint8_t* body = nonce + kNonceSize;
  size_t bodySize = sealed.size() - kOverhead;
  std::vector<uint8_t> tag(body + bodySize, body + bodySize + kTagSize);
  std::vector<uint8_t> plain(bodySize);

  CipherContext ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return std::nullopt;
  }
  // GCM yields plaintext before it is authenticated, so each failure from here on wipes the buffer
  // instead of returning it.
  if (bodySize > 0 && EVP_DecryptUpdate(ctx.get(), plain.data(), &len, body, static_cast<int>(bodySize)) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  uint8_t finalBlock[16];
  // The expected tag must be set before the final call, which does the comparison and fails on a
  // mismatch.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), finalBlock, &len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

}  // namespace platform
