// What later parts of the registry will do: until they are built each of these logs once that it
// is not yet available and answers none, NO or empty.
#include "HVXAgent/accounts/HVXDAccountController.h"
#include "HVXAgent/neighbours/NotYetAvailable.h"

namespace hvx::accounts {
namespace {

void note(const char* operation) { logNotYetAvailable("HVXDAccountController", operation); }

}  // namespace

bool HVXDAccountController::isLocalSetupEnabled() const {
  note("isLocalSetupEnabled");
  return false;
}

void HVXDAccountController::startLocalSetup() { note("startLocalSetup"); }
void HVXDAccountController::stopLocalSetup() { note("stopLocalSetup"); }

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


void HVXDAccountController::_importLegacyAccounts() { note("_importLegacyAccounts"); }
void HVXDAccountController::_cleanupLegacyLocalAccounts() { note("_cleanupLegacyLocalAccounts"); }
void HVXDAccountController::_setupPhoneNumberAccounts() { note("_setupPhoneNumberAccounts"); }
void HVXDAccountController::_setupLinkedAccounts() { note("_setupLinkedAccounts"); }
void HVXDAccountController::_cleanupLocalAccounts() { note("_cleanupLocalAccounts"); }
void HVXDAccountController::_setupAdHocAccounts() { note("_setupAdHocAccounts"); }
void HVXDAccountController::_setupAdHocAccountsForPrimaryAccount(const std::shared_ptr<HVXDAccount>&) {
  note("_setupAdHocAccountsForPrimaryAccount");
}
void HVXDAccountController::_refreshLocalAccounts() { note("_refreshLocalAccounts"); }

}  // namespace hvx::accounts
