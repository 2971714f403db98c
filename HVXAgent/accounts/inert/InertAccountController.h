#pragma once

#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"

namespace hvx::accounts {

// Stands in for the account registry until it is built: holds no accounts, loads and saves
// nothing, and answers every lookup empty.
class InertAccountController final : public ::HVXDAccountController {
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
  void setShouldSupressRepairLogic(bool) override { note("setShouldSupressRepairLogic"); }
  bool hasHardDeregistered() const override { return false; }

  void loadStoredAccounts() override { note("loadStoredAccounts"); }
  void enableAccountWithUniqueID(const std::string&) override { note("enableAccountWithUniqueID"); }
  void disableAccountWithUniqueID(const std::string&) override { note("disableAccountWithUniqueID"); }
  void addAccount(const std::shared_ptr<HVXDAccount>&) override { note("addAccount"); }
  // Creates no record and returns null, so the caller has nothing to hand on to addAccount or
  // enable afterwards.
  std::shared_ptr<HVXDAccount> newAccountWithLoginIDServiceUniqueIDAccountTypeAccountConfig(
      const std::optional<std::string>&, const std::shared_ptr<HVXDService>&, const std::string&, int64_t,
      const std::optional<hvx::ValueDictionary>&) override {
    note("newAccountWithLoginIDServiceUniqueIDAccountTypeAccountConfig");
    return nullptr;
  }
  void removeAccount(const std::shared_ptr<HVXDAccount>&) override { note("removeAccount"); }
  void _addPrimaryAccount(const std::shared_ptr<HVXDAccount>&) override { note("_addPrimaryAccount"); }
  void _enablePrimaryAccountWithUniqueID(const std::string&) override { note("_enablePrimaryAccountWithUniqueID"); }
  void _disablePrimaryAccountWithUniqueID(const std::string&) override { note("_disablePrimaryAccountWithUniqueID"); }
  // Unlike the other non-const operations this one logs nothing, because it is a lookup and
  // answers null as the const lookups do.
  std::shared_ptr<HVXDAccount> existingAccountOnServiceWithTypeLoginID(const std::shared_ptr<HVXDService>&, int64_t,
                                                                       const std::optional<std::string>&) override {
    return nullptr;
  }
  void delayedSaveSettings() override { note("delayedSaveSettings"); }
  void issueGetDependentRequest() override { note("issueGetDependentRequest"); }
  void issueGetDependentRequestForAccount(const std::shared_ptr<HVXDAccount>&) override {
    note("issueGetDependentRequestForAccount");
  }
  // The parameters are unnamed and unused, so the password and token are neither kept nor logged;
  // note receives the operation name alone.
  void nimbroSignInWithUserNameAuthTokenPasswordAccountInfoAccountStatusHandles(
      const std::optional<std::string>&, const std::optional<hvx::SensitiveString>&,
      const std::optional<hvx::SensitiveString>&, const hvx::ValueDictionary&, std::optional<int64_t>,
      const std::optional<std::vector<std::string>>&) override {
    note("nimbroSignInWithUserNameAuthTokenPasswordAccountInfoAccountStatusHandles");
  }
  void nimbroUpdateForUserNameAccountInfo(const std::string&, const hvx::ValueDictionary&) override {
    note("nimbroUpdateForUserNameAccountInfo");
  }
  void issueDependentIDQueries() override { note("issueDependentIDQueries"); }
  void updateExpiredDependent() override { note("updateExpiredDependent"); }
  void nimbroSignOut() override { note("nimbroSignOut"); }
  void kickNimbroRepairLogic() override { note("kickNimbroRepairLogic"); }
  void startLocalSetup() override { note("startLocalSetup"); }
  void stopLocalSetup() override { note("stopLocalSetup"); }
  void hardDeregister() override { note("hardDeregister"); }
  void triggerFinalDeregister() override { note("triggerFinalDeregister"); }

  bool _isAccountInfoRegistered(const ValueDictionary&) const override { return false; }
  // Returns an empty dictionary, not a copy of the input. A caller that passes two entries gets
  // none back, so it must not overwrite its source with the result.
  ValueDictionary _strippedAccountInfo(const ValueDictionary&) const override { return {}; }
  void setupLocalAccountForService(const std::shared_ptr<HVXDService>&) override {
    note("setupLocalAccountForService");
  }

  // The device operations from here on store nothing, which is why the device lookups below answer
  // none even after a load or an update.
  void loadDeviceProperties() override { note("loadDeviceProperties"); }
  void updateDeviceIDMap() override { note("updateDeviceIDMap"); }
  void updateDevicePropertiesWithDevices(const std::optional<Value::Array>&) override {
    note("updateDevicePropertiesWithDevices");
  }
  void _updateDeviceProperties() override { note("_updateDeviceProperties"); }
  // Both token-to-ID lookups and the reverse one answer none, so the two directions agree with
  // each other.
  std::optional<std::string> threadSafeDeviceIDForPushToken(const Data&) const override { return std::nullopt; }
  std::optional<std::string> deviceIDForPushToken(const Data&) const override { return std::nullopt; }
  std::optional<Data> pushTokenForDeviceID(const std::string&) const override { return std::nullopt; }
  std::optional<std::string> deviceNameForDeviceID(const std::string&) const override { return std::nullopt; }
  void setBTUUIDOnDeviceWithUniqueID(const std::optional<std::string>&, const std::optional<std::string>&) override {
    note("setBTUUIDOnDeviceWithUniqueID");
  }
  // None here means that no properties are known, which a caller can tell apart from a known
  // device with an empty dictionary.
  std::optional<ValueDictionary> propertiesForDeviceWithUniqueID(const std::optional<std::string>&) const override {
    return std::nullopt;
  }
  std::optional<std::string> cloudPairedIDForDeviceID(const std::optional<std::string>&) const override {
    return std::nullopt;
  }
  void ostrelAccountUpdate(const std::shared_ptr<HVXVexloRegistration>&) override { note("ostrelAccountUpdate"); }
  std::optional<Data> deviceCertificateForServiceUri(const std::string&, const std::string&) const override {
    return std::nullopt;
  }

 private:
  // Gives the log entries of this class one shared subject name, so an operation supplies only its
  // own name. It is static because it needs no object state.
  static void note(const char* operation) { logNotYetAvailable("HVXDAccountController", operation); }
};

}  // namespace hvx::accounts
