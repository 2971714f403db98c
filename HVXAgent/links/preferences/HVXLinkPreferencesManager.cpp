/*
 * Keeps the packet and byte rates and the intent that each service asks for, and folds them into
 * one total. An update is checked first and then stored whole under the lock, so the folding can
 * convert the stored rates without checking them again. Lookups return copies, so a caller does
 * not touch the map outside the lock. A reset zeroes what is stored but keeps the services known.
 * The factory at the end puts this class behind the global interface.
 */
#include "HVXAgent/links/preferences/HVXLinkPreferencesManager.h"

#include <cmath>
#include <cstdint>
#include <memory>

#include "platform/instances/Instances.h"
#include "platform/log/QLLog.h"

namespace hvx::links {
namespace {

// A key's position here is also its index into the sums of accumulativePreferencesForAllServices,
// whose loops count to 3 by hand: a fourth key needs both places changed.
constexpr const char* kLinkPreferenceRateKeys[] = {HVXLinkPreferenceOptionPacketsPerSecondKey,
                                                   HVXLinkPreferenceOptionInputBytesPerSecondKey,
                                                   HVXLinkPreferenceOptionOutputBytesPerSecondKey};

enum class LinkPreferenceRateCheck { ok, negative, unusable };

// A rate must be a number that fits 32 unsigned bits: reading 1e20 or NaN as 32 bits is
// undefined, and 2^32+5 would read as 5.
LinkPreferenceRateCheck checkLinkPreferenceRate(const hvx::Value* rate) {
  // A missing rate passes, since linkPreferenceRate counts it as 0.
  if (!rate) return LinkPreferenceRateCheck::ok;
  if (rate->kind() == hvx::Value::Kind::Integer) {
    if (const std::optional<int64_t> signedRate = rate->int64Value()) {
      if (*signedRate < 0) return LinkPreferenceRateCheck::negative;
      return *signedRate <= int64_t{UINT32_MAX} ? LinkPreferenceRateCheck::ok : LinkPreferenceRateCheck::unusable;
    }
    return LinkPreferenceRateCheck::unusable;  // above 2^63-1
  }
  if (rate->kind() == hvx::Value::Kind::Double) {
    const double real = *rate->doubleValue();
    if (std::isnan(real)) return LinkPreferenceRateCheck::unusable;
    if (real < 0) return LinkPreferenceRateCheck::negative;
    // A double holds 4294967295 exactly, so that value passes while 4294967295.5 and infinity do
    // not; minus infinity has already been reported as negative.
    return real <= double{UINT32_MAX} ? LinkPreferenceRateCheck::ok : LinkPreferenceRateCheck::unusable;
  }
  return LinkPreferenceRateCheck::unusable;
}

// A validated rate as 32 unsigned bits (missing: 0).
uint32_t linkPreferenceRate(const hvx::ValueDictionary& preferences, const char* key) {
  const hvx::Value* rate = preferences.find(key);
  if (!rate) return 0;
  // The cast drops the fraction, so 10.9 counts as 10. It is defined because the update has
  // already refused values outside the 32-bit range.
  if (rate->kind() == hvx::Value::Kind::Double) return static_cast<uint32_t>(*rate->doubleValue());
  return static_cast<uint32_t>(rate->uint64Value().value_or(0));
}

}  // namespace

bool HVXLinkPreferencesManager::_validatePreferencesForService(const hvx::ValueDictionary& preferences,
                                                               const std::string& service) {
  if (service.empty()) return false;
  bool negative = false;
  bool unusable = false;
  // The loop runs through the whole list before deciding, so a negative rate wins over an unusable
  // one whatever their order: NaN in one key and -1 in the next logs the message about negative
  // values.
  for (const char* key : kLinkPreferenceRateKeys) {
    const LinkPreferenceRateCheck check = checkLinkPreferenceRate(preferences.find(key));
    negative = negative || check == LinkPreferenceRateCheck::negative;
    unusable = unusable || check == LinkPreferenceRateCheck::unusable;
  }
  if (negative) {
    QLLog("Cannot update preferences for service: %@ with negative values, preferences: %@.", service,
          hvx::Value(preferences));
    return false;
  }
  if (unusable) {
    QLLog(
        "Cannot update preferences for service: %@ with rates that are not numbers of 0 to 4294967295, "
        "preferences: %@.",
        service, hvx::Value(preferences));
    return false;
  }
  return true;
}

void HVXLinkPreferencesManager::updateServiceWithPreferences(const std::string& service,
                                                             const hvx::ValueDictionary& preferences) {
  if (!_validatePreferencesForService(preferences, service)) return;
  {
    std::lock_guard lock(preferencesLock_);
    // Replaces the service's whole dictionary instead of merging: a rate left out this time counts
    // as 0, whatever was stored before.
    servicesWithPreferences_[service] = preferences;
  }
  QLLog("SetLinkPreferences for service: %@, preferences: %@.", service, hvx::Value(preferences));
}

std::optional<hvx::ValueDictionary> HVXLinkPreferencesManager::preferencesForService(const std::string& service) {
  std::lock_guard lock(preferencesLock_);
  const auto found = servicesWithPreferences_.find(service);
  if (found == servicesWithPreferences_.end()) return std::nullopt;
  return found->second;
}

hvx::ValueDictionary HVXLinkPreferencesManager::accumulativePreferencesForAllServices() {
  uint32_t sums[3] = {0, 0, 0};
  bool forceBTClassic = false;
  {
    std::lock_guard lock(preferencesLock_);
    for (const auto& [service, preferences] : servicesWithPreferences_) {
      for (size_t i = 0; i < 3; ++i) sums[i] += linkPreferenceRate(preferences, kLinkPreferenceRateKeys[i]);
      const hvx::Value* intent = preferences.find(HVXLinkPreferenceOptionIntent);
      const std::string* intentText = intent ? intent->stringValue() : nullptr;
      if (intentText && *intentText == kHVXLinkPreferenceIntentForceBTClassic) forceBTClassic = true;
    }
  }
  hvx::ValueDictionary result;
  // The rates are set even when no service is known, and are then 0; the intent is set only if at
  // least one service asked for it.
  for (size_t i = 0; i < 3; ++i) result.set(kLinkPreferenceRateKeys[i], hvx::Value(uint64_t{sums[i]}));
  if (forceBTClassic) result.set(HVXLinkPreferenceOptionIntent, hvx::Value(kHVXLinkPreferenceIntentForceBTClassic));
  return result;
}

void HVXLinkPreferencesManager::resetPreferencesForAllServices() {
  QLLog("Resetting preferences for all services");
  std::lock_guard lock(preferencesLock_);
  for (auto& [service, preferences] : servicesWithPreferences_) {
    hvx::ValueDictionary reset = preferences;
    // A rate the service did not give is written as 0 too, while keys other than the rates and the
    // intent survive the reset.
    for (const char* key : kLinkPreferenceRateKeys) reset.set(key, hvx::Value(int64_t{0}));
    reset.erase(HVXLinkPreferenceOptionIntent);
    preferences = std::move(reset);
  }
}

void installLinkPreferencesManagerFactory() {
  // Inside the lambda the unqualified name means this namespace's class; the factory is registered
  // under the global interface it derives from.
  Instances::setFactory<::HVXLinkPreferencesManager>([] { return std::make_shared<HVXLinkPreferencesManager>(); });
}

}  // namespace hvx::links
