// Feeds arbitrary bytes to the reader of the personal-key item. Whatever it reads must write
// back to an item that reads as the same keys; no entry it keeps has an empty token or key.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "HVXAgent/encryption/keys/PersonalKeyItem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto keys = hvx::encryption::decodePersonalKeyItem(std::span<const uint8_t>(data, size));
  if (!keys) return 0;
  for (const auto& [token, key] : *keys) {
    if (token.empty() || key.empty()) abort();
  }
  auto encoded = hvx::encryption::encodePersonalKeyItem(*keys);
  if (keys->empty()) {
    if (encoded) abort();
    return 0;
  }
  if (!encoded) abort();
  auto again = hvx::encryption::decodePersonalKeyItem(*encoded);
  if (!again || *again != *keys) abort();
  return 0;
}
