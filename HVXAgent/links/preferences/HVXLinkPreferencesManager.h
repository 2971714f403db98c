#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "HVXAgent/links/api/HVXLinkPreferencesManager.h"

namespace hvx::links {

// The link preferences of every service, as last accepted, folded into one set for the classic
// Bluetooth link. Entries are never removed. Any thread: every read and write of the map holds
// the lock; validation runs before it and the folded result is built after it.
class HVXLinkPreferencesManager final : public ::HVXLinkPreferencesManager {
 public:
  void resetPreferencesForAllServices() override;
  void updateServiceWithPreferences(const std::string& service, const hvx::ValueDictionary& preferences) override;
  std::optional<hvx::ValueDictionary> preferencesForService(const std::string& service) override;
  hvx::ValueDictionary accumulativePreferencesForAllServices() override;

  // The update's check: an empty service is refused silently; a rate that is negative, not a
  // number, not finite or above 2^32-1 is refused with a log line.
  static bool _validatePreferencesForService(const hvx::ValueDictionary& preferences, const std::string& service);

 private:
  std::mutex preferencesLock_;
  std::map<std::string, hvx::ValueDictionary> servicesWithPreferences_;
};

// Installs the factory of HVXLinkPreferencesManager::sharedInstance().
void installLinkPreferencesManagerFactory();

}  // namespace hvx::links
