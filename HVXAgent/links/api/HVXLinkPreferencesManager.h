#pragma once

#include <optional>
#include <string>

#include "platform/instances/SharedInstance.h"
#include "platform/value/ValueDictionary.h"

// The keys of a service's link preferences. A missing rate counts as 0; "Intent" has one value
// with a meaning ("forceBTClassic"); "LinkType" is exported and read by nobody.
inline constexpr const char* HVXLinkPreferenceOptionPacketsPerSecondKey = "PacketsPerSecond";
inline constexpr const char* HVXLinkPreferenceOptionInputBytesPerSecondKey = "InputBytesPerSecond";
inline constexpr const char* HVXLinkPreferenceOptionOutputBytesPerSecondKey = "OutputBytesPerSecond";
inline constexpr const char* HVXLinkPreferenceOptionIntent = "Intent";
inline constexpr const char* HVXLinkPreferenceOptionLinkTypeKey = "LinkType";
inline constexpr const char* kHVXLinkPreferenceIntentForceBTClassic = "forceBTClassic";

// The link preferences of every service (packet and byte rates, intent). Any queue; guarded by
// its lock.
class HVXLinkPreferencesManager : public hvx::SharedInstance<HVXLinkPreferencesManager> {
 public:
  virtual ~HVXLinkPreferencesManager() = default;

  // Resets and stores the link preferences of every service that has any: the three rates
  // become 0 and "Intent" is removed. No result.
  virtual void resetPreferencesForAllServices() = 0;
  // Validates the preferences (a rate must be a number of 0 to 2^32-1) and stores them for the
  // service, replacing its earlier ones. A refused update changes nothing. No result.
  virtual void updateServiceWithPreferences(const std::string& service, const hvx::ValueDictionary& preferences) = 0;
  // The preferences last stored for the service; none when it has none.
  virtual std::optional<hvx::ValueDictionary> preferencesForService(const std::string& service) = 0;
  // The three rates summed over every service (unsigned 32-bit, modulo 2^32) and "Intent"
  // "forceBTClassic" when any service asked for it; no other key.
  virtual hvx::ValueDictionary accumulativePreferencesForAllServices() = 0;
};
