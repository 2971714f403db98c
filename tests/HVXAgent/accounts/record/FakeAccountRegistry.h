/*
 * Implements the account controller for tests on plain public containers, which a test fills and
 * inspects directly. Lookups scan the list in the order accounts were added, and the first match
 * wins. The enabled set is separate and holds bare unique IDs, so an ID can be enabled without an
 * account, and adding an account does not enable it.
 */
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"

namespace record_test {

// A registry holding the accounts a test adds, in order, with an enabled set and a local-setup
// switch; it counts delayed saves and device-map rebuilds, keeps the device-property updates and
// does nothing else. Main queue (the test's thread).
class FakeAccountRegistry final : public hvx::testing::StubAccountController {
 public:
  std::vector<std::shared_ptr<HVXDAccount>> list;
  std::set<std::string> enabled;
  bool localSetup = false;
  int saves = 0;
  int deviceIDMapUpdates = 0;
  // Each list updateDevicePropertiesWithDevices was given, in order.
  std::vector<std::optional<hvx::Value::Array>> devicePropertiesUpdates;
  // The disables and removals asked for, as "<operation> <unique ID>".
  std::vector<std::string> calls;
  // What propertiesForDeviceWithUniqueID answers, by device unique ID.
  std::map<std::string, hvx::ValueDictionary> deviceProperties;

  void add(const std::shared_ptr<HVXDAccount>& account) { list.push_back(account); }
  // Test-side removal: takes out every account with this ID, logs nothing and leaves the ID in the
  // enabled set.
  void remove(const std::string& uniqueID) {
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& a) { return a->uniqueID() == uniqueID; }),
               list.end());
  }

  AccountList accounts() const override { return list; }
  AccountList accountsOnService(const std::shared_ptr<HVXDService>& service) const override {
    AccountList found;
    for (const auto& account : list) {
      // Services are compared by pointer, so an equal but separate service object matches nothing.
      if (account->service() == service) found.push_back(account);
    }
    return found;
  }
  std::shared_ptr<HVXDAccount> accountWithUniqueID(const std::string& uniqueID) const override {
    for (const auto& account : list) {
      if (account->uniqueID() == uniqueID) return account;
    }
    return nullptr;
  }
  std::shared_ptr<HVXDAccount> accountOnServiceWithType(const std::shared_ptr<HVXDService>& service,
                                                        int64_t accountType) const override {
    for (const auto& account : accountsOnService(service)) {
      // Disabled accounts are passed over: if the first account of the type is disabled and the
      // second enabled, the second is returned.
      if (account->accountType() == accountType && enabled.count(account->uniqueID())) return account;
    }
    return nullptr;
  }
  // Sorted by ID, as the set keeps them, not in the order they were enabled.
  std::vector<std::string> enabledAccounts() const override { return {enabled.begin(), enabled.end()}; }
  bool isEnabledAccount(const std::optional<std::string>& uniqueID) const override {
    return uniqueID && enabled.count(*uniqueID) > 0;
  }
  // True from the start, so code under test never sees a registry that is still loading.
  bool accountsLoaded() const override { return true; }
  bool isLocalSetupEnabled() const override { return localSetup; }

  void enableAccountWithUniqueID(const std::string& uniqueID) override { enabled.insert(uniqueID); }
  void disableAccountWithUniqueID(const std::string& uniqueID) override {
    // Logged even when the ID was not enabled, so the log shows requests, not changes.
    calls.push_back("disableAccountWithUniqueID " + uniqueID);
    enabled.erase(uniqueID);
  }
  // Same effect as the plain disable, but logged under its own name so a test can tell which was
  // asked for.
  void _disablePrimaryAccountWithUniqueID(const std::string& uniqueID) override {
    calls.push_back("_disablePrimaryAccountWithUniqueID " + uniqueID);
    enabled.erase(uniqueID);
  }
  // Only logs the request; the account stays in the list. A null account is logged with an empty
  // ID, leaving a trailing space.
  void removeAccount(const std::shared_ptr<HVXDAccount>& account) override {
    calls.push_back("removeAccount " + (account ? account->uniqueID() : std::string()));
  }
  void delayedSaveSettings() override { ++saves; }
  void updateDeviceIDMap() override { ++deviceIDMapUpdates; }
  void updateDevicePropertiesWithDevices(const std::optional<hvx::Value::Array>& devices) override {
    devicePropertiesUpdates.push_back(devices);
  }
  std::optional<hvx::ValueDictionary> propertiesForDeviceWithUniqueID(
      const std::optional<std::string>& uniqueID) const override {
    // A missing ID and an unknown one both end at end(), and so give nullopt.
    auto it = uniqueID ? deviceProperties.find(*uniqueID) : deviceProperties.end();
    return it == deviceProperties.end() ? std::nullopt : std::optional<hvx::ValueDictionary>(it->second);
  }
};

}  // namespace record_test
