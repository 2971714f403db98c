#pragma once

#include "HVXAgent/accounts/AccountRegistrationSide.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"

namespace hvx::accounts {

// Stands in for the account's registration side until it is built: logs each operation once and
// does nothing.
class InertAccountRegistrationSide final : public AccountRegistrationSide {
 public:
  void activateRegistration(HVXDAccount&) override { note("activateRegistration"); }
  void deactivateRegistration(HVXDAccount&) override { note("deactivateRegistration"); }
  void registerAccount(HVXDAccount&) override { note("registerAccount"); }
  void refreshAdHocServiceNames(HVXDAccount&) override { note("refreshAdHocServiceNames"); }
  void reregisterAndReProvision(HVXDAccount&) override { note("_reregisterAndReProvision"); }
  void issueDependantCheck(HVXDAccount&) override { note("_issueDependantCheck"); }
  void updateHandles(HVXDAccount&, bool) override { note("_updateHandles"); }
  void gdrReAuthenticateIfNecessary(HVXDAccount&) override { note("gdrReAuthenticateIfNecessary"); }
  void addAliases(HVXDAccount&, const std::vector<std::string>&) override { note("addAliases"); }
  void removeAliases(HVXDAccount&, const std::vector<std::string>&) override { note("removeAliases"); }
  void validateAliases(HVXDAccount&, const std::vector<std::string>&) override { note("validateAliases"); }

 private:
  static void note(const char* operation) { logNotYetAvailable("HVXDAccount", operation); }
};

}  // namespace hvx::accounts
