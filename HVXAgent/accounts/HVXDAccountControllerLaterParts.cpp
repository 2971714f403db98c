// What later parts of the registry will do: until they are built each of these logs once that it
// is not yet available and answers none, NO or empty.
#include "HVXAgent/accounts/HVXDAccountController.h"
#include "HVXAgent/neighbours/NotYetAvailable.h"

namespace hvx::accounts {
namespace {

void note(const char* operation) { logNotYetAvailable("HVXDAccountController", operation); }

}  // namespace

void HVXDAccountController::nimbroSignOut() { note("nimbroSignOut"); }
void HVXDAccountController::kickNimbroRepairLogic() { note("kickNimbroRepairLogic"); }
void HVXDAccountController::hardDeregister() { note("hardDeregister"); }


void HVXDAccountController::_checkAccounts() { note("_checkAccounts"); }
void HVXDAccountController::setupPhoneNumberRepairTimer() { note("setupPhoneNumberRepairTimer"); }
void HVXDAccountController::_registerForAllRegistrationsSucceeded() { note("_registerForAllRegistrationsSucceeded"); }
void HVXDAccountController::_bagReloaded() { note("_bagReloaded"); }
void HVXDAccountController::_serviceRestrictionsChanged() { note("_serviceRestrictionsChanged"); }

}  // namespace hvx::accounts
