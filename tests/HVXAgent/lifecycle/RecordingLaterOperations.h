#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/lifecycle/RegistrationOperationGroups.h"
#include "platform/value/Value.h"

namespace lifecycle_test {

using hvx::Value;

// The alias and identity-upkeep operations, recorded as "<operation> <alias list>".
class RecordingLaterOperations final : public hvx::lifecycle::LaterRegistrationOperations {
 public:
  // `setterFlags`, when given, also receives each status setter call with its two flags, as
  // "<alias> <status> <error> add=YES|NO force=YES|NO".
  explicit RecordingLaterOperations(std::shared_ptr<std::vector<std::string>> calls,
                                    std::shared_ptr<std::vector<std::string>> setterFlags = nullptr)
      : calls_(std::move(calls)), setterFlags_(std::move(setterFlags)) {}
  using A = const hvx::lifecycle::Account&;
  using L = const std::vector<std::string>&;
  // Names are kept with or without their leading underscore, so a public request and its
  // underscored counterpart, such as addAliases and _addAliases, stay distinguishable in the list.
  void _refreshRegistration(A) override { note("_refreshRegistration"); }
  void refreshVettedAliases(A) override { note("refreshVettedAliases"); }
  void systemDidLeaveFirstDataProtectionLock(A) override { note("systemDidLeaveFirstDataProtectionLock"); }
  void validateProfile(A) override { note("validateProfile"); }
  void deactivateAndPurgeIdentify(A) override { note("deactivateAndPurgeIdentify"); }
  void validateCredentials(A, hvx::accounts::ValidateCredentialsCompletion completion) override {
    note("validateCredentials");
    // The completion runs synchronously with an empty result, before this method returns, so code
    // that waits for credentials carries on within the same call.
    completion({});
  }
  // The recorded text is shorter than the method name here and in the next method; expectations
  // must use "reportSpam" and "reportUnknown".
  void reportSpamWithMessagesToURI(A, const Value::Array&, const std::string&) override { note("reportSpam"); }
  void reportQalmoUnknownSenderMessageIDMessageServerTimestampToURI(A, const std::string&, const std::string&,
                                                                    const Value&, const std::string&) override {
    note("reportUnknown");
  }
  // The aliases follow the name, separated by spaces: addAliases with {"a", "b"} is recorded as
  // "addAliases a b", and an empty list leaves just "addAliases".
  void addAliases(A, L l) override { note("addAliases", l); }
  void removeAliases(A, L l) override { note("removeAliases", l); }
  void validateAliases(A, L l) override { note("validateAliases", l); }
  void unvalidateAliases(A, L l) override { note("unvalidateAliases", l); }
  void _addAliases(A, L l) override { note("_addAliases", l); }
  void _removeAliases(A, L l) override { note("_removeAliases", l); }
  void _unvalidateAliases(A, L l) override { note("_unvalidateAliases", l); }
  // " (local vetting)" marks a request that leaves already valid aliases alone.
  void _validateAliasesValidateAlreadyValid(A, L l, bool validateAlreadyValid) override {
    note("_validateAliases", l);
    // The suffix is added to the line note() has just pushed, so this must stay after that call.
    // With alias "a" and false the entry becomes "_validateAliases a (local vetting)".
    if (!validateAlreadyValid) calls_->back() += " (local vetting)";
  }
  void _setValidationStatusErrorForAliasInfoAddToCurrentHandlesIfNeededForceAdd(A, int64_t status, int64_t error,
                                                                                 const std::string& alias,
                                                                                 const std::optional<Value>&,
                                                                                 bool add, bool force) override {
    // For alias "a", status 3 and error -1 this gives "a 3 -1", the part that both lists share.
    const std::string values = alias + " " + std::to_string(status) + " " + std::to_string(error);
    // The main list carries no flags, so expectations on it hold whatever add and force are; a
    // test that cares about them passes setterFlags.
    calls_->push_back("_setValidationStatus " + values);
    // The second list is optional and null by default, hence the check that calls_ does not get.
    if (setterFlags_) {
      setterFlags_->push_back(values + (add ? " add=YES" : " add=NO") + (force ? " force=YES" : " force=NO"));
    }
  }

 private:
  // The default argument binds to a temporary empty vector that lives until the call ends, which
  // is enough because the items are copied into the line.
  void note(const std::string& call, L list = {}) {
    std::string line = call;
    for (const std::string& item : list) line += " " + item;
    calls_->push_back(line);
  }
  std::shared_ptr<std::vector<std::string>> calls_;
  std::shared_ptr<std::vector<std::string>> setterFlags_;
};

// Registering and starting over, recorded into the same list.
class RecordingRequestOperations final : public hvx::lifecycle::RegistrationRequestOperations {
 public:
  // Takes a share of the list, so the entries stay readable through the test's own pointer after
  // this object and whatever owns it are gone.
  explicit RecordingRequestOperations(std::shared_ptr<std::vector<std::string>> calls) : calls_(std::move(calls)) {}
  using A = const hvx::lifecycle::Account&;
  void registerAccount(A) override { note("registerAccount"); }
  void _registerAccount(A) override { note("_registerAccount"); }
  void _retryRegister(A) override { note("_retryRegister"); }
  void authenticateAccount(A) override { note("authenticateAccount"); }
  void _authenticateAccount(A) override { note("_authenticateAccount"); }
  void unregisterAccount(A) override { note("unregisterAccount"); }
  void _unregisterAccount(A) override { note("_unregisterAccount"); }
  void _reregister(A) override { note("_reregister"); }
  void reregisterAndReidentify(A, bool reidentify) override {
    // The flag becomes part of the entry, so a test can tell a re-registration that also
    // re-identifies from one that doesn't.
    note(reidentify ? "reregisterAndReidentify YES" : "reregisterAndReidentify NO");
  }
  void reregisterAndReProvision(A) override { note("reregisterAndReProvision"); }
  void reregister(A) override { note("reregister"); }
  void reIdentify(A) override { note("reIdentify"); }
  void _reAuthenticate(A) override { note("_reAuthenticate"); }
  void passwordUpdated(A) override { note("passwordUpdated"); }
  // Neither credential value is recorded, just the fact of the call.
  void updateAuthorizationCredentialsToken(A, const std::optional<std::string>&,
                                           const std::optional<std::string>&) override {
    note("updateAuthorizationCredentialsToken");
  }

 private:
  void note(const std::string& call) { calls_->push_back(call); }
  std::shared_ptr<std::vector<std::string>> calls_;
};

// Activation and the push switch, recorded into the same list.
class RecordingActivationOperations final : public hvx::lifecycle::ActivationOperations {
 public:
  // Pass the list given to the other recorders if the order between activation and their calls
  // matters; a separate list loses it.
  explicit RecordingActivationOperations(std::shared_ptr<std::vector<std::string>> calls)
      : calls_(std::move(calls)) {}
  using A = const hvx::lifecycle::Account&;
  void activateRegistration(A) override { note("activateRegistration"); }
  void deactivateRegistration(A) override { note("deactivateRegistration"); }
  void stopRegistrationAgent(A) override { note("stopRegistrationAgent"); }
  void acceptIncomingPushes(A) override { note("acceptIncomingPushes"); }
  void ignoreIncomingPushes(A) override { note("ignoreIncomingPushes"); }
  void systemDidFinishMigration(A) override { note("systemDidFinishMigration"); }
  void systemDidStartBackup(A) override { note("systemDidStartBackup"); }
  void systemRestoreStateDidChange(A) override { note("systemRestoreStateDidChange"); }

 private:
  void note(const std::string& call) { calls_->push_back(call); }
  std::shared_ptr<std::vector<std::string>> calls_;
};

// The dependent-registrations check, recorded into the same list.
class RecordingDependentCheckOperations final : public hvx::lifecycle::DependentCheckOperations {
 public:
  explicit RecordingDependentCheckOperations(std::shared_ptr<std::vector<std::string>> calls)
      : calls_(std::move(calls)) {}
  using A = const hvx::lifecycle::Account&;
  // These entries are pushed directly, as the bare operation name, so an exact comparison with
  // that name finds them.
  void issueDependantCheck(A) override { calls_->push_back("issueDependantCheck"); }
  void _issueCriticalDependantCheck(A) override { calls_->push_back("_issueCriticalDependantCheck"); }
  void _clearGDRState(A) override { calls_->push_back("_clearGDRState"); }
  void gdrReAuthenticateIfNecessary(A) override { calls_->push_back("gdrReAuthenticateIfNecessary"); }
  void _saveAndNotifyGDRUpdate(A) override { calls_->push_back("_saveAndNotifyGDRUpdate"); }

 private:
  std::shared_ptr<std::vector<std::string>> calls_;
};

}  // namespace lifecycle_test
