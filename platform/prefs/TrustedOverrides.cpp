/*
 * Reads override values through one function, trustedDomainValueForKey, which asks the process's
 * store; the other reads turn its answer into a type or a default, so a process without a store
 * gets the defaults too.
 */
#include "platform/prefs/TrustedOverrides.h"

#include <cmath>
#include <memory>

#include "platform/prefs/SharedPreferenceStore.h"

namespace hvx {

std::optional<Value> trustedDomainValueForKey(std::string_view domain, std::string_view key) {
  std::shared_ptr<platform::PreferenceStore> store = platform::SharedPreferenceStore::get();
  if (!store) return std::nullopt;
  return store->trustedValueForKey(domain, key);
}

bool trustedDomainBoolForKey(std::string_view domain, std::string_view key) {
  std::optional<Value> value = trustedDomainValueForKey(domain, key);
  return value && value->as<bool>().value_or(false);
}

int64_t trustedDomainIntForKey(std::string_view domain, std::string_view key) {
  std::optional<Value> value = trustedDomainValueForKey(domain, key);
  return value ? value->as<int64_t>().value_or(0) : 0;
}

// With 30 seconds, a real 0.5 under the key gives 15 and an integer 1 gives 30; 0, -1 and 2 all
// leave 30.
double trustedDomainShortenedSeconds(std::string_view domain, std::string_view key, double seconds) {
  const std::optional<Value> value = trustedDomainValueForKey(domain, key);
  if (!value) return seconds;
  std::optional<double> scale = value->doubleValue();
  if (!scale) {
    if (const std::optional<int64_t> integer = value->int64Value()) scale = static_cast<double>(*integer);
  }
  // Both range comparisons are false for NaN, so the isfinite test is what keeps it out of the
  // result.
  if (!scale || !std::isfinite(*scale) || *scale <= 0 || *scale > 1) return seconds;
  return seconds * *scale;
}

}  // namespace hvx
