/*
 * Translates the ID-status cache between its stored dictionary form and the records in memory.
 * Decoding takes the whole domain and passes over malformed parts, while encoding handles one
 * service's records and adds no version. The domain needs a positive version beside them, or
 * decoding yields an empty cache.
 */
#include "HVXAgent/encryption/status/IDStatusCacheDomain.h"

#include <cmath>
#include <string>

namespace hvx::encryption {

namespace {

IDStatusRecord decodeRecord(const hvx::ValueDictionary& entry) {
  IDStatusRecord record;
  const hvx::Value* statusValue = entry.find(kIDStatusKey);
  if (std::optional<int64_t> status = statusValue ? statusValue->as<int64_t>() : std::nullopt) {
    // Another number, unknown included, leaves the status unset.
    if (*status == kIDStatusValid || *status == kIDStatusInvalid) record.status = *status;
  }
  if (const hvx::Value* date = entry.find(kLookupDateKey)) {
    std::optional<double> seconds = date->as<double>();
    if (!seconds) {
      // A date stored as a whole number is accepted too: 1000 becomes 1000.0.
      if (std::optional<int64_t> whole = date->as<int64_t>()) seconds = static_cast<double>(*whole);
    }
    // NaN or infinity would spoil later age comparisons, so the date stays unset.
    if (seconds && std::isfinite(*seconds)) record.lookupDate = *seconds;
  }
  return record;
}

}  // namespace

IDStatusCache decodeIDStatusCache(const hvx::ValueDictionary& domain) {
  IDStatusCache cache;
  const hvx::Value* versionValue = domain.find(kIDStatusCacheVersionKey);
  const std::optional<int64_t> version = versionValue ? versionValue->as<int64_t>() : std::nullopt;
  if (!version || *version <= 0) return cache;
  for (const auto& [service, value] : domain) {
    if (service == kIDStatusCacheVersionKey) continue;
    const hvx::ValueDictionary* records = value.dictionaryValue();
    if (!records) continue;
    // Creates the service's entry even when its dictionary is empty.
    IDStatusRecords& decoded = cache[service];
    for (const auto& [uri, entry] : *records) {
      if (const hvx::ValueDictionary* fields = entry.dictionaryValue()) decoded[uri] = decodeRecord(*fields);
    }
  }
  return cache;
}

hvx::Value encodeIDStatusRecords(const IDStatusRecords& records) {
  hvx::ValueDictionary encoded;
  for (const auto& [uri, record] : records) {
    hvx::ValueDictionary fields;
    // Unset fields are left out, so a record with neither becomes an empty dictionary and decodes
    // to the same record.
    if (record.status) fields.set(std::string(kIDStatusKey), hvx::Value(*record.status));
    if (record.lookupDate) fields.set(std::string(kLookupDateKey), hvx::Value(*record.lookupDate));
    encoded.set(uri, hvx::Value(std::move(fields)));
  }
  return hvx::Value(std::move(encoded));
}

}  // namespace hvx::encryption
