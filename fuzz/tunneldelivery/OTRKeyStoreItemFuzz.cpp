// Feeds arbitrary bytes to the OTR key store's item decoder, as a credential-store item would
// arrive. What decodes must encode again and decode to the same keys.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "HVXAgent/tunneldelivery/otr/HVXOTRKeyStoreItem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto keys = hvx::tunneldelivery::HVXOTRKeyStoreItemDecode(std::span<const uint8_t>(data, size));
  if (!keys) return 0;
  for (const auto& [token, bytes] : *keys) {
    if (token.empty() || bytes.empty()) abort();
  }
  auto again = hvx::tunneldelivery::HVXOTRKeyStoreItemEncode(*keys);
  if (!again) return 0;  // a decoded token the writer refuses (not UTF-8)
  auto twice = hvx::tunneldelivery::HVXOTRKeyStoreItemDecode(*again);
  if (!twice || *twice != *keys) abort();
  return 0;
}
