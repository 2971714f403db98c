#pragma once

#include "HVXAgent/links/api/HVXLinkPreferencesManager.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"

namespace hvx::links {

// Stands in for the link preferences: there are none to reset, and none are kept.
class InertLinkPreferencesManager final : public ::HVXLinkPreferencesManager {
 public:
  void resetPreferencesForAllServices() override {
    logNotYetAvailable("HVXLinkPreferencesManager", "resetPreferencesForAllServices");
  }
  void updateServiceWithPreferences(const std::string&, const hvx::ValueDictionary&) override {
    logNotYetAvailable("HVXLinkPreferencesManager", "updateServiceWithPreferences");
  }
};

}  // namespace hvx::links
