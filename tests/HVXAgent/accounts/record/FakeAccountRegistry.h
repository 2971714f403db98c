#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccountController.h"

namespace record_test {

// A registry holding the accounts a test adds, in order, with an enabled set and a local-setup
// switch; it counts delayed saves and does nothing else. Main queue (the test's thread).
class FakeAccountRegistry final : public ::HVXDAccountController {
 public:
  std::vector<std::shared_ptr<HVXDAccount>> list;
  std::set<std::string> enabled;
  bool localSetup = false;
  int saves = 0;

  void add(const std::shared_ptr<HVXDAccount>& account) { list.push_back(account); }
  void remove(const std::string& uniqueID) {
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& a) { return a->uniqueID() == uniqueID; }),
               list.end());
  }

  AccountList accounts() const override { return list; }
  AccountList accountsOnService(const std::shared_ptr<HVXDService>& service) const override {
    AccountList found;
    for (const auto& account : list) {
      if (account->service() == service) found.push_back(account);
    }
    return found;
  }
  AccountList registeredAccountsOnService(const std::shared_ptr<HVXDService>&) const override { return {}; }
  AccountList accountsWithType(int64_t) const override { return {}; }
  std::shared_ptr<HVXDAccount> accountWithUniqueID(const std::string& uniqueID) const override {
    for (const auto& account : list) {
      if (account->uniqueID() == uniqueID) return account;
    }
    return nullptr;
  }
  std::shared_ptr<HVXDAccount> accountOnServiceWithType(const std::shared_ptr<HVXDService>& service,
                                                        int64_t accountType) const override {
    for (const auto& account : accountsOnService(service)) {
      if (account->accountType() == accountType && enabled.count(account->uniqueID())) return account;
    }
    return nullptr;
  }
  std::shared_ptr<HVXDAccount> accountWithServiceNameAliasURI(const std::string&, const std::string&) const override {
    return nullptr;
  }
  std::vector<std::string> enabledAccounts() const override { return {enabled.begin(), enabled.end()}; }
  bool isEnabledAccount(const std::optional<std::string>& uniqueID) const override {
    return uniqueID && enabled.count(*uniqueID) > 0;
  }
  bool accountsLoaded() const override { return true; }
  bool isLocalSetupEnabled() const override { return localSetup; }
  bool shouldSupressRepairLogic() const override { return false; }

  void loadStoredAccounts() override {}
  void enableAccountWithUniqueID(const std::string& uniqueID) override { enabled.insert(uniqueID); }
  void disableAccountWithUniqueID(const std::string& uniqueID) override { enabled.erase(uniqueID); }
  void delayedSaveSettings() override { ++saves; }
  void issueGetDependentRequest() override {}
  void updateExpiredDependent() override {}
  void nimbroSignOut() override {}
  void kickNimbroRepairLogic() override {}
  void startLocalSetup() override {}
  void stopLocalSetup() override {}
  void hardDeregister() override {}
  bool _isAccountInfoRegistered(const hvx::ValueDictionary&) const override { return false; }
  hvx::ValueDictionary _strippedAccountInfo(const hvx::ValueDictionary& info) const override { return info; }
  void setupLocalAccountForService(const std::shared_ptr<HVXDService>&) override {}
  void loadDeviceProperties() override {}
  void updateDeviceIDMap() override {}
  void updateDevicePropertiesWithDevices(const std::optional<hvx::Value::Array>&) override {}
  void _updateDeviceProperties() override {}
};

}  // namespace record_test
