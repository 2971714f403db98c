/*
 * Keeps an account's state in public fields that a test fills in before the code under test runs
 * and reads back afterwards. Simple getters return one field, a few answers are derived from
 * several, and operations append a name to a shared log, so a test can check what ran and in which
 * order. Logged operations that carry no state stop there: asking for registration, for example,
 * leaves the status as the test set it. Create the object through a shared_ptr, because some
 * methods pass the account itself to callbacks.
 */
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccount.h"

namespace hvx::testing {

// An account whose fields a test sets directly. Operations that would change registration are
// counted by name in `calls`; setupAccountWithCompletionBlock calls its completion at once with
// the account. Main queue (the test's thread).
class FakeAccount final : public ::HVXDAccount, public std::enable_shared_from_this<FakeAccount> {
 public:
  // Also copied into accountSetupInfo under "UniqueID" and printed by smallDescription.
  std::string uniqueIDValue;
  std::shared_ptr<HVXDService> serviceValue;
  std::optional<std::string> serviceTypeValue;
  int64_t accountTypeValue = 1;
  // When absent, smallDescription prints an empty string in its place: unique ID "A1" with no
  // login and status 5 gives "<:::A1:YES>".
  std::optional<std::string> loginIDValue;
  std::optional<std::string> displayNameValue;
  // Three methods change this: _updateAccountWithAccountInfo replaces it, while
  // _writeAccountDefaultsForce and setObjectForKey set single keys.
  ValueDictionary accountInfoValue;
  int64_t registrationStatusValue = 1;  // unregistered: the account check leaves it alone
  int64_t registrationErrorValue = 0;
  int64_t registrationErrorReasonValue = -1;
  // Starts false, so a new account is not usable for sending until a test sets this and a
  // registered status.
  bool enabled = false;
  bool adHoc = false;
  bool userDisabled = false;
  bool everRegistered = false;
  std::vector<std::string> vettedAliasesValue;
  // Full URIs including their scheme. hasAliasURI compares against these exactly, and aliasStrings
  // strips the scheme from them; aliases() does not follow this list but reads aliasesValue.
  std::vector<std::string> urisValue;
  // Listed after the account itself by accountAndAdHocAccounts and visited in the same order by
  // _broadcastAccountMessageBlock.
  std::vector<std::shared_ptr<HVXDAccount>> adHocAccountsValue;
  // An owning pointer: if the primary also lists this account in its adHocAccountsValue, the two
  // keep each other alive until one side is reset. Null makes primaryAccountUniqueID answer
  // nullopt.
  std::shared_ptr<HVXDAccount> primaryAccountValue;
  std::vector<std::shared_ptr<HVXDAccount>> linkedAccountsValue;
  // When set, what linkedAccounts answers instead of linkedAccountsValue (computed at each call,
  // as the account record computes them from the registry).
  std::function<std::vector<std::shared_ptr<HVXDAccount>>()> linkedAccountsSource;  std::optional<Value::Array> dependentRegistrationsValue;
  // Independent of registrationValue, so setRegistration leaves it as it is.
  std::shared_ptr<HVXVexloRegistration> primaryRegistrationValue;
  bool disabledAutomatically = false;
  bool beingRemoved = false;
  bool dependantCheckPending = false;
  // Set by the test alone: addAliases and removeAliases are logged but do not edit this list.
  std::vector<std::string> aliasesValue;
  // validationStatusForAlias answers these, 0 for any other alias.
  std::map<std::string, int64_t> aliasValidationStatusValue;
  std::string primaryServiceNameValue;
  std::shared_ptr<HVXDAccount> superAccountValue;
  std::optional<std::string> ksHandleValue;
  std::shared_ptr<HVXVexloRegistration> registrationValue;
  std::optional<ValueDictionary> defaultPairedDependentRegistrationValue;
  // What dependentRegistrationMatchingUUID answers, by device unique ID (none for others).
  std::map<std::string, ValueDictionary> dependentRegistrationsByUUIDValue;
  bool registersUsingKSHandle = false;
  bool usableForSending = true;  // isUsableForSending also needs registered and enabled
  // What _certForFromURI answers, for every from-URI.
  std::optional<Value> certValue;
  // Entries are in call order and are not cleared here, so a test that looks at one phase clears
  // the list first. Two entries are shorter than their method names: "validateCredentials" and
  // "reportQalmoUnknownSender".
  std::vector<std::string> calls;
  // Grows in step with the "_reregisterAndReidentify" entries in `calls`, so the nth flag belongs
  // to the nth such entry.
  std::vector<bool> reidentifyFlags;  // the flags _reregisterAndReidentify was called with
  // The reports handed over: "spam|<message count>|<to URI>" and
  // "unknown|<sender>|<message ID>|<timestamp>|<to URI>".
  std::vector<std::string> reports;
  std::optional<std::string> ksIDValue;
  // Fill in the order the checks are expected, since each check takes from the front.
  std::vector<accounts::ValidateCredentialsAnswer> validateAnswers;
  // Holds only the latest unanswered completion, as another check with no answer left overwrites
  // it. A test finishes the check later by calling it with an answer of its own.
  accounts::ValidateCredentialsCompletion pendingValidation;

  std::string uniqueID() const override { return uniqueIDValue; }
  std::shared_ptr<HVXDService> service() const override { return serviceValue; }
  std::optional<std::string> serviceType() const override { return serviceTypeValue; }
  int64_t accountType() const override { return accountTypeValue; }
  std::optional<std::string> loginID() const override { return loginIDValue; }
  std::optional<std::string> displayName() const override { return displayNameValue; }
  ValueDictionary accountInfo() const override { return accountInfoValue; }
  int64_t registrationStatus() const override { return registrationStatusValue; }
  int64_t registrationError() const override { return registrationErrorValue; }
  int64_t registrationErrorReason() const override { return registrationErrorReasonValue; }
  // Derived from the status rather than stored, so a test registers the account by setting
  // registrationStatusValue to 5. Every other value, including the default 1, counts as not
  // registered.
  bool isRegistered() const override { return registrationStatusValue == 5; }
  bool isEnabled() const override { return enabled; }
  bool isAdHocAccount() const override { return adHoc; }
  bool isUserDisabled() const override { return userDisabled; }
  bool hasEverRegistered() const override { return everRegistered; }
  std::vector<std::string> vettedAliases() const override { return vettedAliasesValue; }
  std::optional<std::string> ksID() const override { return ksIDValue; }
  std::optional<std::string> ksHandle() const override { return ksHandleValue; }
  std::vector<std::string> uris() const override { return urisValue; }
  std::vector<std::string> aliasStrings() const override;
  std::vector<std::string> aliases() const override { return aliasesValue; }
  std::shared_ptr<HVXVexloRegistration> registration() const override { return registrationValue; }
  std::shared_ptr<HVXVexloRegistration> primaryRegistration() const override { return primaryRegistrationValue; }
  std::vector<std::shared_ptr<HVXDAccount>> adHocAccounts() const override { return adHocAccountsValue; }
  std::shared_ptr<HVXDAccount> primaryAccount() const override { return primaryAccountValue; }
  std::optional<std::string> primaryAccountUniqueID() const override;
  std::string primaryServiceName() const override { return primaryServiceNameValue; }
  std::vector<std::shared_ptr<HVXDAccount>> accountAndAdHocAccounts() const override;
  std::shared_ptr<HVXDAccount> superAccount() const override { return superAccountValue; }
  std::vector<std::shared_ptr<HVXDAccount>> linkedAccounts() const override {
    // A set source wins even when it returns an empty list; linkedAccountsValue is then not
    // consulted.
    return linkedAccountsSource ? linkedAccountsSource() : linkedAccountsValue;
  }
  // All three must hold: with status 5 and usableForSending left true, the answer is still false
  // while `enabled` is false.
  bool isUsableForSending() const override { return usableForSending && isRegistered() && enabled; }
  bool shouldRegisterUsingKSHandle() const override { return registersUsingKSHandle; }
  bool shouldAutoRegisterAllHandles() const override { return false; }
  std::optional<Value::Array> dependentRegistrations() const override { return dependentRegistrationsValue; }
  std::optional<ValueDictionary> defaultPairedDependentRegistration() const override {
    return defaultPairedDependentRegistrationValue;
  }
  std::optional<ValueDictionary> dependentRegistrationMatchingUUID(const std::string& uniqueID) const override {
    // Looks up with find because operator[] would insert a missing ID and cannot be used in a
    // const method.
    auto found = dependentRegistrationsByUUIDValue.find(uniqueID);
    if (found == dependentRegistrationsByUUIDValue.end()) return std::nullopt;
    return found->second;
  }
  bool hasDependentRegistrationWithURIToken(const std::optional<std::string>& uri,
                                            const std::optional<Data>& token) const override {
    // The matching itself is left to the named helper, which gets the test's
    // dependentRegistrationsValue, so a test steers the answer through that list.
    return dependentRegistrationHasDependentRegistrationWithURIToken(dependentRegistrationsValue, uri, token);
  }
  void findDeviceUniqueIDBtIDForURIToken(std::optional<std::string>& deviceUniqueID, std::optional<std::string>& btID,
                                         const std::optional<std::string>& uri,
                                         const std::optional<Data>& token) const override {
    // The results come back through the two reference parameters, looked up in the same list that
    // hasDependentRegistrationWithURIToken uses.
    dependentRegistrationFindDeviceUniqueIDBtIDForURIToken(dependentRegistrationsValue, deviceUniqueID, btID, uri, token);
  }
  std::optional<std::string> fromIDForCBUUID(const std::optional<std::string>&) const override { return std::nullopt; }
  std::string smallDescription() const override;
  std::string description() const override { return smallDescription(); }
  ValueDictionary accountSetupInfo() const override;

  void setObjectForKey(const std::optional<Value>& object, const std::optional<std::string>& key) override;
  // Stored without a log entry, unlike setLoginID, so a test checks the userDisabled field instead
  // of `calls`.
  void setIsUserDisabled(bool disabled) override { userDisabled = disabled; }
  void setLoginID(const std::optional<std::string>& loginID) override {
    // Logged as well as stored, so a test can tell that the setter ran even when the new login
    // equals the old one.
    calls.push_back("setLoginID");
    loginIDValue = loginID;
  }
  void setDisplayName(const std::optional<std::string>& name) override {
    calls.push_back("setDisplayName");
    displayNameValue = name;
  }
  void clearDisplayName() override {
    // Logs its own name and resets the field directly, so clearing does not appear as a
    // "setDisplayName" entry.
    calls.push_back("clearDisplayName");
    displayNameValue.reset();
  }
  void setIsBeingRemoved(bool removing) override {
    calls.push_back("setIsBeingRemoved");
    beingRemoved = removing;
  }
  bool isBeingRemoved() const override { return beingRemoved; }
  bool pendingDependantCheck() const override { return dependantCheckPending; }
  void setPendingDependantCheck(bool pending) override { dependantCheckPending = pending; }
  void authenticationChanged() override { calls.push_back("authenticationChanged"); }
  void cleanupAccount() override { calls.push_back("cleanupAccount"); }
  bool hasAliasURI(const std::optional<std::string>& uri) const override;
  std::optional<Value> _certForFromURI(const std::string&) const override { return certValue; }
  bool wasDisabledAutomatically() const override { return disabledAutomatically; }
  void setWasDisabledAutomatically(bool disabled) override { disabledAutomatically = disabled; }
  void _broadcastAccountMessageBlock(const std::function<void(const std::shared_ptr<HVXDAccount>&)>& block) override;
  void setupAccountWithCompletionBlock(UniqueFunction<void(const std::shared_ptr<HVXDAccount>&)> completion) override;
  void _updateAccountWithAccountInfo(const ValueDictionary& accountInfo) override;
  void _writeAccountDefaultsForce(const ValueDictionary& defaults, bool force) override;
  // Goes through the forced variant, so the log shows "_writeAccountDefaultsForce" and has no
  // entry for this method's own name.
  void writeAccountDefaults(const ValueDictionary& defaults) override { _writeAccountDefaultsForce(defaults, false); }

  // The registration operations from here on record the call and leave registrationStatusValue
  // alone. A test that needs the effect, such as a status of 5 after registering, sets the field
  // itself.
  void activateRegistration() override { calls.push_back("activateRegistration"); }
  void deactivateRegistration() override { calls.push_back("deactivateRegistration"); }
  void registerAccount() override { calls.push_back("registerAccount"); }
  void refreshAdHocServiceNames() override { calls.push_back("refreshAdHocServiceNames"); }
  void _reregisterAndReProvision() override { calls.push_back("_reregisterAndReProvision"); }
  void _issueDependantCheck() override { calls.push_back("_issueDependantCheck"); }
  // The flag is not recorded, so a test can see that handles were updated but not which variant
  // was asked for.
  void _updateHandles(bool) override { calls.push_back("_updateHandles"); }
  void gdrReAuthenticateIfNecessary() override { calls.push_back("gdrReAuthenticateIfNecessary"); }
  void reIdentify() override { calls.push_back("reIdentify"); }
  void reregister() override { calls.push_back("reregister"); }
  // Answers the check with the first of `validateAnswers` (and drops it); keeps the completion
  // uncalled in `pendingValidation` when none is left.
  void validateCredentialsWithDeliveryCompletionBlock(accounts::ValidateCredentialsCompletion completion) override {
    calls.push_back("validateCredentials");
    if (validateAnswers.empty()) {
      // Moved into the field so that the completion outlives this call; the check stays open until
      // the test calls it.
      pendingValidation = std::move(completion);
      return;
    }
    // Copied out because the erase below destroys the front element. Removing it before the
    // completion runs also lets a completion start another check and get the next answer: with
    // answers A and B, the first check gets A, the second B, and a third is parked.
    const accounts::ValidateCredentialsAnswer answer = validateAnswers.front();
    validateAnswers.erase(validateAnswers.begin());
    completion(answer);
  }
  void unregisterAccount() override { calls.push_back("unregisterAccount"); }
  void authenticateAccount() override { calls.push_back("authenticateAccount"); }
  void passwordUpdated() override { calls.push_back("passwordUpdated"); }
  void updateAuthorizationCredentialsToken(const std::optional<std::string>&, const std::optional<std::string>&) override {
    calls.push_back("updateAuthorizationCredentialsToken");
  }
  void validateProfile() override { calls.push_back("validateProfile"); }
  void _reregisterAndReidentify(bool reidentify) override {
    calls.push_back("_reregisterAndReidentify");
    // Recorded because `calls` holds names only and could not tell a reidentifying call from a
    // plain one.
    reidentifyFlags.push_back(reidentify);
  }
  void deactivateAndPurgeIdentify() override { calls.push_back("deactivateAndPurgeIdentify"); }
  // The arguments are dropped: registrationStatusValue and the two error fields keep what the test
  // gave them.
  void setRegistrationStatusErrorAlertInfo(int64_t, int64_t, const std::optional<Value>&) override {
    calls.push_back("setRegistrationStatusErrorAlertInfo");
  }
  void _updateRegistrationStatusWithErrorInfo(int64_t, const std::optional<Value>&) override {
    calls.push_back("_updateRegistrationStatusWithErrorInfo");
  }
  bool isDeviceRegistered() override { return false; }
  void _ignoreIncomingPushes() override { calls.push_back("_ignoreIncomingPushes"); }
  void _stopRegistrationAgent() override { calls.push_back("_stopRegistrationAgent"); }
  // The alias operations record only that they ran. The alias names are not kept, and neither
  // aliasesValue nor aliasValidationStatusValue changes.
  void addAliases(const std::vector<std::string>&) override { calls.push_back("addAliases"); }
  void removeAliases(const std::vector<std::string>&) override { calls.push_back("removeAliases"); }
  void validateAliases(const std::vector<std::string>&) override { calls.push_back("validateAliases"); }
  void unvalidateAliases(const std::vector<std::string>&) override { calls.push_back("unvalidateAliases"); }
  int64_t validationStatusForAlias(const std::string& alias) override {
    auto found = aliasValidationStatusValue.find(alias);
    return found == aliasValidationStatusValue.end() ? 0 : found->second;
  }
  void reportSpamWithMessagesToURI(const Value::Array& messages, const std::string& toURI) override {
    calls.push_back("reportSpamWithMessagesToURI");
    // Stores the number of messages rather than their content: three messages sent to "mailto:x"
    // give "spam|3|mailto:x".
    reports.push_back("spam|" + std::to_string(messages.size()) + "|" + toURI);
  }
  void reportQalmoUnknownSenderMessageIDMessageServerTimestampToURI(const std::string& sender,
                                                                    const std::string& messageID,
                                                                    const Value& timestamp,
                                                                    const std::string& toURI) override {
    calls.push_back("reportQalmoUnknownSender");
    // The timestamp is written as its description() text, so an expected string in a test has to
    // use that same form.
    reports.push_back("unknown|" + sender + "|" + messageID + "|" + timestamp.description() + "|" + toURI);
  }
  // Both overloads refer to the one `fields` member, so a write through the first is visible
  // through the second. The status and error getters above read their own value fields, so writing
  // here does not change what they answer.
  accounts::AccountRegistrationFields& registrationFields() override { return fields; }
  const accounts::AccountRegistrationFields& registrationFields() const override { return fields; }
  // Not logged. Passing null clears the registration, and registration() returns the new value
  // from then on.
  void setRegistration(std::shared_ptr<HVXVexloRegistration> registration) override {
    registrationValue = std::move(registration);
  }
  bool duringInit() const override { return false; }
  bool createdDuringSetup() const override { return false; }
  // Empty because setupAccountWithCompletionBlock runs its completion at once and so leaves no
  // handler waiting.
  std::vector<UniqueFunction<void(const std::shared_ptr<HVXDAccount>&)>> takeSetupHandlers() override { return {}; }

  accounts::AccountRegistrationFields fields;
};

}  // namespace hvx::testing
