/*
 * Takes the registration work an account hands over and logs it instead of doing it. Most
 * operations pass through note into one log, while the alias operations pass through alias into a
 * second one. Credential checks and the device-registered question are answered from public fields
 * that a test sets beforehand. Since the logs are separate, an empty `calls` does not show that no
 * alias operation took place, and the order between the two logs is not kept.
 */
#pragma once

#include <string>
#include <vector>

#include "HVXAgent/accounts/api/AccountRegistrationSide.h"
#include "HVXAgent/accounts/api/HVXDAccount.h"

namespace record_test {

// Records each forwarded operation as "<operation> <unique ID>" and the alias lists it was
// given, and keeps the last account it was handed, as pending registration work would. Main
// queue (the test's thread).
class RecordingRegistrationSide final : public hvx::accounts::AccountRegistrationSide {
 public:
  struct AliasCall {
    // A short word, "add", "remove", "validate" or "unvalidate", not the full method name.
    std::string operation;
    std::string uniqueID;
    std::vector<std::string> aliases;
  };
  std::vector<std::string> calls;
  std::vector<AliasCall> aliasCalls;
  // Set by note only, so an alias operation leaves the previous account here.
  Account kept;
  // Read at the moment of the check, so set it before triggering one.
  hvx::accounts::ValidateCredentialsAnswer validateAnswer;

  void activateRegistration(const Account& a) override { note("activateRegistration", a); }
  void deactivateRegistration(const Account& a) override { note("deactivateRegistration", a); }
  void registerAccount(const Account& a) override { note("registerAccount", a); }
  void refreshAdHocServiceNames(const Account& a) override { note("refreshAdHocServiceNames", a); }
  void reregisterAndReProvision(const Account& a) override { note("reregisterAndReProvision", a); }
  void issueDependantCheck(const Account& a) override { note("issueDependantCheck", a); }
  // The bool is dropped; a test cannot tell from the log which value was passed. The same goes for
  // the extra arguments of the other operations logged through note.
  void updateHandles(const Account& a, bool) override { note("updateHandles", a); }
  void gdrReAuthenticateIfNecessary(const Account& a) override { note("gdrReAuthenticateIfNecessary", a); }
  void reIdentify(const Account& a) override { note("reIdentify", a); }
  void reregister(const Account& a) override { note("reregister", a); }
  // Answers the check at once with `validateAnswer`.
  void validateCredentials(const Account& a, hvx::accounts::ValidateCredentialsCompletion completion) override {
    note("validateCredentials", a);
    // Runs before validateCredentials returns, so the caller is re-entered while still inside its
    // own call. Operations started by the completion are logged after this check.
    completion(validateAnswer);
  }
  void addAliases(const Account& a, const std::vector<std::string>& l) override { alias("add", a, l); }
  void removeAliases(const Account& a, const std::vector<std::string>& l) override {
    alias("remove", a, l);
  }
  void validateAliases(const Account& a, const std::vector<std::string>& l) override {
    alias("validate", a, l);
  }
  void unregisterAccount(const Account& a) override { note("unregisterAccount", a); }
  void authenticateAccount(const Account& a) override { note("authenticateAccount", a); }
  void passwordUpdated(const Account& a) override { note("passwordUpdated", a); }
  void updateAuthorizationCredentialsToken(const Account& a, const std::optional<std::string>&,
                                           const std::optional<std::string>&) override {
    // The two optional strings are not recorded, so a test sees that an update was asked for but
    // not what it carried.
    note("updateAuthorizationCredentialsToken", a);
  }
  void validateProfile(const Account& a) override { note("validateProfile", a); }
  void reregisterAndReidentify(const Account& a, bool) override { note("reregisterAndReidentify", a); }
  void deactivateAndPurgeIdentify(const Account& a) override { note("deactivateAndPurgeIdentify", a); }
  void setRegistrationStatusErrorAlertInfo(const Account& a, int64_t, int64_t,
                                           const std::optional<hvx::Value>&) override {
    note("setRegistrationStatusErrorAlertInfo", a);
  }
  void updateRegistrationStatusWithErrorInfo(const Account& a, int64_t, const std::optional<hvx::Value>&) override {
    note("updateRegistrationStatusWithErrorInfo", a);
  }
  // Answers `deviceRegistered`.
  bool isDeviceRegistered(const Account&) override { return deviceRegistered; }
  void ignoreIncomingPushes(const Account& a) override { note("ignoreIncomingPushes", a); }
  void stopRegistrationAgent(const Account& a) override { note("stopRegistrationAgent", a); }
  void unvalidateAliases(const Account& a, const std::vector<std::string>& l) override { alias("unvalidate", a, l); }
  // Answers 0 for any alias and leaves no trace in either log.
  int64_t validationStatusForAlias(const Account&, const std::string&) override { return 0; }
  void reportSpamWithMessagesToURI(const Account& a, const hvx::Value::Array&, const std::string&) override {
    note("reportSpamWithMessagesToURI", a);
  }
  void reportQalmoUnknownSenderMessageIDMessageServerTimestampToURI(const Account& a, const std::string&,
                                                                    const std::string&, const hvx::Value&,
                                                                    const std::string&) override {
    // Logged under a shorter name than the method's, and that is the text a test has to compare
    // with.
    note("reportQalmoUnknownSender", a);
  }
  // False until a test sets it, and the account ignores peer query errors while it is false, so
  // tests that expect a follow-up must switch it on first.
  bool deviceRegistered = false;

 private:
  // Reads the account's unique ID, so the account must not be null. For an account "A", reIdentify
  // yields "reIdentify A".
  void note(const char* operation, const Account& account) {
    calls.push_back(std::string(operation) + " " + account->uniqueID());
    kept = account;
  }
  // Keeps the aliases in the order given, repeats included, and does not touch `calls` or `kept`.
  void alias(const char* operation, const Account& account, const std::vector<std::string>& list) {
    aliasCalls.push_back({operation, account->uniqueID(), list});
  }
};

}  // namespace record_test
