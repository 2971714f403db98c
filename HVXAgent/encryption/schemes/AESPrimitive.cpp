// The AES primitive of the paired-device layer: CBC, a zero IV, PKCS #7 padding. It is safe
// only because every key it is given is fresh per payload and used once.
#include <array>

#include "HVXAgent/encryption/schemes/HVXEncryptionHelpers.h"
#include "HVXAgent/encryption/schemes/SchemeSupport.h"
#include "platform/crypto/AesCipher.h"
#include "platform/log/QLLog.h"

namespace hvx::encryption {

std::optional<hvx::Data> aesCBCWithZeroIV(std::span<const uint8_t> key, std::span<const uint8_t> data, bool encrypt) {
  static constexpr std::array<uint8_t, hvx::crypto::kAESBlockLength> kZeroIV{};
  hvx::crypto::CryptoResult<hvx::crypto::Bytes> result =
      encrypt ? hvx::crypto::aesCBCEncrypt(key, kZeroIV, data) : hvx::crypto::aesCBCDecrypt(key, kZeroIV, data);
  if (!result) return std::nullopt;
  return std::move(result).value();
}

std::optional<hvx::Data> HVXEncryptionHelpers::encryptDataWithAESKeyData(const std::optional<hvx::Data>& key,
                                                                         const std::optional<hvx::Data>& data) {
  if (!key) {
    QLLog(kLocalPayloadLog, "asked to %@, but key is NULL!", "encrypt");
    return std::nullopt;
  }
  if (!data) return std::nullopt;
  return aesCBCWithZeroIV(*key, *data, true);
}

std::optional<hvx::Data> HVXEncryptionHelpers::decryptDataWithAESKeyData(const std::optional<hvx::Data>& key,
                                                                         const std::optional<hvx::Data>& data) {
  if (!key) {
    QLLog(kLocalPayloadLog, "asked to %@, but key is NULL!", "decrypt");
    return std::nullopt;
  }
  if (!data) return std::nullopt;
  return aesCBCWithZeroIV(*key, *data, false);
}

}  // namespace hvx::encryption
