/*
 * Derives the link's 16-byte integrity key from the device identifier and any shared key material,
 * falling back to the identifier's text when the common key function yields no key of that length.
 */
#include "HVXAgent/globallink/udpglobal/HVXUDPGlobalLinkKey.h"

#include <optional>

#include "HVXAgent/globallink/support/HVXGlobalLinkKey.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/Hkdf.h"

namespace hvx::globallink {
namespace {

constexpr size_t kUDPGlobalLinkKeyLength = 16;

hvx::Data udpGlobalLinkKeyForNonUUID(const std::string& cbuuid, std::span<const uint8_t> material) {
  const auto text = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(cbuuid.data()), cbuuid.size());
  hvx::crypto::CryptoResult<hvx::crypto::Bytes> derived =
      material.empty() ? hvx::crypto::sha256(text)
                       : hvx::crypto::hkdfSHA256(material, {}, text, kUDPGlobalLinkKeyLength);
  if (!derived) return hvx::Data(kUDPGlobalLinkKeyLength, 0);
  hvx::Data key = std::move(derived).value();
  // SHA-256 returns 32 bytes, of which the first 16 are kept; the HKDF result already has this
  // length.
  key.resize(kUDPGlobalLinkKeyLength);
  return key;
}

}  // namespace

hvx::Data udpGlobalLinkKeyData(const std::string& cbuuid, std::span<const uint8_t> sharedKeyMaterial) {
  std::optional<hvx::Data> key = HVXGlobalLinkKeyForDeviceIdentifier(cbuuid, sharedKeyMaterial);
  // The size test matters as much as presence: a key of any other length also takes the fallback,
  // so callers can rely on 16 bytes.
  if (key && key->size() == kUDPGlobalLinkKeyLength) return *key;
  return udpGlobalLinkKeyForNonUUID(cbuuid, sharedKeyMaterial);
}

}  // namespace hvx::globallink
