#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/ValidateCredentialsAnswer.h"
#include "platform/value/Data.h"
#include "platform/value/Value.h"

class HVXDAccount;
class HVXVexloRegistration;

// The account's registration category, one small interface per group of operations, so that
// each group is built and tested alone with fakes of the others. LifecycleRegistrationSide
// joins them. Every operation runs on the main queue and is handed the account it is for.
namespace hvx::lifecycle {

using Account = std::shared_ptr<::HVXDAccount>;

// The account registration status and its bookkeeping.
class RegistrationStatusOperations {
 public:
  virtual ~RegistrationStatusOperations() = default;
  // The only writer of the registration-info dictionary; releases the set-up handlers at 5 and -1.
  virtual void setRegistrationStatusErrorAlertInfo(const Account& account, int64_t status, int64_t error,
                                                   const std::optional<hvx::Value>& alertInfo) = 0;
  // Derives the status from the record and brings the lists and heartbeats in line.
  virtual void updateRegistrationStatusWithErrorInfo(const Account& account, int64_t error,
                                                     const std::optional<hvx::Value>& info) = 0;
};

// The record: its fit, its rebuild, the registration check, caller ID, vetted aliases, ad hoc
// names and the four device-center notifications.
class RegistrationRecordOperations {
 public:
  virtual ~RegistrationRecordOperations() = default;
  virtual int64_t neededRegistrationType(const Account& account) = 0;
  // With `rebuild` false it never changes anything and says whether a rebuild is needed.
  virtual bool rebuildRegistrationInfo(const Account& account, bool rebuild) = 0;
  virtual void checkRegistration(const Account& account) = 0;
  virtual void updatePhoneNumberCallerID(const Account& account) = 0;
  virtual void updateVettedAliasesEmailInfoAddToCurrentHandlesIfNeeded(
      const Account& account, const std::optional<std::vector<std::string>>& vetted,
      const std::optional<hvx::Value>& emailInfo, bool addToCurrentHandlesIfNeeded) = 0;
  virtual void refreshAdHocServiceNames(const Account& account) = 0;
  virtual bool isDeviceRegistered(const Account& account) = 0;
  virtual bool isDeviceAuthenticated(const Account& account) = 0;
  virtual void registerForDeviceCenterNotifications(const Account& account) = 0;
  virtual void deregisterDeviceCenterNotifications(const Account& account) = 0;
};

// The push-token and bag-reload pushes and the handles query.
class HandleOperations {
 public:
  virtual ~HandleOperations() = default;
  virtual void handlerPushTokenChanged(const Account& account, const std::optional<hvx::Data>& pushToken) = 0;
  virtual void handlerReloadBag(const Account& account, const std::optional<std::string>& service) = 0;
  virtual void updateHandles(const Account& account, bool allowPasswordPrompt) = 0;
};

// Switching an account's registration on and off, its push switch, and what the system monitor
// tells an active account.
class ActivationOperations {
 public:
  virtual ~ActivationOperations() = default;
  virtual void activateRegistration(const Account& account) = 0;
  virtual void deactivateRegistration(const Account& account) = 0;
  // Detaches the record from the controller and the server heartbeat.
  virtual void stopRegistrationAgent(const Account& account) = 0;
  // The account's push handler accepts / ignores registration pushes (and gives its push token
  // only while accepting).
  virtual void acceptIncomingPushes(const Account& account) = 0;
  virtual void ignoreIncomingPushes(const Account& account) = 0;
  virtual void systemDidFinishMigration(const Account& account) = 0;
  virtual void systemDidStartBackup(const Account& account) = 0;
  virtual void systemRestoreStateDidChange(const Account& account) = 0;
};

// Registering, authenticating and deregistering (the client forms check and log first), starting
// over, and the credential changes.
class RegistrationRequestOperations {
 public:
  virtual ~RegistrationRequestOperations() = default;
  virtual void registerAccount(const Account& account) = 0;
  virtual void _registerAccount(const Account& account) = 0;
  // The backup-check timer's action.
  virtual void _retryRegister(const Account& account) = 0;
  virtual void authenticateAccount(const Account& account) = 0;
  virtual void _authenticateAccount(const Account& account) = 0;
  virtual void unregisterAccount(const Account& account) = 0;
  virtual void _unregisterAccount(const Account& account) = 0;
  virtual void _reregister(const Account& account) = 0;
  virtual void reregisterAndReidentify(const Account& account, bool reidentify) = 0;
  virtual void reregisterAndReProvision(const Account& account) = 0;
  // Register again / identify from the beginning: the two pushed requests.
  virtual void reregister(const Account& account) = 0;
  virtual void reIdentify(const Account& account) = 0;
  // Drops the authentication and registers again (after failed dependent-registration checks).
  virtual void _reAuthenticate(const Account& account) = 0;
  virtual void passwordUpdated(const Account& account) = 0;
  virtual void updateAuthorizationCredentialsToken(const Account& account, const std::optional<std::string>& profileID,
                                                   const std::optional<std::string>& token) = 0;
};

// What the registration controller reports about the account's record: the registration
// starting, updated, succeeded or failed, a deregistration starting or done, and the request for
// a new phone-number identification (which names no record).
class ControllerCallbackOperations {
 public:
  virtual ~ControllerCallbackOperations() = default;
  using Record = std::shared_ptr<::HVXVexloRegistration>;
  virtual void registrationControllerRegistrationWillStart(const Account& account, const Record& record) = 0;
  virtual void registrationControllerRegistrationUpdated(const Account& account, const Record& record) = 0;
  virtual void registrationControllerRegistrationSucceeded(const Account& account, const Record& record) = 0;
  // `info` is the server's dictionary, none when it sent none.
  virtual void registrationControllerRegistrationFailedErrorInfo(const Account& account, const Record& record,
                                                                 int64_t error,
                                                                 const std::optional<hvx::Value>& info) = 0;
  virtual void registrationControllerDeregistrationWillStart(const Account& account, const Record& record) = 0;
  virtual void registrationControllerDeregistrationSucceeded(const Account& account, const Record& record) = 0;
  virtual void registrationControllerNeedsNewRegistration(const Account& account) = 0;
};

// The operations the other groups call back into: aliases and their validation, identity
// upkeep and reports, and the work that waited for the first unlock.
class LaterRegistrationOperations {
 public:
  virtual ~LaterRegistrationOperations() = default;
  // ---- identity upkeep and reports ----
  // Tells the registration clients of the account and its ad hoc accounts to refresh, then has
  // the daemon recompute its push topics.
  virtual void _refreshRegistration(const Account& account) = 0;
  // Asks the device center for the account's validated handles (authenticated devices only).
  virtual void refreshVettedAliases(const Account& account) = 0;
  // Replays the handles query, dependent check, re-identification or re-registration that
  // waited for the first unlock.
  virtual void systemDidLeaveFirstDataProtectionLock(const Account& account) = 0;
  virtual void validateProfile(const Account& account) = 0;
  virtual void deactivateAndPurgeIdentify(const Account& account) = 0;
  virtual void validateCredentials(const Account& account, hvx::accounts::ValidateCredentialsCompletion completion) = 0;
  virtual void reportSpamWithMessagesToURI(const Account& account, const hvx::Value::Array& messages,
                                           const std::string& toURI) = 0;
  virtual void reportQalmoUnknownSenderMessageIDMessageServerTimestampToURI(const Account& account,
                                                                            const std::string& unknownSender,
                                                                            const std::string& messageID,
                                                                            const hvx::Value& messageServerTimestamp,
                                                                            const std::string& toURI) = 0;
  // ---- aliases ----
  virtual void addAliases(const Account& account, const std::vector<std::string>& aliases) = 0;
  virtual void removeAliases(const Account& account, const std::vector<std::string>& aliases) = 0;
  virtual void validateAliases(const Account& account, const std::vector<std::string>& aliases) = 0;
  virtual void unvalidateAliases(const Account& account, const std::vector<std::string>& aliases) = 0;
  virtual void _addAliases(const Account& account, const std::vector<std::string>& aliases) = 0;
  virtual void _removeAliases(const Account& account, const std::vector<std::string>& aliases) = 0;
  virtual void _unvalidateAliases(const Account& account, const std::vector<std::string>& aliases) = 0;
  virtual void _validateAliasesValidateAlreadyValid(const Account& account, const std::vector<std::string>& aliases,
                                                    bool validateAlreadyValid) = 0;
  virtual void _setValidationStatusErrorForAliasInfoAddToCurrentHandlesIfNeededForceAdd(
      const Account& account, int64_t status, int64_t error, const std::string& alias,
      const std::optional<hvx::Value>& info, bool addToCurrentHandlesIfNeeded, bool forceAdd) = 0;
};

// The dependent-registrations check: the user's other devices on the account's identity.
class DependentCheckOperations {
 public:
  virtual ~DependentCheckOperations() = default;
  // Issues a check now, marks it pending until set-up, restore or the first unlock, or drops it.
  virtual void issueDependantCheck(const Account& account) = 0;
  // Clears the stored expiry, retries and result code, then issues a check.
  virtual void _issueCriticalDependantCheck(const Account& account) = 0;
  virtual void _clearGDRState(const Account& account) = 0;
  // After a failed check: re-authenticates when the result code asks for it, up to the bag's limit.
  virtual void gdrReAuthenticateIfNecessary(const Account& account) = 0;
  // Saves the record and tells the clients of the account and its ad hoc accounts the device list.
  virtual void _saveAndNotifyGDRUpdate(const Account& account) = 0;
};

class AuthenticationCallbacks;
class ProfilePushCallbacks;

// The groups one part calls on its siblings. Not owned; they outlive the part.
struct RegistrationParts {
  RegistrationStatusOperations* status = nullptr;
  RegistrationRecordOperations* record = nullptr;
  HandleOperations* handles = nullptr;
  LaterRegistrationOperations* later = nullptr;
  ControllerCallbackOperations* controllerCallbacks = nullptr;
  DependentCheckOperations* dependents = nullptr;
  ActivationOperations* activation = nullptr;
  RegistrationRequestOperations* requests = nullptr;
  // What the authentication and device centers report, and the profile pushes and SMS
  // identification (reached through the account's listener).
  AuthenticationCallbacks* authenticationCallbacks = nullptr;
  ProfilePushCallbacks* profilePushCallbacks = nullptr;
};

}  // namespace hvx::lifecycle
