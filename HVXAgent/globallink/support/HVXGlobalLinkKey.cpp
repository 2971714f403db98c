/*
 * Produces the 16 key bytes for a device identifier, either its own UUID bytes or an HKDF-SHA256
 * output bound to its text.
 */
#include "HVXAgent/globallink/support/HVXGlobalLinkKey.h"

#include "platform/crypto/Hkdf.h"
#include "platform/messaging/UUIDData.h"

namespace {

constexpr size_t kGlobalLinkKeyLength = 16;

}  // namespace

std::optional<hvx::Data> HVXGlobalLinkKeyForDeviceIdentifier(const std::string& deviceIdentifier,
                                                             std::span<const uint8_t> sharedKeyMaterial) {
  // Parsed before the key material is looked at, so text that is not a UUID gives no key on either
  // path.
  std::optional<hvx::Data> identifierBytes = HVXGetUUIDData(deviceIdentifier);
  if (!identifierBytes) return std::nullopt;
  if (sharedKeyMaterial.empty()) return identifierBytes;
  const auto info = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(deviceIdentifier.data()),
                                             deviceIdentifier.size());
  hvx::crypto::CryptoResult<hvx::crypto::Bytes> derived =
      hvx::crypto::hkdfSHA256(sharedKeyMaterial, {}, info, kGlobalLinkKeyLength);
  if (!derived) return std::nullopt;
  return std::move(derived).value();
}
