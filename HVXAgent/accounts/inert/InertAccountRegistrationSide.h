#pragma once

#include "HVXAgent/accounts/api/AccountRegistrationSide.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"

namespace hvx::accounts {

// Stands in for the account's registration side until it is built: logs each operation once and
// does nothing.
class InertAccountRegistrationSide final : public AccountRegistrationSide {
 public:
  void activateRegistration(const Account&) override { note("activateRegistration"); }
  void deactivateRegistration(const Account&) override { note("deactivateRegistration"); }
  void registerAccount(const Account&) override { note("registerAccount"); }
  void refreshAdHocServiceNames(const Account&) override { note("refreshAdHocServiceNames"); }
  void reregisterAndReProvision(const Account&) override { note("_reregisterAndReProvision"); }
  void issueDependantCheck(const Account&) override { note("_issueDependantCheck"); }
  void updateHandles(const Account&, bool) override { note("_updateHandles"); }
  void gdrReAuthenticateIfNecessary(const Account&) override { note("gdrReAuthenticateIfNecessary"); }
  void reIdentify(const Account&) override { note("reIdentify"); }
  void reregister(const Account&) override { note("reregister"); }
  // No check is sent, so the completion hears at once that no answer came.
  void validateCredentials(const Account&, ValidateCredentialsCompletion completion) override {
    note("validateCredentialsWithDeliveryCompletionBlock:");
    completion(ValidateCredentialsAnswer{});
  }
  void addAliases(const Account&, const std::vector<std::string>&) override { note("addAliases"); }
  void removeAliases(const Account&, const std::vector<std::string>&) override { note("removeAliases"); }
  void validateAliases(const Account&, const std::vector<std::string>&) override { note("validateAliases"); }

 private:
  static void note(const char* operation) { logNotYetAvailable("HVXDAccount", operation); }
};

}  // namespace hvx::accounts
