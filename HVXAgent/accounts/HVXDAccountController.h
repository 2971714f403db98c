#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/accounts/AccountFactory.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryControllerConnectivityDelegate.h"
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
  AccountList accountsWithType(int64_t accountType) const override;  // not yet available: empty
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
  bool accountsLoaded() const override { return accountsLoaded_; }
  bool isLoading() const override { return !accountsLoaded_ || isLoading_; }
  bool isLocalSetupEnabled() const override;  // not yet available: false
  bool shouldSupressRepairLogic() const override { return shouldSupressRepairLogic_; }
  void setShouldSupressRepairLogic(bool suppress) override { shouldSupressRepairLogic_ = suppress; }
  bool hasHardDeregistered() const override { return hasHardDeregistered_; }

  // ---- ::HVXDAccountController: changes ----
  void loadStoredAccounts() override;
  void enableAccountWithUniqueID(const std::string& uniqueID) override;   // not yet available
  void disableAccountWithUniqueID(const std::string& uniqueID) override;  // not yet available
  void delayedSaveSettings() override;
  void issueGetDependentRequest() override;
  void updateExpiredDependent() override;
  void nimbroSignOut() override;
  void kickNimbroRepairLogic() override;
  void startLocalSetup() override;
  void stopLocalSetup() override;
  void hardDeregister() override;
  bool _isAccountInfoRegistered(const ValueDictionary& accountInfo) const override;
  ValueDictionary _strippedAccountInfo(const ValueDictionary& accountInfo) const override;
  void setupLocalAccountForService(const std::shared_ptr<HVXDService>& service) override;
  void loadDeviceProperties() override;
  void updateDeviceIDMap() override;
  void updateDevicePropertiesWithDevices(const std::optional<Value::Array>& devices) override;
  void _updateDeviceProperties() override;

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

  // The daemon's central object and the central registration listener.
  std::shared_ptr<HVXDaemon> daemon() const;
  std::shared_ptr<HVXDRegistrationListener> registrationListener() const;

  // "HVXDAccountController 0x...: N accounts, M enabled".
  std::string description() const;

  // ---- tests and tools ----
  bool waitingForMigration() const { return waitingForMigration_; }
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
  void broadcastAccountEvent(const std::shared_ptr<HVXDAccount>& account,
                             const std::function<void(HVXDaemonListenerProtocol&)>& send) const;
  void runPreExitFlush();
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
  void _refreshLocalAccounts();
  void _resumeGDRReAuthenticateIfNecessary();
  void _checkAccounts();
  void setupPhoneNumberRepairTimer();
  void _registerForAllRegistrationsSucceeded();
  void _bagReloaded();
  void _serviceRestrictionsChanged();

  const AccountFactory accountFactory_;
  const Dependencies dependencies_;

  // The indexes, main queue only.
  AccountList _accounts;
  std::map<std::string, std::shared_ptr<const std::vector<std::string>>> _serviceToAccountsMap;
  std::map<std::string, std::shared_ptr<HVXDAccount>> _accountIDMap;
  std::set<std::string> _enabledAccounts;

  // The only index read off the main queue, under its lock.
  mutable std::recursive_mutex _accountUUIDToServiceIDMapLock;
  std::map<std::string, std::shared_ptr<HVXDService>> _threadSafeAccountUUIDToServiceIDMap;

  // Kept for the device maps.
  std::recursive_mutex _pushTokenToDeviceIDMapLock;
  platform::Queue _ostrelQueue;

  std::shared_ptr<platform::Timer> _accountCheckTimer;
  bool accountsLoaded_ = false;
  bool isLoading_ = false;
  bool waitingForMigration_ = true;
  bool shouldSupressRepairLogic_ = false;
  bool hasHardDeregistered_ = false;

  std::weak_ptr<QLSystemMonitor> systemMonitor_;  // the monitor this registry listens to
  std::vector<platform::NotificationObserverToken> observers_;
  uint64_t stateDumpToken_ = 0;
  std::function<void(bool)> storeObserver_;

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
  // Arms the repair timer for the wall-clock date `date`.
  void armPhoneRepairTimerForDate(double date);
  // Enables the account through the client enable operation, asks it to register, then the same
  // for each linked account, logging `linkedLine` for each.
  void kickAccount(const std::shared_ptr<HVXDAccount>& account, const char* linkedLine);

  std::shared_ptr<platform::Timer> _phoneRepairTimer;
  double phoneRepairFireDate_ = 0;  // the wall-clock date _phoneRepairTimer aims at
  double _lastBagRepairInterval = 0;
};

}  // namespace hvx::accounts
