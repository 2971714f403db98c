#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccountController.h"

namespace hvx::testing {

// A registry that knows no account and does nothing: the base of the tests' own registries,
// which override what their test looks at. Any thread.
class StubAccountController : public ::HVXDAccountController {
 public:
  AccountList accounts() const override { return {}; }
  AccountList accountsOnService(const std::shared_ptr<HVXDService>&) const override { return {}; }
  AccountList registeredAccountsOnService(const std::shared_ptr<HVXDService>&) const override { return {}; }
  AccountList accountsWithType(int64_t) const override { return {}; }
  std::shared_ptr<HVXDAccount> accountWithUniqueID(const std::string&) const override { return nullptr; }
  std::shared_ptr<HVXDAccount> accountOnServiceWithType(const std::shared_ptr<HVXDService>&, int64_t) const override {
    return nullptr;
  }
  std::shared_ptr<HVXDAccount> accountWithServiceNameAliasURI(const std::string&, const std::string&) const override {
    return nullptr;
  }
  std::shared_ptr<HVXDAccount> accountWithServiceNameLoginID(const std::string&,
                                                            const std::optional<std::string>&) const override {
    return nullptr;
  }
  std::shared_ptr<HVXDAccount> accountWithServiceNameMyID(const std::string&, const std::string&) const override {
    return nullptr;
  }
  bool isDefaultPairedDeviceFromIDAccountUniqueIDServiceName(const std::string&, const std::string&,
                                                            const std::string&) const override {
    return false;
  }
  std::vector<std::string> enabledAccounts() const override { return {}; }
  bool isEnabledAccount(const std::optional<std::string>&) const override { return false; }
  std::map<std::string, std::vector<std::string>> serviceToAccountsMap() const override { return {}; }
  std::vector<std::string> accountsOfAdHocType(uint32_t) const override { return {}; }
  std::shared_ptr<HVXDService> threadSafeServiceWithAccountUniqueID(const std::optional<std::string>&) const override {
    return nullptr;
  }
  bool accountsLoaded() const override { return false; }
  bool isLoading() const override { return false; }
  bool isLocalSetupEnabled() const override { return false; }
  bool shouldSupressRepairLogic() const override { return false; }
  void setShouldSupressRepairLogic(bool) override {}
  bool hasHardDeregistered() const override { return false; }

  void loadStoredAccounts() override {}
  void enableAccountWithUniqueID(const std::string&) override {}
  void disableAccountWithUniqueID(const std::string&) override {}
  // Keeps no reference to the account, so accountWithUniqueID still returns null for it
  // afterwards.
  void addAccount(const std::shared_ptr<HVXDAccount>&) override {}
  // Creates nothing and returns null, so a test whose code uses the new account has to override
  // this, for instance to return a FakeAccount.
  std::shared_ptr<HVXDAccount> newAccountWithLoginIDServiceUniqueIDAccountTypeAccountConfig(
      const std::optional<std::string>&, const std::shared_ptr<HVXDService>&, const std::string&, int64_t,
      const std::optional<hvx::ValueDictionary>&) override {
    return nullptr;
  }
  void removeAccount(const std::shared_ptr<HVXDAccount>&) override {}
  void _addPrimaryAccount(const std::shared_ptr<HVXDAccount>&) override {}
  void _enablePrimaryAccountWithUniqueID(const std::string&) override {}
  void _disablePrimaryAccountWithUniqueID(const std::string&) override {}
  // Null means no such account exists yet, which leads a caller that checks for duplicates to
  // treat the account as new.
  std::shared_ptr<HVXDAccount> existingAccountOnServiceWithTypeLoginID(const std::shared_ptr<HVXDService>&, int64_t,
                                                                       const std::optional<std::string>&) override {
    return nullptr;
  }
  void delayedSaveSettings() override {}
  void issueGetDependentRequest() override {}
  void issueGetDependentRequestForAccount(const std::shared_ptr<HVXDAccount>&) override {}
  void nimbroSignInWithUserNameAuthTokenPasswordAccountInfoAccountStatusHandles(
      const std::optional<std::string>&, const std::optional<hvx::SensitiveString>&,
      const std::optional<hvx::SensitiveString>&, const hvx::ValueDictionary&, std::optional<int64_t>,
      const std::optional<std::vector<std::string>>&) override {}
  void nimbroUpdateForUserNameAccountInfo(const std::string&, const hvx::ValueDictionary&) override {}
  void issueDependentIDQueries() override {}
  void updateExpiredDependent() override {}
  void nimbroSignOut() override {}
  void kickNimbroRepairLogic() override {}
  // Does not switch isLocalSetupEnabled to true; a test that needs the pair to agree overrides
  // both.
  void startLocalSetup() override {}
  void stopLocalSetup() override {}
  // Likewise leaves hasHardDeregistered at false.
  void hardDeregister() override {}
  void triggerFinalDeregister() override {}

  bool _isAccountInfoRegistered(const hvx::ValueDictionary&) const override { return false; }
  // Returns the info with nothing stripped, so a test sees every key it passed in.
  hvx::ValueDictionary _strippedAccountInfo(const hvx::ValueDictionary& accountInfo) const override {
    return accountInfo;
  }
  void setupLocalAccountForService(const std::shared_ptr<HVXDService>&) override {}

  void loadDeviceProperties() override {}
  void updateDeviceIDMap() override {}
  // The devices are not stored, so the device lookups below keep answering nullopt whatever was
  // passed here.
  void updateDevicePropertiesWithDevices(const std::optional<hvx::Value::Array>&) override {}
  void _updateDeviceProperties() override {}
  std::optional<std::string> threadSafeDeviceIDForPushToken(const hvx::Data&) const override { return std::nullopt; }
  std::optional<std::string> deviceIDForPushToken(const hvx::Data&) const override { return std::nullopt; }
  std::optional<hvx::Data> pushTokenForDeviceID(const std::string&) const override { return std::nullopt; }
  std::optional<std::string> deviceNameForDeviceID(const std::string&) const override { return std::nullopt; }
  void setBTUUIDOnDeviceWithUniqueID(const std::optional<std::string>&, const std::optional<std::string>&) override {}
  std::optional<hvx::ValueDictionary> propertiesForDeviceWithUniqueID(const std::optional<std::string>&) const override {
    return std::nullopt;
  }
  std::optional<std::string> cloudPairedIDForDeviceID(const std::optional<std::string>&) const override {
    return std::nullopt;
  }
  void ostrelAccountUpdate(const std::shared_ptr<HVXVexloRegistration>&) override {}
  // Nullopt for each service and URI, so callers take their path for a missing certificate.
  std::optional<hvx::Data> deviceCertificateForServiceUri(const std::string&, const std::string&) const override {
    return std::nullopt;
  }
};

}  // namespace hvx::testing
