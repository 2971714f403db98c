// Feeds arbitrary bytes, as the ID-status cache domain's file, to the cache's reader. What it
// keeps is only statuses 1 and 2 and finite dates, and it writes back to values that read as the
// same records.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "HVXAgent/encryption/status/IDStatusCacheDomain.h"
#include "platform/plist/XmlPlistReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hvx::encryption;
  hvx::PlistDecodeResult decoded = hvx::XmlPlistReader::decode(std::span<const uint8_t>(data, size));
  if (!decoded || !decoded.value->dictionaryValue()) return 0;
  const IDStatusCache cache = decodeIDStatusCache(*decoded.value->dictionaryValue());
  hvx::ValueDictionary written;
  written.set(std::string(kIDStatusCacheVersionKey), hvx::Value(kIDStatusCacheVersion));
  for (const auto& [service, records] : cache) {
    if (service == kIDStatusCacheVersionKey) abort();
    for (const auto& [uri, record] : records) {
      if (record.status && *record.status != kIDStatusValid && *record.status != kIDStatusInvalid) abort();
      if (record.lookupDate && !std::isfinite(*record.lookupDate)) abort();
    }
    written.set(service, encodeIDStatusRecords(records));
  }
  if (decodeIDStatusCache(written) != cache) abort();
  return 0;
}
