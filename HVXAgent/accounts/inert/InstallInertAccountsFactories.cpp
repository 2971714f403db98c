/*
 * Registers one factory for each of five interfaces, each returning a shared pointer to its inert
 * class.
 */
#include "HVXAgent/accounts/inert/InstallInertAccountsFactories.h"

#include <memory>

#include "HVXAgent/accounts/inert/InertAccountController.h"
#include "HVXAgent/accounts/inert/InertAccountRegistrationSide.h"
#include "HVXAgent/accounts/inert/InertAccountSendSide.h"
#include "HVXAgent/accounts/inert/InertCurrentDevice.h"
#include "HVXAgent/accounts/inert/InertRegistrationListener.h"

namespace hvx::accounts {

// Call this before the real subsystem installs its factories. The last factory set for an
// interface wins, so a later call would put the inert ones back.
void installInertFactories() {
  Instances::setFactory<::HVXDAccountController>([] { return std::make_shared<InertAccountController>(); });
  Instances::setFactory<::HVXCurrentDevice>([] { return std::make_shared<InertCurrentDevice>(); });
  Instances::setFactory<::HVXDRegistrationListener>([] { return std::make_shared<InertRegistrationListener>(); });
  Instances::setFactory<AccountRegistrationSide>([] { return std::make_shared<InertAccountRegistrationSide>(); });
  Instances::setFactory<AccountSendSide>([] { return std::make_shared<InertAccountSendSide>(); });
}

}  // namespace hvx::accounts
