#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "platform/instances/SharedInstance.h"
#include "platform/log/SensitiveString.h"
#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

// The account registry: loads, saves, creates, enables, disables, finds, checks and repairs the
// accounts of every service. One per process; main queue, except
// threadSafeServiceWithAccountUniqueID, which any thread may call. Registry operations have no
// result and never fail towards the caller: refusals are logged.
class HVXDAccountController : public hvx::SharedInstance<HVXDAccountController> {
 public:
  using AccountList = std::vector<std::shared_ptr<HVXDAccount>>;

  virtual ~HVXDAccountController() = default;

  // ---- lookup ----
  virtual AccountList accounts() const = 0;                                                // registry order
  virtual AccountList accountsOnService(const std::shared_ptr<HVXDService>& service) const = 0;  // empty when none
  virtual AccountList registeredAccountsOnService(const std::shared_ptr<HVXDService>& service) const = 0;
  virtual AccountList accountsWithType(int64_t accountType) const = 0;
  virtual std::shared_ptr<HVXDAccount> accountWithUniqueID(const std::string& uniqueID) const = 0;  // null: none
  // The first enabled account of the service with the type; null when none.
  virtual std::shared_ptr<HVXDAccount> accountOnServiceWithType(const std::shared_ptr<HVXDService>& service,
                                                                int64_t accountType) const = 0;
  // The enabled account of the service (identifier ignoring case) holding the URI; null: none.
  virtual std::shared_ptr<HVXDAccount> accountWithServiceNameAliasURI(const std::string& serviceName,
                                                                     const std::string& aliasURI) const = 0;
  // The first enabled account whose service identifier equals the name ignoring case and whose
  // login is logically the same e-mail address as `loginID`; null: none.
  virtual std::shared_ptr<HVXDAccount> accountWithServiceNameLoginID(const std::string& serviceName,
                                                                    const std::optional<std::string>& loginID) const = 0;
  // The enabled account of the named service that a peer addressed as `myID`: "P:" and the login
  // ID, or "D:" and the stored authorization ID (both exact); null: none.
  virtual std::shared_ptr<HVXDAccount> accountWithServiceNameMyID(const std::string& serviceName,
                                                                 const std::string& myID) const = 0;
  virtual std::vector<std::string> enabledAccounts() const = 0;                           // unique IDs
  virtual bool isEnabledAccount(const std::optional<std::string>& uniqueID) const = 0;    // false for none
  // Service identifier -> the unique IDs of its accounts, in the order they were added. Loads
  // the stored accounts first.
  virtual std::map<std::string, std::vector<std::string>> serviceToAccountsMap() const = 0;
  // The unique IDs of the accounts whose service has that ad hoc type, in registry order.
  virtual std::vector<std::string> accountsOfAdHocType(uint32_t adHocServiceType) const = 0;
  // The service of the account with that unique ID; null for none or no ID. Any thread.
  virtual std::shared_ptr<HVXDService> threadSafeServiceWithAccountUniqueID(
      const std::optional<std::string>& uniqueID) const = 0;
  virtual bool accountsLoaded() const = 0;
  // True until the stored accounts are loaded and enabled; saves and repairs wait meanwhile.
  virtual bool isLoading() const = 0;
  virtual bool isLocalSetupEnabled() const = 0;  // paired or pairing with a companion device
  virtual bool shouldSupressRepairLogic() const = 0;
  // Set by the sign-in requests that must not meet the repair logic, cleared when their client
  // goes.
  virtual void setShouldSupressRepairLogic(bool suppress) = 0;
  // Set by the final deregistration; cleared when local setup starts or stops.
  virtual bool hasHardDeregistered() const = 0;

  // ---- changes ----
  virtual void loadStoredAccounts() = 0;
  virtual void enableAccountWithUniqueID(const std::string& uniqueID) = 0;   // with its ad hoc accounts
  virtual void disableAccountWithUniqueID(const std::string& uniqueID) = 0;  // with its ad hoc accounts
  // The client entry: logs "Client requested add account with unique ID %@ (Environment: %@)",
  // then adds the account as a primary account (_addPrimaryAccount). Null: ignored with a log.
  virtual void addAccount(const std::shared_ptr<HVXDAccount>& account) = 0;
  // The account initialiser: a new primary account record from a login (not added to the
  // registry). Null for an empty unique ID, a null or ad hoc service or an invalid type.
  virtual std::shared_ptr<HVXDAccount> newAccountWithLoginIDServiceUniqueIDAccountTypeAccountConfig(
      const std::optional<std::string>& loginID, const std::shared_ptr<HVXDService>& service,
      const std::string& uniqueID, int64_t accountType, const std::optional<hvx::ValueDictionary>& accountConfig) = 0;
  // The client entry: logs the request with the device information, then removes the primary
  // account and its ad hoc accounts. Null or ad hoc: refused.
  virtual void removeAccount(const std::shared_ptr<HVXDAccount>& account) = 0;

  // ---- primary groups (a primary account with its ad hoc accounts) ----
  // Adds a primary account, first removing an existing account of the same service, type and
  // login (with its ad hoc accounts and its linked accounts), then sets up its ad hoc accounts.
  // Null, ad hoc or already added: refused.
  virtual void _addPrimaryAccount(const std::shared_ptr<HVXDAccount>& account) = 0;
  // Enables the primary account and its ad hoc accounts, clearing the user-disabled mark.
  // Empty, unknown or ad hoc unique ID: refused.
  virtual void _enablePrimaryAccountWithUniqueID(const std::string& uniqueID) = 0;
  // Disables the primary account and its ad hoc accounts, not as the user's action. Empty,
  // unknown or ad hoc unique ID: refused.
  virtual void _disablePrimaryAccountWithUniqueID(const std::string& uniqueID) = 0;
  // The one account of the service, type and login, after removing the extra and mismatched
  // ones (each with its ad hoc accounts); Local accounts are not compared by login. Null for
  // no service or no match.
  virtual std::shared_ptr<HVXDAccount> existingAccountOnServiceWithTypeLoginID(
      const std::shared_ptr<HVXDService>& service, int64_t accountType, const std::optional<std::string>& loginID) = 0;
  // Saves every account 5 s after the last request.
  virtual void delayedSaveSettings() = 0;
  // The dependent-registration check of every enabled, registered account that is not ad hoc and
  // whose last check answered 0.
  virtual void issueGetDependentRequest() = 0;
  // The same check for that account alone, when it is enabled, registered and not ad hoc.
  virtual void issueGetDependentRequestForAccount(const std::shared_ptr<HVXDAccount>& account) = 0;
  // Asks the peer lookup about the URIs of every enabled, registered account that is not ad
  // hoc, from its KS handle (or a URI made from its login), with its registration certificate.
  virtual void issueDependentIDQueries() = 0;
  virtual void updateExpiredDependent() = 0;
  // The Nimbro sign-in: stores the token or password (or the account status) and the handles
  // with the password manager, then creates or updates, enables and registers the Vexlo ID
  // accounts of the Nimbro-based services. After a hard deregistration or without a user name it
  // only logs.
  virtual void nimbroSignInWithUserNameAuthTokenPasswordAccountInfoAccountStatusHandles(
      const std::optional<std::string>& userName, const std::optional<hvx::SensitiveString>& authToken,
      const std::optional<hvx::SensitiveString>& password, const hvx::ValueDictionary& accountInfo,
      std::optional<int64_t> accountStatus, const std::optional<std::vector<std::string>>& handles) = 0;
  // Applies the account information to those accounts when the user name is the primary Nimbro
  // account's (ignoring case); otherwise, or after a hard deregistration, nothing.
  virtual void nimbroUpdateForUserNameAccountInfo(const std::string& userName,
                                                  const hvx::ValueDictionary& accountInfo) = 0;
  virtual void nimbroSignOut() = 0;
  virtual void kickNimbroRepairLogic() = 0;
  virtual void startLocalSetup() = 0;
  virtual void stopLocalSetup() = 0;
  // Deregisters the whole device with the directory server, then shuts the daemon down.
  virtual void hardDeregister() = 0;
  // Once until local setup starts or stops: removes every primary account that is neither Local
  // nor ad hoc, with its ad hoc accounts, and sets hasHardDeregistered.
  virtual void triggerFinalDeregister() = 0;

  // True when `fromID` names the default paired device of the account with that unique ID (the
  // placeholder ID, or a token or "device:" ID of the account's default paired registration);
  // the lines also go to the diagnostic session log of `sessionKey`. Main queue.
  virtual bool isDefaultPairedDeviceFromIDAccountUniqueIDServiceName(const std::string& fromID,
                                                                    const std::string& accountUniqueID,
                                                                    const std::string& sessionKey) const = 0;

  // ---- the paired device's account information ----
  virtual bool _isAccountInfoRegistered(const hvx::ValueDictionary& accountInfo) const = 0;
  virtual hvx::ValueDictionary _strippedAccountInfo(const hvx::ValueDictionary& accountInfo) const = 0;
  virtual void setupLocalAccountForService(const std::shared_ptr<HVXDService>& service) = 0;

  // ---- device maps ----
  virtual void loadDeviceProperties() = 0;
  virtual void updateDeviceIDMap() = 0;
  // Replaces the device properties by those of the devices' unique IDs; none removes every entry.
  virtual void updateDevicePropertiesWithDevices(const std::optional<hvx::Value::Array>& devices) = 0;
  virtual void _updateDeviceProperties() = 0;
  // The device unique ID the push-token map holds for the token; null when none. Any thread.
  virtual std::optional<std::string> threadSafeDeviceIDForPushToken(const hvx::Data& pushToken) const = 0;
  // Walk every account's other devices (ad hoc accounts included) and answer from the first
  // match: the unique ID of the device with that push token; the push token / name of the device
  // with that unique ID (ignoring case). Null when none matches. Main queue.
  virtual std::optional<std::string> deviceIDForPushToken(const hvx::Data& pushToken) const = 0;
  virtual std::optional<hvx::Data> pushTokenForDeviceID(const std::string& deviceID) const = 0;
  virtual std::optional<std::string> deviceNameForDeviceID(const std::string& deviceID) const = 0;
  // Sets (or, with none, removes) the device's cloud-pairing identifier, saves the device
  // properties and tells every service's clients. Refused with a warning for an empty, overlong
  // or (past the entry cap) new device ID, or an overlong identifier. Main queue.
  virtual void setBTUUIDOnDeviceWithUniqueID(const std::optional<std::string>& btUUID,
                                             const std::optional<std::string>& uniqueID) = 0;
  // The stored properties of the device; null for an empty or unknown ID. Main queue.
  virtual std::optional<hvx::ValueDictionary> propertiesForDeviceWithUniqueID(
      const std::optional<std::string>& uniqueID) const = 0;
  // The device's stored cloud-pairing identifier; null when none. Main queue.
  virtual std::optional<std::string> cloudPairedIDForDeviceID(const std::optional<std::string>& uniqueID) const = 0;

  // ---- account-service update and device certificate ----
  // Tells the system account-authentication service whether the record's KSID is in use for the
  // messaging or calling service; the call runs on the "hvx_ostrel" queue. Records without a
  // usable profile ID or of another service type send nothing. Caller's queue.
  virtual void ostrelAccountUpdate(const std::shared_ptr<HVXVexloRegistration>& registration) = 0;
  // The registration certificate of the enabled account of the service holding the URI; null
  // when there is no such account or it has no certificate. Caller's queue.
  virtual std::optional<hvx::Data> deviceCertificateForServiceUri(const std::string& serviceName,
                                                                  const std::string& uri) const = 0;
};
