#pragma once

#include <string>
#include <vector>

#include "HVXAgent/accounts/AccountRegistrationSide.h"
#include "HVXAgent/accounts/HVXDAccount.h"

namespace record_test {

// Records each forwarded operation as "<operation> <unique ID>" and the alias lists it was
// given. Main queue (the test's thread).
class RecordingRegistrationSide final : public hvx::accounts::AccountRegistrationSide {
 public:
  struct AliasCall {
    std::string operation;
    std::string uniqueID;
    std::vector<std::string> aliases;
  };
  std::vector<std::string> calls;
  std::vector<AliasCall> aliasCalls;

  void activateRegistration(hvx::accounts::HVXDAccount& a) override { note("activateRegistration", a); }
  void deactivateRegistration(hvx::accounts::HVXDAccount& a) override { note("deactivateRegistration", a); }
  void registerAccount(hvx::accounts::HVXDAccount& a) override { note("registerAccount", a); }
  void refreshAdHocServiceNames(hvx::accounts::HVXDAccount& a) override { note("refreshAdHocServiceNames", a); }
  void reregisterAndReProvision(hvx::accounts::HVXDAccount& a) override { note("reregisterAndReProvision", a); }
  void issueDependantCheck(hvx::accounts::HVXDAccount& a) override { note("issueDependantCheck", a); }
  void updateHandles(hvx::accounts::HVXDAccount& a, bool) override { note("updateHandles", a); }
  void gdrReAuthenticateIfNecessary(hvx::accounts::HVXDAccount& a) override { note("gdrReAuthenticateIfNecessary", a); }
  void addAliases(hvx::accounts::HVXDAccount& a, const std::vector<std::string>& l) override { alias("add", a, l); }
  void removeAliases(hvx::accounts::HVXDAccount& a, const std::vector<std::string>& l) override {
    alias("remove", a, l);
  }
  void validateAliases(hvx::accounts::HVXDAccount& a, const std::vector<std::string>& l) override {
    alias("validate", a, l);
  }

 private:
  void note(const char* operation, hvx::accounts::HVXDAccount& account) {
    calls.push_back(std::string(operation) + " " + account.uniqueID());
  }
  void alias(const char* operation, hvx::accounts::HVXDAccount& account, const std::vector<std::string>& list) {
    aliasCalls.push_back({operation, account.uniqueID(), list});
  }
};

}  // namespace record_test
