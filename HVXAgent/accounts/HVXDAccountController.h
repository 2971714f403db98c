#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/accounts/AccountFactory.h"
#include "HVXAgent/accounts/AccountIndexes.h"
#include "HVXAgent/accounts/AccountPersistence.h"
#include "HVXAgent/accounts/DeviceMaps.h"
#include "HVXAgent/accounts/PhoneRepairScheduler.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/regcontroller/api/HVXVexloRegistrationControllerListener.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryControllerConnectivityDelegate.h"
#include "platform/log/SensitiveString.h"
#include "platform/notifications/Notification.h"
#include "platform/notifications/NotificationObserverToken.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/Timer.h"
#include "platform/system/QLSystemMonitorListener.h"

class HVXDaemon;
class HVXDaemonListenerProtocol;
class HVXDRegistrationListener;
class QLSystemMonitor;

namespace hvx::accounts {

// The daemon's account registry: the one owner of every account of every service, kept in one
// list and three indexes with the set of enabled unique IDs, loaded once from each service's
// preference domain and written back 5 s after the last change (and at exit).
//
// Everything runs on the main queue except threadSafeServiceWithAccountUniqueID, which reads the
// unique-ID-to-service map under its own lock from any thread. Operations have no result and
// never fail towards the caller: refusals are logged.
class HVXDAccountController final : public ::HVXDAccountController,
                                    public QLSystemMonitorListener,
                                    public HVXVexloRegistrationControllerListener,
                                    public HVXUTunDeliveryControllerConnectivityDelegate,
                                    public std::enable_shared_from_this<HVXDAccountController> {
 public:
  using ServiceList = std::vector<std::shared_ptr<HVXDService>>;

  // What the registry asks of its surroundings; an empty member takes the daemon's own.
  struct Dependencies {
    // Every service whose domain is loaded and saved, in registry order. Default: the service
    // registry's services ordered by identifier, so the order is the same at every start.
    std::function<ServiceList()> allServices;
    // Whether the device can register this account type on the registration service type.
    // Default: HVXVexloRegistrationController::systemSupportsServiceType.
    std::function<bool(const std::optional<std::string>& serviceType, int64_t accountType)> systemSupportsServiceType;
    // A new primary account of the registry's own making, under a fresh unique ID and not yet in
    // the registry; null when the values are refused. Default: the account record's.
    std::function<std::shared_ptr<::HVXDAccount>(const std::optional<std::string>& loginID,
                                                 const std::shared_ptr<HVXDService>& service, int64_t accountType,
                                                 const std::optional<ValueDictionary>& accountConfig)>
        newPrimaryAccount;
  };

  // Creates the registry with its observers, its 7-day account-check timer, the start-up checks,
  // the "HVX-List" state dump and the pre-exit save. Stored accounts are built by
  // `accountFactory` (null: every stored account is refused). Loads nothing yet. Main queue.
  static std::shared_ptr<HVXDAccountController> create(AccountFactory accountFactory, Dependencies dependencies = {});

  // Stops observing, unregisters the dump and the pre-exit save, stops the timer and saves now.
  ~HVXDAccountController() override;

  HVXDAccountController(const HVXDAccountController&) = delete;
  HVXDAccountController& operator=(const HVXDAccountController&) = delete;

  // ---- ::HVXDAccountController: lookups (main queue unless said) ----
  AccountList accounts() const override;  // loads first
  AccountList accountsOnService(const std::shared_ptr<HVXDService>& service) const override;
  AccountList registeredAccountsOnService(const std::shared_ptr<HVXDService>& service) const override;
  AccountList accountsWithType(int64_t accountType) const override;  // loads first; registry order
  std::shared_ptr<HVXDAccount> accountWithUniqueID(const std::string& uniqueID) const override;  // never loads
  std::shared_ptr<HVXDAccount> accountOnServiceWithType(const std::shared_ptr<HVXDService>& service,
                                                        int64_t accountType) const override;
  std::shared_ptr<HVXDAccount> accountWithServiceNameAliasURI(const std::string& serviceName,
                                                             const std::string& aliasURI) const override;
  std::vector<std::string> enabledAccounts() const override;  // loads first
  bool isEnabledAccount(const std::optional<std::string>& uniqueID) const override;
  std::map<std::string, std::vector<std::string>> serviceToAccountsMap() const override;  // loads first
  std::vector<std::string> accountsOfAdHocType(uint32_t adHocServiceType) const override;
  std::shared_ptr<HVXDService> threadSafeServiceWithAccountUniqueID(
      const std::optional<std::string>& uniqueID) const override;  // any thread
  bool accountsLoaded() const override { platform::assertMainQueue(); return accountsLoaded_; }
  bool isLoading() const override { platform::assertMainQueue(); return !accountsLoaded_ || isLoading_; }
  bool isLocalSetupEnabled() const override;  // asks the pairing manager each time
  bool shouldSupressRepairLogic() const override { platform::assertMainQueue(); return shouldSupressRepairLogic_; }
  void setShouldSupressRepairLogic(bool suppress) override { platform::assertMainQueue(); shouldSupressRepairLogic_ = suppress; }
  bool hasHardDeregistered() const override { platform::assertMainQueue(); return hasHardDeregistered_; }

  // ---- ::HVXDAccountController: changes ----
  void loadStoredAccounts() override;
  void enableAccountWithUniqueID(const std::string& uniqueID) override;
  void disableAccountWithUniqueID(const std::string& uniqueID) override;
  void delayedSaveSettings() override;
  void issueGetDependentRequest() override;
  void updateExpiredDependent() override;
  void nimbroSignOut() override;
  void kickNimbroRepairLogic() override;
  void startLocalSetup() override;
  void stopLocalSetup() override;
  // ---- hard and final deregistration (main queue) ----
  // Logs "Hard deregister requested" and has the device registration center send the device's
  // hard deregistration; when the center answers (either way) logs "Hard deregister complete,
  // shutting down daemon" and shuts the daemon down on the main queue. Touches no account.
  void hardDeregister() override;
  // Logs "Triggering final deregister", sets hasHardDeregistered and removes (disabling first)
  // each primary account that is neither Local nor ad hoc, with its ad hoc accounts. Nothing
  // while the flag is already set.
  void triggerFinalDeregister() override;
  bool _isAccountInfoRegistered(const ValueDictionary& accountInfo) const override;
  ValueDictionary _strippedAccountInfo(const ValueDictionary& accountInfo) const override;
  void setupLocalAccountForService(const std::shared_ptr<HVXDService>& service) override;
  void loadDeviceProperties() override;
  void updateDeviceIDMap() override;
  void updateDevicePropertiesWithDevices(const std::optional<Value::Array>& devices) override;
  void _updateDeviceProperties() override;

  // ---- client entries and primary groups (main queue; refusals are logged) ----
  // The client entries log the request with the device information, then act on the primary
  // group (the primary account, then its ad hoc accounts).
  void addAccount(const std::shared_ptr<HVXDAccount>& account) override;
  std::shared_ptr<HVXDAccount> newAccountWithLoginIDServiceUniqueIDAccountTypeAccountConfig(
      const std::optional<std::string>& loginID, const std::shared_ptr<HVXDService>& service,
      const std::string& uniqueID, int64_t accountType, const std::optional<ValueDictionary>& accountConfig) override;
  void removeAccount(const std::shared_ptr<HVXDAccount>& account) override;
  // Adds a primary account, first removing an existing account of the same service, type and
  // login (with its ad hoc accounts and its linked accounts), then sets up its ad hoc accounts.
  // Null, ad hoc or already added: refused.
  void _addPrimaryAccount(const std::shared_ptr<HVXDAccount>& account) override;
  // Removes the primary account and its ad hoc accounts. Null or ad hoc: refused.
  void _removePrimaryAccount(const std::shared_ptr<HVXDAccount>& account);
  // Enables the primary account and its ad hoc accounts, clearing the user-disabled mark.
  // Empty, unknown or ad hoc unique ID: refused.
  void _enablePrimaryAccountWithUniqueID(const std::string& uniqueID) override;
  // Disables the primary account and its ad hoc accounts; `userAction` marks it disabled by the
  // user. Empty, unknown or ad hoc unique ID: refused.
  void _disablePrimaryAccountWithUniqueID(const std::string& uniqueID) override;
  void _disablePrimaryAccountWithUniqueIDUserAction(const std::string& uniqueID, bool userAction);

  // ---- lookups (main queue; none when nothing matches) ----
  // The first enabled account of the service holding the URI as an alias (exact comparison).
  std::shared_ptr<HVXDAccount> accountOnServiceWithAliasURI(const std::shared_ptr<HVXDService>& service,
                                                            const std::optional<std::string>& uri) const;
  // The first enabled account of the service whose login equals the given one ignoring case; an
  // empty or absent login matches only accounts without a login.
  std::shared_ptr<HVXDAccount> accountOnServiceWithLoginID(const std::shared_ptr<HVXDService>& service,
                                                           const std::optional<std::string>& loginID) const;
  // Every account of the service with the type, enabled or not, in registry order; empty for no
  // service. Never loads.
  AccountList _accountsOnServiceWithType(const std::shared_ptr<HVXDService>& service, int64_t accountType) const;
  // The first enabled account whose service identifier equals the name ignoring case and whose
  // login is logically the same e-mail address. Loads first.
  std::shared_ptr<HVXDAccount> accountWithServiceNameLoginID(const std::string& serviceName,
                                                            const std::optional<std::string>& loginID) const override;
  // The enabled account of the named service a peer addressed: "P:" + login (exact), or "D:"
  // matching the stored authorization ID (exact); any other form is logged and gives none.
  std::shared_ptr<HVXDAccount> accountWithServiceNameMyID(const std::string& serviceName,
                                                         const std::string& myID) const override;
  std::vector<std::string> accountUniqueIDsWithType(int64_t accountType) const;  // loads first
  // A primary (or null) account unchanged; for an ad hoc account the first account listing it
  // among its ad hoc accounts, or null.
  std::shared_ptr<HVXDAccount> primaryAccountForAdHocAccount(const std::shared_ptr<HVXDAccount>& account) const;
  // The one account of the service, type and login, after removing the extra and mismatched
  // ones (each with its ad hoc accounts); Local accounts are not compared by login. Null for
  // no service or no match.
  std::shared_ptr<HVXDAccount> existingAccountOnServiceWithTypeLoginID(const std::shared_ptr<HVXDService>& service,
                                                                       int64_t accountType,
                                                                       const std::optional<std::string>& loginID) override;
  // True when the sender is the default paired device of the account with that unique ID: the
  // placeholder ID, or a token or "device:" ID matching the account's default paired
  // registration. Every line also goes to the diagnostic session log under `sessionKey`.
  static bool _isDefaultPairedDeviceFromIDAccountUniqueIDServiceName(const std::string& fromID,
                                                                     const std::string& accountUniqueID,
                                                                     const std::string& sessionKey);
  bool isDefaultPairedDeviceFromIDAccountUniqueIDServiceName(const std::string& fromID,
                                                            const std::string& accountUniqueID,
                                                            const std::string& sessionKey) const override {
    return _isDefaultPairedDeviceFromIDAccountUniqueIDServiceName(fromID, accountUniqueID, sessionKey);
  }

  // ---- dependent-registration and peer queries (main queue) ----
  // An eligible account is enabled, registered and not ad hoc; the requests are the account's.
  void issueGetDependentRequestForAccount(const std::shared_ptr<HVXDAccount>& account) override;
  void issueGetDependentAndGetHandlesRequest();
  void issueDependentIDQueries() override;
  // Every account that is not ad hoc, enabled or not, re-authenticates when it needs to.
  void _resumeGDRReAuthenticateIfNecessary();

  // ---- other devices: the push-token map and the device properties (main queue unless said) ----
  std::optional<std::string> threadSafeDeviceIDForPushToken(const Data& pushToken) const override;  // any thread
  std::optional<std::string> deviceIDForPushToken(const Data& pushToken) const override;
  std::optional<Data> pushTokenForDeviceID(const std::string& deviceID) const override;
  std::optional<std::string> deviceNameForDeviceID(const std::string& deviceID) const override;
  void setBTUUIDOnDeviceWithUniqueID(const std::optional<std::string>& btUUID,
                                     const std::optional<std::string>& uniqueID) override;
  std::optional<ValueDictionary> propertiesForDeviceWithUniqueID(const std::optional<std::string>& uniqueID) const override;
  std::optional<std::string> cloudPairedIDForDeviceID(const std::optional<std::string>& uniqueID) const override;
  // Removes the IDs from the device-properties domain, writes every stored entry, synchronises
  // the domain and tells every service's clients that each removed device lost its identifier.
  void saveDevicePropertiesWithOldKeys(const std::optional<std::vector<std::string>>& oldKeys);
  // The store as it is now; none after _updateDeviceProperties dropped it.
  const std::optional<ValueDictionary>& deviceProperties() const {
    platform::assertMainQueue();
    return deviceMaps_.properties();
  }
  // HVXUTunDeliveryControllerConnectivityDelegate: republished as device-state bits.
  void deliveryControllerUniqueIDIsNearby(HVXUTunDeliveryController& controller, const std::string& uniqueID,
                                          bool isNearby) override;
  void deliveryControllerUniqueIDIsConnected(HVXUTunDeliveryController& controller, const std::string& uniqueID,
                                             bool isConnected) override;
  void deliveryControllerUniqueIDIsCloudConnected(HVXUTunDeliveryController& controller, const std::string& uniqueID,
                                                  bool isCloudConnected) override;
  void ostrelAccountUpdate(const std::shared_ptr<HVXVexloRegistration>& registration) override;
  std::optional<Data> deviceCertificateForServiceUri(const std::string& serviceName,
                                                     const std::string& uri) const override;
  // The queue the account-authentication calls run on.
  const platform::Queue& ostrelQueue() const { return _ostrelQueue; }

  // ---- single-account index operations (main queue) ----
  // Adds one account (primary or ad hoc) to every index, schedules the save and sends
  // accountAdded:. Not enabled by adding. A null account or one already added is refused.
  void _addAccount(const std::shared_ptr<HVXDAccount>& account);
  // Disables the account, takes it out of every index, schedules the save and sends
  // accountRemoved:. Null or not in the registry: nothing changes.
  void _removeAccount(const std::shared_ptr<HVXDAccount>& account);
  // Enables one account (when the device supports it) and disables the other enabled accounts
  // of its service and type. Unknown, unsupported or already enabled: logged, and only the
  // unsupported one sends accountDisabled:onService:.
  void _enableAccountWithUniqueID(const std::string& uniqueID);
  // Disables one account and sends accountDisabled:onService:. Unknown or already disabled:
  // logged, nothing changes.
  void _disableAccountWithUniqueID(const std::string& uniqueID);
  // Appends the unique ID to (or removes every occurrence from) the service's list, which is
  // replaced by a fresh copy. An empty argument does nothing.
  void _addAccountToService(const std::string& uniqueID, const std::string& serviceIdentifier);
  void _removeAccountFromService(const std::string& uniqueID, const std::string& serviceIdentifier);
  // The unique IDs stored for the service identifier, or none. `onIvarQueue` reads the map as
  // it is; otherwise the stored accounts are loaded first.
  std::optional<std::vector<std::string>> _accountsForServiceOnIvarQueue(const std::string& serviceIdentifier,
                                                                         bool onIvarQueue) const;

  // ---- persistence and start-up checks (main queue) ----
  // Writes every service's accounts and enabled list now. Refused while loading. True when
  // every domain was written.
  bool _storeAccounts();
  // The services-removed and services-changed notifications of the service registry.
  void _servicesRemoved(const platform::Notification& notification);
  void _servicesChanged();
  // The account-check entry: skipped while waiting for the data migration or under the first
  // lock; `timer` is the 7-day timer when it fired, else null.
  void _repairTimerHit(const platform::Timer* timer);
  // The "HVX-List" state dump: the accounts and the device lists of three services.
  void logStateDump();
  // QLSystemMonitorListener.
  void systemDidLeaveFirstDataProtectionLock() override;

  // ---- the account check, the Nimbro-account repair and the Nimbro sign-in (main queue) ----
  // The Nimbro sign-in: stores the token or password (or the account status) and the handles
  // with the password manager, creates or updates, enables and registers the Vexlo ID accounts
  // of the Nimbro-based services with ad hoc type 0 and of their linked services; a request with
  // a token also re-provisions on a multi-user device. After a hard deregistration or without a
  // user name it only logs.
  void nimbroSignInWithUserNameAuthTokenPasswordAccountInfoAccountStatusHandles(
      const std::optional<std::string>& userName, const std::optional<SensitiveString>& authToken,
      const std::optional<SensitiveString>& password, const ValueDictionary& accountInfo,
      std::optional<int64_t> accountStatus, const std::optional<std::vector<std::string>>& handles) override;
  // Applies the accountInfo to those accounts and their linked accounts when the user name is the
  // primary Nimbro account's (ignoring case); otherwise, or after a hard deregistration, nothing.
  void nimbroUpdateForUserNameAccountInfo(const std::string& userName, const ValueDictionary& accountInfo) override;
  // On a multi-user device, re-registers and re-provisions the enabled accounts that are not ad
  // hoc and whose login is the user name (ignoring case); elsewhere nothing.
  void _reregisterAndReProvisionForEDULoginWithUserName(const std::string& userName);
  // Keeps the accounts of the repairable Nimbro-based services in line with the primary Nimbro
  // account; stands aside while loading, suppressed or hard-deregistered.
  void _repairNimbroBasedAccounts();

  // The repairs' predicates.
  // True when the account service has a primary account of the maker's type; its user name goes
  // to `userName` (may be null). False when there is none or the service cannot be reached.
  bool _isNimbroSignedIn(std::optional<std::string>* userName) const;
  bool _hasActiveSMSAccount() const;
  bool _hasActiveVexloIDBasedAccountOnService(const std::shared_ptr<HVXDService>& service) const;
  std::shared_ptr<::HVXDAccount> _activeVexloIDAccount() const;  // null: none
  bool _shouldBypassRepairLogic() const;

 private:
  enum class NimbroSignInState { signedIn, signedOut, unknown };
  // The primary Nimbro account as the account service tells it; unknown when the service cannot
  // be reached, so that a platform failure signs nothing out.
  NimbroSignInState nimbroSignInState(std::optional<std::string>* userName) const;
  // The account check's decision for one account.
  void _checkAccount(const std::shared_ptr<::HVXDAccount>& account);
  // The client enable, then the account's register request.
  void kickAccount(const std::shared_ptr<::HVXDAccount>& account);
  ServiceList repairableNimbroServices() const;
  ServiceList nimbroSignInServices() const;
  AccountList accountsOnServiceOfType(const std::shared_ptr<HVXDService>& service, int64_t accountType) const;
  void repairNimbroService(const std::shared_ptr<HVXDService>& service, const std::string& primaryUserName,
                           bool hasSMS);
  void signInOnService(const std::shared_ptr<HVXDService>& service, const std::string& userName,
                       const ValueDictionary& accountInfo);

 public:
  // The daemon's central object and the central registration listener.
  std::shared_ptr<HVXDaemon> daemon() const;
  std::shared_ptr<HVXDRegistrationListener> registrationListener() const;

  // "HVXDAccountController 0x...: N accounts, M enabled".
  std::string description() const;

  // ---- tests and tools ----
  bool waitingForMigration() const { platform::assertMainQueue(); return waitingForMigration_; }
  bool isSavePending() const;
  // Called after each save pass that wrote, with true when every domain was written.
  void setStoreObserverForTesting(std::function<void(bool written)> observer);

 private:
  HVXDAccountController(AccountFactory accountFactory, Dependencies dependencies);
  void init();

  void ensureLoaded() const;
  ServiceList allServices() const;
  // Registers an account read from a domain in every index; no event, no save.
  void indexLoadedAccount(const std::shared_ptr<HVXDAccount>& account);
  // Loads the accounts of one service; the unique IDs to enable go into `toEnable`.
  void loadAccountsOfService(const std::shared_ptr<HVXDService>& service, std::set<std::string>& toEnable);
  // Writes the service's domain from its accounts; an account is listed as enabled when
  // `isEnabled` says so. True when written.
  bool storeAccountsOfService(const std::shared_ptr<HVXDService>& service,
                              const std::function<bool(const std::string& uniqueID)>& isEnabled);
  // The enabled set changed: schedule the save, so the change survives a restart.
  void enabledAccountsChanged();
  // Removes the account and then the ad hoc accounts it had before the removal.
  void removeAccountWithItsAdHocAccounts(const std::shared_ptr<HVXDAccount>& account);
  bool isEligibleForDependentQueries(const std::shared_ptr<HVXDAccount>& account) const;
  // Tells every service's clients that each of the devices lost its cloud-pairing identifier.
  void tellClientsDevicesLostTheirIdentifier(const std::vector<std::string>& removed) const;
  void broadcastAccountEvent(const std::shared_ptr<HVXDAccount>& account,
                             const std::function<void(HVXDaemonListenerProtocol&)>& send) const;
  void observeNotifications();
  void _registerForPreferredQalmoAccountUpdates();
  void scheduleStartupChecks();

  // What later parts of the registry do; logged here.
  void _importLegacyAccounts();
  void _cleanupLegacyLocalAccounts();
  void _setupPhoneNumberAccounts();
  void _setupLinkedAccounts();
  void _cleanupLocalAccounts();
  void _setupAdHocAccounts();
  void _setupAdHocAccountsForPrimaryAccount(const std::shared_ptr<HVXDAccount>& account);
  void _refreshLocalAccounts();
  void _checkAccounts();
  void setupPhoneNumberRepairTimer();
  void _registerForAllRegistrationsSucceeded();
  void _bagReloaded();
  void _serviceRestrictionsChanged();

  // ---- accounts the registry makes by itself: phone-number, ad hoc, linked and Local accounts,
  // the legacy import and the start-up clean-up (main queue) ----
 public:
  // True when the forced re-registration has run and no alias repair asked for another.
  bool hasForcedReRegistered() const;
  // Creates the Local account of every eligible service that lacks one.
  void _setupForLocal();
  void _setupLocalAccounts();

 private:
  // Whether a primary service gets a Local account while paired.
  static bool isEligibleForLocalAccount(const HVXDService& service);
  // Whether the ad hoc service suits the primary account now.
  bool adHocServiceSuitsPrimaryAccount(const HVXDService& adHocService, const ::HVXDAccount& primary) const;
  // Takes the account out of every index without an event. It stops registering and leaves
  // the enabled set, so no registration stays active without an owner.
  void dropAccountFromIndexes(const std::shared_ptr<::HVXDAccount>& account);
  // The Local account of the service, after removing surplus ones; null when none.
  std::shared_ptr<::HVXDAccount> existingLocalAccountOnService(const std::shared_ptr<HVXDService>& service);
  // Makes the first linked account's enabled state follow the account's; `registerOnEnable`
  // asks it to register after enabling.
  void alignFirstLinkedAccount(const std::shared_ptr<::HVXDAccount>& account, bool registerOnEnable);
  void _delayedReRegisterTimerHit();
  void _relayRepairTimerHit();

  const AccountFactory accountFactory_;
  const Dependencies dependencies_;

  // The accounts and their indexes.
  AccountIndexes indexes_;

  // The push-token map and the device properties.
  DeviceMaps deviceMaps_;
  platform::Queue _ostrelQueue;

  std::shared_ptr<platform::Timer> _accountCheckTimer;
  bool accountsLoaded_ = false;
  bool isLoading_ = false;
  // The legacy import found nothing and its mark waits for the start-up clean-up's write.
  bool legacyImportMarkOwed_ = false;
  bool waitingForMigration_ = true;
  bool shouldSupressRepairLogic_ = false;
  bool hasHardDeregistered_ = false;

  std::weak_ptr<QLSystemMonitor> systemMonitor_;  // the monitor this registry listens to
  // The registration controller this registry listens to; it answers none of its events.
  std::weak_ptr<HVXVexloRegistrationController> registrationController_;
  std::vector<platform::NotificationObserverToken> observers_;
  uint64_t stateDumpToken_ = 0;
  std::shared_ptr<AccountPersistence> persistence_;  // the domains and the save schedule

 public:
  // ---- the phone-number repair timer and the repairs after registration (main queue) ----
  // The base interval B and the largest interval M in seconds: the server bag's values, 86400
  // and 691200 when absent, not finite or not above 0; B is the debugging override while that
  // is switched on and above 0. Any thread.
  static double _phoneNumberRepairInterval();
  static double _phoneNumberRepairMaxInterval();
  // B x 2^count, or M when that is not below M; a negative count counts as 0. Logged.
  static double _phoneNumberRepairIntervalForCount(int64_t count);
  // Runs the phone-number repair pass, counts the firing in the daemon's preferences and arms
  // the timer again for the interval of the count. `timer` is ignored (null when called directly).
  void _phoneNumberRepairTimerHit(const platform::Timer* timer);
  // Forgets the consecutive firing count ("TotalRepairCount").
  void _resetPhoneNumberRepairCounter();
  // True unless the device supports registration and SMS identification. Any thread.
  bool _shouldNotSetupPhoneNumberRepairTimer() const;
  // The stored date of the last firing and the stored count; none when absent, of another kind
  // or (for the date) not finite.
  std::optional<double> _lastRepairIntervalFromPrefs() const;
  std::optional<int64_t> _totalRepairCountFromPrefs() const;
  // The pass over the phone-number accounts: schedules an enable and a register (on a later turn
  // of the main queue) for each one that needs it. True when at least one was scheduled.
  bool _repairPhoneNumberAccounts();
  // After a successful phone-number registration: resets the back-off and kicks the failed
  // phone-number accounts, and the disabled ones of Nimbro-based services.
  void _repairAccountsWithSuccessfulPhoneNumberRegistration();
  // After a successful Vexlo ID registration: kicks the failed Vexlo ID accounts with the same
  // KSID (ignoring case) on other services.
  void _repairAccountsWithSuccessfullVexloIDRegistrationForKSID(const std::string& ksID,
                                                                const std::shared_ptr<HVXDService>& service);
  // The monotonic clock stood still during the suspend: aim the repair timer at its wall-clock date again.
  void systemDidWake() override;
  // The wall-clock date the repair timer aims at; none while it is not armed. Tests and tools.
  std::optional<double> phoneRepairFireDate() const;

 private:
  // The all-registrations-succeeded block.
  void registrationsSucceeded(const std::vector<std::shared_ptr<HVXVexloRegistration>>& registrations);
  // Enables the account through the client enable operation, asks it to register, then the same
  // for each linked account, logging `linkedLine` for each.
  void kickAccount(const std::shared_ptr<HVXDAccount>& account, const char* linkedLine);

  std::shared_ptr<PhoneRepairScheduler> phoneRepair_;  // the phone-number repair timer
};

}  // namespace hvx::accounts
