// What later parts of the registry will do: until they are built each of these logs once that it
// is not yet available and answers none, NO or empty.
#include "HVXAgent/accounts/HVXDAccountController.h"
#include "HVXAgent/neighbours/NotYetAvailable.h"

namespace hvx::accounts {
namespace {

void note(const char* operation) { logNotYetAvailable("HVXDAccountController", operation); }

}  // namespace

::HVXDAccountController::AccountList HVXDAccountController::accountsWithType(int64_t) const {
  note("accountsWithType");
  return {};
}

std::shared_ptr<HVXDAccount> HVXDAccountController::accountWithServiceNameAliasURI(const std::string&,
                                                                                  const std::string&) const {
  note("accountWithServiceNameAliasURI");
  return nullptr;
}

bool HVXDAccountController::isLocalSetupEnabled() const {
  note("isLocalSetupEnabled");
  return false;
}

void HVXDAccountController::enableAccountWithUniqueID(const std::string&) { note("enableAccountWithUniqueID"); }
void HVXDAccountController::disableAccountWithUniqueID(const std::string&) { note("disableAccountWithUniqueID"); }
void HVXDAccountController::issueGetDependentRequest() { note("issueGetDependentRequest"); }
void HVXDAccountController::updateExpiredDependent() { note("updateExpiredDependent"); }
void HVXDAccountController::startLocalSetup() { note("startLocalSetup"); }
void HVXDAccountController::stopLocalSetup() { note("stopLocalSetup"); }
void HVXDAccountController::hardDeregister() { note("hardDeregister"); }

bool HVXDAccountController::_isAccountInfoRegistered(const ValueDictionary&) const {
  note("_isAccountInfoRegistered");
  return false;
}

ValueDictionary HVXDAccountController::_strippedAccountInfo(const ValueDictionary&) const {
  note("_strippedAccountInfo");
  return {};
}

void HVXDAccountController::setupLocalAccountForService(const std::shared_ptr<HVXDService>&) {
  note("setupLocalAccountForService");
}

void HVXDAccountController::loadDeviceProperties() { note("loadDeviceProperties"); }
void HVXDAccountController::updateDeviceIDMap() { note("updateDeviceIDMap"); }
void HVXDAccountController::updateDevicePropertiesWithDevices(const std::optional<Value::Array>&) {
  note("updateDevicePropertiesWithDevices");
}
void HVXDAccountController::_updateDeviceProperties() { note("_updateDeviceProperties"); }

void HVXDAccountController::_importLegacyAccounts() { note("_importLegacyAccounts"); }
void HVXDAccountController::_cleanupLegacyLocalAccounts() { note("_cleanupLegacyLocalAccounts"); }
void HVXDAccountController::_setupPhoneNumberAccounts() { note("_setupPhoneNumberAccounts"); }
void HVXDAccountController::_setupLinkedAccounts() { note("_setupLinkedAccounts"); }
void HVXDAccountController::_cleanupLocalAccounts() { note("_cleanupLocalAccounts"); }
void HVXDAccountController::_setupAdHocAccounts() { note("_setupAdHocAccounts"); }
void HVXDAccountController::_refreshLocalAccounts() { note("_refreshLocalAccounts"); }
void HVXDAccountController::_resumeGDRReAuthenticateIfNecessary() { note("_resumeGDRReAuthenticateIfNecessary"); }
void HVXDAccountController::setupPhoneNumberRepairTimer() { note("setupPhoneNumberRepairTimer"); }
void HVXDAccountController::_registerForAllRegistrationsSucceeded() { note("_registerForAllRegistrationsSucceeded"); }
void HVXDAccountController::_bagReloaded() { note("_bagReloaded"); }
void HVXDAccountController::_serviceRestrictionsChanged() { note("_serviceRestrictionsChanged"); }

}  // namespace hvx::accounts
