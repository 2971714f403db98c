#pragma once

#include "HVXAgent/lifecycle/RegistrationParts.h"

namespace hvx::lifecycle {

// The operations whose Parts are not built yet: each logs once that it is not yet available
// and does nothing; a credential check is answered at once with no answer.
class InertLaterRegistrationOperations final : public LaterRegistrationOperations {
 public:
  // Each method is marked override, so a changed signature in the interface stops the build here
  // instead of leaving an unrelated method behind. An operation added there as pure virtual needs
  // an entry here as well, or the class can no longer be created.
  void activateRegistration(const Account&) override;
  void deactivateRegistration(const Account&) override;
  void registerAccount(const Account&) override;
  void _registerAccount(const Account&) override;
  void unregisterAccount(const Account&) override;
  void authenticateAccount(const Account&) override;
  void passwordUpdated(const Account&) override;
  void updateAuthorizationCredentialsToken(const Account&, const std::optional<std::string>&,
                                           const std::optional<std::string>&) override;
  void reregisterAndReProvision(const Account&) override;
  // The flag tells a re-register with re-identify (true) from a plain one (false);
  // systemDidLeaveFirstDataProtectionLock uses both. Here it has no effect.
  void reregisterAndReidentify(const Account&, bool) override;
  void _reregister(const Account&) override;
  void ignoreIncomingPushes(const Account&) override;
  void stopRegistrationAgent(const Account&) override;
  void _reAuthenticate(const Account&) override;
  void reIdentify(const Account&) override;
  void reregister(const Account&) override;
  void _refreshRegistration(const Account&) override;
  void validateProfile(const Account&) override;
  void deactivateAndPurgeIdentify(const Account&) override;
  // The one operation with something to give back: the completion is called during the call
  // itself, so it must not rely on the caller having finished first.
  void validateCredentials(const Account&, hvx::accounts::ValidateCredentialsCompletion completion) override;
  void reportSpamWithMessagesToURI(const Account&, const hvx::Value::Array&, const std::string&) override;
  void reportQalmoUnknownSenderMessageIDMessageServerTimestampToURI(const Account&, const std::string&,
                                                                    const std::string&, const hvx::Value&,
                                                                    const std::string&) override;
  void addAliases(const Account&, const std::vector<std::string>&) override;
  void removeAliases(const Account&, const std::vector<std::string>&) override;
  void validateAliases(const Account&, const std::vector<std::string>&) override;
  void unvalidateAliases(const Account&, const std::vector<std::string>&) override;
  void _addAliases(const Account&, const std::vector<std::string>&) override;
  void _removeAliases(const Account&, const std::vector<std::string>&) override;
  void _validateAliasesValidateAlreadyValid(const Account&, const std::vector<std::string>&, bool) override;
  // The two integers are, in order, the validation status and the error; as both are int64_t, the
  // compiler will not catch a swap.
  void _setValidationStatusErrorForAliasInfoAddToCurrentHandlesIfNeededForceAdd(const Account&, int64_t, int64_t,
                                                                                 const std::string&,
                                                                                 const std::optional<hvx::Value>&,
                                                                                 bool, bool) override;
};

// The dependent-registrations check until it is built: each operation logs once and does nothing.
class InertDependentCheckOperations final : public DependentCheckOperations {
 public:
  void issueDependantCheck(const Account&) override;
  void _issueCriticalDependantCheck(const Account&) override;
  void _clearGDRState(const Account&) override;
  void gdrReAuthenticateIfNecessary(const Account&) override;
  void _saveAndNotifyGDRUpdate(const Account&) override;
};

}  // namespace hvx::lifecycle
