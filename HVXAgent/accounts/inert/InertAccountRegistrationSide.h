/*
 * Accepts the registration calls made for an account and carries none of them out. Each method
 * passes a name to the private note helper, which logs it as not yet available, and leaves the
 * account untouched. Methods that must answer give a fixed result: false, 0, or an empty
 * credentials answer delivered through the completion. Nothing is remembered between calls, so
 * they may come in any order.
 */
#pragma once

#include "HVXAgent/accounts/api/AccountRegistrationSide.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"

namespace hvx::accounts {

// Stands in for the account's registration side where no lifecycle is installed (tests of the
// account record): logs each operation once and does nothing.
class InertAccountRegistrationSide final : public AccountRegistrationSide {
 public:
  void activateRegistration(const Account&) override { note("activateRegistration"); }
  void deactivateRegistration(const Account&) override { note("deactivateRegistration"); }
  void registerAccount(const Account&) override { note("registerAccount"); }
  void unregisterAccount(const Account&) override { note("unregisterAccount"); }
  void authenticateAccount(const Account&) override { note("authenticateAccount"); }
  void passwordUpdated(const Account&) override { note("passwordUpdated"); }
  // Neither optional string is read or logged, so a credential passed in goes no further than this
  // call.
  void updateAuthorizationCredentialsToken(const Account&, const std::optional<std::string>&,
                                           const std::optional<std::string>&) override {
    // The logged names sometimes differ from the C++ method names, here by the colons that mark
    // the arguments. Search the log for the string passed to note, not for the method name.
    note("updateAuthorizationCredentials:token:");
  }
  void validateProfile(const Account&) override { note("validateProfile"); }
  void refreshAdHocServiceNames(const Account&) override { note("refreshAdHocServiceNames"); }
  void reregisterAndReProvision(const Account&) override { note("_reregisterAndReProvision"); }
  // The flag is ignored, so true and false give the same log entry and the same lack of effect.
  void reregisterAndReidentify(const Account&, bool) override { note("_reregisterAndReidentify:"); }
  void deactivateAndPurgeIdentify(const Account&) override { note("deactivateAndPurgeIdentify"); }
  void issueDependantCheck(const Account&) override { note("_issueDependantCheck"); }
  void updateHandles(const Account&, bool) override { note("_updateHandles"); }
  void gdrReAuthenticateIfNecessary(const Account&) override { note("gdrReAuthenticateIfNecessary"); }
  void reIdentify(const Account&) override { note("reIdentify"); }
  void reregister(const Account&) override { note("reregister"); }
  // No check is sent, so the completion hears at once that no answer came.
  void validateCredentials(const Account&, ValidateCredentialsCompletion completion) override {
    note("validateCredentialsWithDeliveryCompletionBlock:");
    // Runs before validateCredentials returns, so the caller must be ready for the answer by the
    // time it makes the call. The default answer leaves status as none, which is not the 0 that
    // stands for success.
    completion(ValidateCredentialsAnswer{});
  }
  void setRegistrationStatusErrorAlertInfo(const Account&, int64_t, int64_t, const std::optional<hvx::Value>&) override {
    note("setRegistrationStatus:error:alertInfo:");
  }
  void updateRegistrationStatusWithErrorInfo(const Account&, int64_t, const std::optional<hvx::Value>&) override {
    note("_updateRegistrationStatusWithError:info:");
  }
  // Logs although it is a query, unlike the lookups of the inert account registry.
  bool isDeviceRegistered(const Account&) override {
    note("isDeviceRegistered");
    return false;
  }
  void ignoreIncomingPushes(const Account&) override { note("_ignoreIncomingPushes"); }
  void stopRegistrationAgent(const Account&) override { note("_stopRegistrationAgent"); }
  void addAliases(const Account&, const std::vector<std::string>&) override { note("addAliases"); }
  void removeAliases(const Account&, const std::vector<std::string>&) override { note("removeAliases"); }
  void validateAliases(const Account&, const std::vector<std::string>&) override { note("validateAliases"); }
  void unvalidateAliases(const Account&, const std::vector<std::string>&) override { note("unvalidateAliases"); }
  int64_t validationStatusForAlias(const Account&, const std::string&) override {
    note("validationStatusForAlias:");
    // The same 0 comes back for whatever alias is asked about, also after validateAliases was
    // called with it.
    return 0;
  }
  // The messages and the URI are discarded; only the operation name reaches the log.
  void reportSpamWithMessagesToURI(const Account&, const hvx::Value::Array&, const std::string&) override {
    note("reportSpamWithMessages:toURI:");
  }
  void reportQalmoUnknownSenderMessageIDMessageServerTimestampToURI(const Account&, const std::string&,
                                                                    const std::string&, const hvx::Value&,
                                                                    const std::string&) override {
    note("reportQalmoUnknownSender:messageID:messageServerTimestamp:toURI:");
  }

 private:
  static void note(const char* operation) { logNotYetAvailable("HVXDAccount", operation); }
};

}  // namespace hvx::accounts
