// Loading the accounts from each service's preference domain, saving them back, the reactions to
// the service registry and the account-check entry.
#include <algorithm>
#include <utility>

#include "HVXAgent/accounts/AccountControllerLog.h"
#include "HVXAgent/accounts/AccountControllerNames.h"
#include "HVXAgent/accounts/HVXDAccountController.h"
#include "HVXAgent/accounts/AccountPersistence.h"
#include "HVXAgent/accounts/StoredServiceAccounts.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/log/QLLog.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/runtime/DelayedPerform.h"
#include "platform/runtime/DispatchAfter.h"
#include "platform/system/QLSystemMonitor.h"

namespace hvx::accounts {
namespace {

// Fills the account registry from each service's stored preferences, writes it back, and reacts to
// removed services and to the first unlock. Loading is a one-time pass: accounts are built and
// indexed service by service while the ids to enable are gathered, and enabling starts after the
// last service was read. Both the full save and the move out of a legacy domain go through the
// same per-service writer. A full save is refused while loading is under way. Nothing here takes a
// lock, so the index and the flags belong to the main queue.
hvx::Value listValue(const std::set<std::string>& ids) {
  hvx::Value::Array items;
  for (const std::string& id : ids) items.emplace_back(id);
  return hvx::Value(std::move(items));
}

}  // namespace

// ---- loading ----

void HVXDAccountController::loadStoredAccounts() {
  platform::assertMainQueue();
  // The load is tried once: a later call returns here even if some service yielded no account.
  if (accountsLoaded_) return;
  // Both set first, so every nested call of the loading accessors returns at once.
  accountsLoaded_ = true;
  isLoading_ = true;

  // Runs before the service domains are read, so whatever it puts there is picked up by the loop
  // below.
  _importLegacyAccounts();

  // The enabled state is rebuilt from the stored ids, so it must start empty.
  indexes_.clearEnabled();
  // A set, so an id gathered from more than one service is enabled once.
  std::set<std::string> toEnable;
  const ServiceList services = allServices();
  {
    hvx::Value::Array identifiers;
    for (const auto& service : services) identifiers.emplace_back(service->identifier());
    QLLog("Loaded services (count): %@", hvx::Value(std::move(identifiers)));
  }
  for (const std::shared_ptr<HVXDService>& service : services) loadAccountsOfService(service, toEnable);

  QLLog("Loaded accounts (count): %@", static_cast<int64_t>(indexes_.size()));
  QLLog("Enabling accounts: %@", listValue(toEnable));
  // Enabling waits for the last service, so it runs against the full registry and not against a
  // part that depends on service order.
  for (const std::string& uniqueID : toEnable) _enableAccountWithUniqueID(uniqueID);
  // Cleared only after the enabling loop, since a save in the middle of it would record accounts
  // as disabled that were still waiting their turn. The setup steps below run on a loaded
  // controller.
  isLoading_ = false;

  _cleanupLegacyLocalAccounts();
  _setupPhoneNumberAccounts();
  _setupLinkedAccounts();
  // The two setups exclude each other: without local setup the local accounts are cleaned up, and
  // the ad hoc accounts and topics are brought up to date here instead.
  if (isLocalSetupEnabled()) {
    QLLog("Setting up local");
    startLocalSetup();
  } else {
    QLLog("Not setting up local");
    _cleanupLocalAccounts();
    _setupAdHocAccounts();
    if (std::shared_ptr<::HVXDaemon> central = daemon()) central->updateTopics();
  }
  updateDeviceIDMap();
  _resumeGDRReAuthenticateIfNecessary();
}

// Builds and indexes one service's stored accounts, and adds to toEnable the ids that are both
// stored as enabled and loaded here. An enabled id without a stored account adds nothing, and
// neither does one skipped as a duplicate or refused by the factory.
void HVXDAccountController::loadAccountsOfService(const std::shared_ptr<HVXDService>& service,
                                                  std::set<std::string>& toEnable) {
  const std::string domain = service->preferencesDomain();
  if (domain.empty()) {
    QLWarn("Bad preference domain for service: %@", service->description());
    return;
  }
  // The service domain, else the legacy one: the first that holds any key.
  std::string chosen;
  std::vector<std::string> keys;
  const StoredServiceAccounts stored =
      AccountPersistence::readServiceDomain(domain, service->legacyPreferencesDomain(), chosen, keys);
  // No key in either domain means nothing was stored, so there is nothing to load or to move.
  if (keys.empty()) return;

  QLLog("Defaults dictionary loaded with accounts: %@   enabled accounts: %@  from domain: %@", stored.uniqueIDsValue(),
        stored.enabledUniqueIDsValue(), chosen);

  // Kept apart from toEnable because the legacy move below needs it: these accounts are enabled
  // only after the last service is read, so the registry can't yet say which of them are.
  std::set<std::string> enabledHere;
  for (const auto& [uniqueID, accountInfo] : stored.accounts) {
    // The first service to load an id keeps it. If services X and Y both store id A and X comes
    // first, Y's entry is logged in redacted form and skipped.
    if (std::shared_ptr<HVXDAccount> existing = accountWithUniqueID(uniqueID)) {
      QLWarn("*** We already have an existing account with uniqueID %@, not loading", uniqueID);
      QLLog("Existing accountInfo: %@, newAccountInfo: %@", redactedDescription(hvx::Value(existing->accountSetupInfo())),
            redactedDescription(hvx::Value(accountInfo)));
      continue;
    }
    // With no factory set, every stored account ends as a failed one. A failure skips that account
    // alone and the loop goes on.
    std::shared_ptr<HVXDAccount> account = accountFactory_ ? accountFactory_(accountInfo, service, uniqueID) : nullptr;
    if (!account) {
      QLWarn("Failed to create account for service: %@ ID: %@ dicitonary: %@", service->identifier(), uniqueID,
             redactedDescription(hvx::Value(accountInfo)));
      continue;
    }
    // Indexed at once, so the duplicate check above sees it when later services are read.
    indexLoadedAccount(account);
    if (std::find(stored.enabledUniqueIDs.begin(), stored.enabledUniqueIDs.end(), uniqueID) !=
        stored.enabledUniqueIDs.end()) {
      enabledHere.insert(uniqueID);
    }
  }
  toEnable.insert(enabledHere.begin(), enabledHere.end());

  // Differs only when the read fell back to the legacy domain, in which case the accounts have to
  // be moved.
  if (chosen != domain) {
    // The legacy domain is emptied only once its accounts are safe in the service domain:
    // emptied first, a crash before the next save would lose them.
    if (!storeAccountsOfService(service, [&](const std::string& id) { return enabledHere.count(id) > 0; })) {
      // The legacy keys stay in place, so a later load can fall back to them again as long as the
      // service domain holds no key.
      QLWarn("Keeping legacy domain %@: its accounts could not be written to %@", chosen, domain);
      return;
    }
    QLLog("Clearing legacy domain: %@", chosen);
    AccountPersistence::clearDomain(chosen, keys);
  }
}

// ---- saving ----

bool HVXDAccountController::storeAccountsOfService(const std::shared_ptr<HVXDService>& service,
                                                   const std::function<bool(const std::string&)>& isEnabled) {
  // The caller supplies the enabled test because the answer lives in different places: in a local
  // set during the legacy move, in the registry during a full save.
  return AccountPersistence::writeServiceDomain(service->preferencesDomain(), accountsOnService(service), isEnabled);
}

// Writes every service and returns true only if all writes succeeded. One failed service doesn't
// stop the others from being written.
bool HVXDAccountController::_storeAccounts() {
  platform::assertMainQueue();
  // A half-filled registry written now would replace stored accounts that haven't been read yet.
  if (isLoading()) {
    QLLog("Waiting on accounts to load, the account controller isn't ready yet");
    return false;
  }
  bool written = true;
  for (const std::shared_ptr<HVXDService>& service : allServices()) {
    if (!storeAccountsOfService(service, [this](const std::string& id) { return isEnabledAccount(id); })) {
      written = false;
    }
  }
  // Reported on success and failure alike, but not after the early return above, which ran no
  // pass.
  persistence_->storePassFinished(written);
  return written;
}

void HVXDAccountController::delayedSaveSettings() {
  platform::assertMainQueue();
  persistence_->scheduleSave();
}

bool HVXDAccountController::isSavePending() const {
  platform::assertMainQueue();
  return persistence_->isSavePending();
}

// ---- the service registry's changes ----

void HVXDAccountController::_servicesRemoved(const platform::Notification& notification) {
  platform::assertMainQueue();
  std::vector<std::string> removed;
  // A missing key, a value that isn't an array or an item that isn't a string is passed over,
  // which can leave the list empty and end the method below.
  if (const hvx::Value* value = notification.userInfo.find(kRemovedServicesKey)) {
    if (const hvx::Value::Array* items = value->arrayValue()) {
      for (const hvx::Value& item : *items) {
        if (const std::string* identifier = item.stringValue()) removed.push_back(*identifier);
      }
    }
  }
  hvx::Value::Array logged;
  for (const std::string& identifier : removed) logged.emplace_back(identifier);
  QLLog(OSLogHandleForRegistrationCategory("Sub-services"), "All services to remove: %@", hvx::Value(std::move(logged)));
  if (removed.empty()) return;
  for (const std::string& identifier : removed) {
    // The ids are collected before the first removal, so the loop doesn't walk a list that
    // _removeAccount changes. No result counts as no accounts.
    const std::vector<std::string> ids = _accountsForServiceOnIvarQueue(identifier, true).value_or(std::vector<std::string>());
    for (const std::string& uniqueID : ids) _removeAccount(accountWithUniqueID(uniqueID));
  }
  // The message database is cleaned once for the whole batch, after the accounts of all the
  // removed services are gone.
  if (std::shared_ptr<HVXDaemonPriorityQueueController> queues = HVXDaemonPriorityQueueController::sharedInstance()) {
    queues->performBlockSyncPriority([] {
      if (std::shared_ptr<::HVXDaemon> central = ::HVXDaemon::sharedInstance()) central->_cleanupOutgoingMessageDatabase();
    });
  }
}

void HVXDAccountController::_servicesChanged() {
  platform::assertMainQueue();
  if (isLocalSetupEnabled()) _refreshLocalAccounts();
}

// ---- account lists by service ----

::HVXDAccountController::AccountList HVXDAccountController::accountsOnService(
    const std::shared_ptr<HVXDService>& service) const {
  platform::assertMainQueue();
  AccountList matching;
  if (!service) return matching;
  for (const std::shared_ptr<HVXDAccount>& account : indexes_.accounts()) {
    // Compares the service objects themselves, not their identifiers. The result is a separate
    // list, so a caller may change the registry while walking it.
    if (account->service() == service) matching.push_back(account);
  }
  return matching;
}

::HVXDAccountController::AccountList HVXDAccountController::registeredAccountsOnService(
    const std::shared_ptr<HVXDService>& service) const {
  platform::assertMainQueue();
  AccountList registered;
  // Services of ad hoc type 5 report no registered accounts, whatever state their accounts are in.
  if (!service || service->adHocServiceType() == 5) return registered;
  for (const std::shared_ptr<HVXDAccount>& account : accountsOnService(service)) {
    if (account->isRegistered()) registered.push_back(account);
  }
  return registered;
}

std::vector<std::string> HVXDAccountController::accountsOfAdHocType(uint32_t adHocServiceType) const {
  platform::assertMainQueue();
  std::vector<std::string> ids;
  for (const std::shared_ptr<HVXDAccount>& account : indexes_.accounts()) {
    std::shared_ptr<HVXDService> service = account->service();
    if (service && service->adHocServiceType() == adHocServiceType) ids.push_back(account->uniqueID());
  }
  return ids;
}

// ---- the account-check entry ----

void HVXDAccountController::systemDidLeaveFirstDataProtectionLock() {
  platform::assertMainQueue();
  QLLog("First unlock, kick accounts check");
  // Held weakly, so the delayed check doesn't keep the controller alive and does nothing once it
  // is gone.
  std::weak_ptr<HVXDAccountController> weak = weak_from_this();
  ql_dispatch_after(
      [weak] {
        if (auto strong = weak.lock()) {
          strong->_repairTimerHit(nullptr);
          strong->setupPhoneNumberRepairTimer();
        }
      },
      kFirstUnlockCheckDelay);
}

// The timer matters only to the log line, where null marks a direct call such as the one after
// first unlock. A blocked hit is dropped, not queued.
void HVXDAccountController::_repairTimerHit(const platform::Timer* timer) {
  platform::assertMainQueue();
  if (waitingForMigration_) {
    QLLog("Waiting for migration, not firing timer");
    return;
  }
  std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance();
  // With no monitor the device counts as unlocked and the check goes ahead.
  if (monitor && monitor->isUnderFirstDataProtectionLock()) {
    QLLog("Under first lock, not firing timer");
    return;
  }
  QLLog("Repair timer fired: %@", timer ? std::optional<std::string>("account check timer") : std::nullopt);
  _checkAccounts();
}

}  // namespace hvx::accounts
