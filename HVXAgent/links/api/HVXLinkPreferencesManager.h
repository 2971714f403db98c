#pragma once

#include <string>

#include "platform/instances/SharedInstance.h"
#include "platform/value/ValueDictionary.h"

// The link preferences of every service (packet and byte rates, intent). Any queue; guarded by
// its lock.
class HVXLinkPreferencesManager : public hvx::SharedInstance<HVXLinkPreferencesManager> {
 public:
  virtual ~HVXLinkPreferencesManager() = default;

  // Resets and stores the link preferences of every service that has any: the three rates
  // become 0 and "Intent" is removed. No result.
  virtual void resetPreferencesForAllServices() = 0;
  // Validates the preferences (negative rates are refused) and stores them for the service. No
  // result.
  virtual void updateServiceWithPreferences(const std::string& service, const hvx::ValueDictionary& preferences) = 0;
};
