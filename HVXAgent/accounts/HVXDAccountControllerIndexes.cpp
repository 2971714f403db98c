// The registry's indexes: adding, removing, enabling and disabling single accounts, and the
// lookups that read them.
#include <algorithm>
#include <utility>

#include "HVXAgent/accounts/AccountControllerLog.h"
#include "HVXAgent/accounts/HVXDAccountController.h"
#include "HVXAgent/accounts/RegistryAccountFacts.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "platform/foundation/HVXAccountType.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"
#include "platform/strings/AsciiCase.h"

namespace hvx::accounts {

// ---- changes ----

void HVXDAccountController::_addAccountToService(const std::string& uniqueID, const std::string& serviceIdentifier) {
  // Changes the service index alone. No save is requested and no event is sent, so a caller that
  // needs either has to do it.
  platform::assertMainQueue();
  indexes_.addToService(uniqueID, serviceIdentifier);
}

void HVXDAccountController::_removeAccountFromService(const std::string& uniqueID,
                                                      const std::string& serviceIdentifier) {
  platform::assertMainQueue();
  indexes_.removeFromService(uniqueID, serviceIdentifier);
}

// Puts the account into the indexes and does nothing else: there is no duplicate check, no save
// and no event. _addAccount wraps those around this call, so any other caller has to be sure that
// the unique ID is still free.
void HVXDAccountController::indexLoadedAccount(const std::shared_ptr<HVXDAccount>& account) {
  indexes_.index(account, serviceIdentifierOf(account));
}

// Listing an account does not enable it: nothing here calls _enableAccountWithUniqueID, so
// registration is not activated by this method. The three early returns leave the indexes
// untouched and send no event.
void HVXDAccountController::_addAccount(const std::shared_ptr<HVXDAccount>& account) {
  platform::assertMainQueue();
  if (!account) {
    QLWarn("Tried to add a nil account, ignoring...");
    return;
  }
  // Tested before the unique ID lookup so that adding the same account again ends in a quiet debug
  // line. The warning below is then left for a different account that claims a taken ID.
  if (indexes_.contains(account)) {
    hvx::logDebug(kAccountControllerLog, "Account with unique ID %@ already added, ignoring...", account->uniqueID());
    return;
  }
  // One account per unique ID: the indexes find accounts by it, and removing one would unlist the other.
  if (std::shared_ptr<HVXDAccount> holder = indexes_.accountWithUniqueID(account->uniqueID())) {
    QLWarn("Tried to add account %@ under the unique ID of account %@, ignoring...", account->smallDescription(),
           holder->smallDescription());
    return;
  }
  QLLog("Adding account %@", account->smallDescription());
  indexLoadedAccount(account);
  delayedSaveSettings();
  const ValueDictionary setupInfo = account->accountSetupInfo();
  broadcastAccountEvent(account, [&](HVXDaemonListenerProtocol& clients) { clients.accountAdded(setupInfo); });
}

// The order of the steps is the point of this method. The account leaves the list first, is
// cleaned up and disabled while its ID can still be looked up, and is forgotten last. Clients hear
// accountDisabledOnService and then accountRemoved for an account that was enabled, but just
// accountRemoved for one that was already disabled.
void HVXDAccountController::_removeAccount(const std::shared_ptr<HVXDAccount>& account) {
  platform::assertMainQueue();
  if (!account) return;
  if (!indexes_.contains(account)) {
    hvx::logDebug(kAccountControllerLog, "Account with unique ID %@ already removed, ignoring...",
                  account->uniqueID());
    return;
  }
  QLLog("Removing account %@", account->smallDescription());
  // Set before the other steps so that whatever cleanup and disabling call into can see that the
  // account is on its way out.
  account->setIsBeingRemoved(true);
  indexes_.unlist(account);
  account->cleanupAccount();
  const std::string uniqueID = account->uniqueID();
  // Disabled while it can still be found, so the event names it.
  _disableAccountWithUniqueID(uniqueID);
  // Has to follow the disabling. _disableAccountWithUniqueID looks the account up by ID, and after
  // this call it would stop at its "don't know about" warning without calling
  // deactivateRegistration.
  indexes_.forget(uniqueID, serviceIdentifierOf(account));
  delayedSaveSettings();
  // Read after cleanup and disabling, so the event describes the account as those steps left it.
  const ValueDictionary setupInfo = account->accountSetupInfo();
  broadcastAccountEvent(account, [&](HVXDaemonListenerProtocol& clients) { clients.accountRemoved(setupInfo); });
}

// Enables one account and then disables its rivals. The new account is marked, activated and
// announced before any rival is touched, so clients see the enable event first and the disable
// events after it.
void HVXDAccountController::_enableAccountWithUniqueID(const std::string& uniqueID) {
  platform::assertMainQueue();
  if (uniqueID.empty()) {
    QLWarn("Tried to enable an account with no unique ID, ignoring...");
    return;
  }
  std::shared_ptr<HVXDAccount> account = accountWithUniqueID(uniqueID);
  if (!account) {
    QLWarn("Tried to enable an account we don't know about, ignoring...");
    return;
  }
  const std::string serviceIdentifier = serviceIdentifierOf(account);
  // Local accounts skip the support check and can be enabled whatever registration services the
  // system supports.
  if (account->accountType() != kHVXAccountTypeLocal &&
      !dependencies_.systemSupportsServiceType(account->serviceType(), account->accountType())) {
    QLWarn("Tried to enable an account with unsupported registration service %@ or type %d, ignoring...",
           account->serviceType(), account->accountType());
    // A refusal changes no index, yet it still sends the disabled event, so clients learn that the
    // account did not become enabled.
    broadcastAccountEvent(account, [&](HVXDaemonListenerProtocol& clients) {
      clients.accountDisabledOnService(uniqueID, serviceIdentifier);
    });
    return;
  }
  if (indexes_.isEnabled(uniqueID)) {
    hvx::logDebug(kAccountControllerLog, "Account with unique ID %@ is already enabled, ignoring...", uniqueID);
    return;
  }
  QLLog("Enable account with uniqueID %@ login ID %@ service %@ called (Environment: %@) %@", uniqueID,
        QLTruncatedLoggingStringForString(account->loginID().value_or("")), serviceIdentifier,
        deviceInformationString(), description());
  // Marked before activation, so that code reached from activateRegistration already gets true
  // from isEnabledAccount.
  indexes_.markEnabled(uniqueID);
  enabledAccountsChanged();
  account->activateRegistration();
  broadcastAccountEvent(account, [&](HVXDaemonListenerProtocol& clients) {
    clients.accountEnabledOnService(uniqueID, serviceIdentifier);
  });

  // A service keeps at most one enabled account of each type.
  std::vector<std::string> similar;
  // The rivals are gathered first and disabled in a second loop, because
  // _disableAccountWithUniqueID changes the enabled set that this loop walks. Example: A and B
  // share a service and a type, C is on the same service with another type, and A and C are
  // enabled. Enabling B collects A alone; C has a different type and stays enabled.
  for (const std::string& other : indexes_.enabledUniqueIDs()) {
    // Compared without regard to case because the caller's spelling may differ from the stored
    // one. With an exact comparison, enabling "ab-1" while the set holds "AB-1" could make the
    // account its own rival and disable it again.
    if (hvx::asciiEqualIgnoringCase(other, uniqueID)) continue;
    std::shared_ptr<HVXDAccount> otherAccount = accountWithUniqueID(other);
    // An enabled ID without a known account is passed over and keeps its mark. Services are
    // compared as pointers, so both accounts must refer to the same service object.
    if (!otherAccount || otherAccount->accountType() != account->accountType() ||
        otherAccount->service() != account->service()) {
      continue;
    }
    QLLog(" Will disable similar account with accountID: %@", other);
    similar.push_back(other);
  }
  for (const std::string& other : similar) {
    QLLog("   Forcing account to disable: %@", other);
    _disableAccountWithUniqueID(other);
  }
}

// Clients get an event just for a real change: an empty ID, an unknown ID and an account that is
// already disabled all return before the broadcast. That lets _removeAccount call this without
// first asking whether the account is enabled.
void HVXDAccountController::_disableAccountWithUniqueID(const std::string& uniqueID) {
  platform::assertMainQueue();
  if (uniqueID.empty()) {
    QLWarn("Tried to disable an account with no unique ID");
    return;
  }
  std::shared_ptr<HVXDAccount> account = accountWithUniqueID(uniqueID);
  if (!account) {
    QLWarn("Tried to disable an account we don't know about, ignoring...");
    return;
  }
  if (!indexes_.isEnabled(uniqueID)) {
    hvx::logDebug(kAccountControllerLog, "Account with unique ID %@ is already disabled, ignoring...", uniqueID);
    return;
  }
  const std::string serviceIdentifier = serviceIdentifierOf(account);
  QLLog("Disable account with uniqueID %@ login ID %@ service %@ called (Environment: %@) %@", uniqueID,
        QLTruncatedLoggingStringForString(account->loginID().value_or("")), serviceIdentifier,
        deviceInformationString(), description());
  // The mark goes first, as in enabling, so code reached from deactivateRegistration already sees
  // the account as disabled.
  indexes_.markDisabled(uniqueID);
  enabledAccountsChanged();
  account->deactivateRegistration();
  broadcastAccountEvent(account, [&](HVXDaemonListenerProtocol& clients) {
    clients.accountDisabledOnService(uniqueID, serviceIdentifier);
  });
}

void HVXDAccountController::enabledAccountsChanged() {
  // The enabled set is persisted with the accounts; without a save an enable or disable made
  // by the registry itself would be lost at the next start.
  delayedSaveSettings();
}

// Sends to the listeners of the account's service topic. The send function runs before this method
// returns, which is why callers may capture their locals by reference; keeping it for later would
// leave those references dangling.
void HVXDAccountController::broadcastAccountEvent(const std::shared_ptr<HVXDAccount>& account,
                                                  const std::function<void(HVXDaemonListenerProtocol&)>& send) const {
  std::shared_ptr<HVXDService> service = account->service();
  std::shared_ptr<::HVXDaemon> central = daemon();
  // Without a service or a daemon the event is dropped silently. The callers have updated the
  // indexes by then, so the change itself stands.
  if (!service || !central) return;
  HVXDaemon::EventProxy clients =
      central->broadcasterForTopicIgnoreServiceListenerMessageContext(service->pushTopic(), true, nullptr);
  if (clients) send(*clients);
}

// ---- lookups ----

void HVXDAccountController::ensureLoaded() const {
  // The first read of the account list loads the stored accounts, whichever accessor reads it.
  if (!accountsLoaded_) const_cast<HVXDAccountController*>(this)->loadStoredAccounts();
}

::HVXDAccountController::AccountList HVXDAccountController::accounts() const {
  // Returns its own list, so triggerFinalDeregister can remove accounts while it walks the result.
  platform::assertMainQueue();
  ensureLoaded();
  return indexes_.accounts();
}

std::vector<std::string> HVXDAccountController::enabledAccounts() const {
  platform::assertMainQueue();
  ensureLoaded();
  const std::set<std::string>& enabled = indexes_.enabledUniqueIDs();
  return std::vector<std::string>(enabled.begin(), enabled.end());
}

std::map<std::string, std::vector<std::string>> HVXDAccountController::serviceToAccountsMap() const {
  platform::assertMainQueue();
  ensureLoaded();
  return indexes_.serviceToAccountsMap();
}

std::optional<std::vector<std::string>> HVXDAccountController::_accountsForServiceOnIvarQueue(
    const std::string& serviceIdentifier, bool onIvarQueue) const {
  platform::assertMainQueue();
  // With onIvarQueue true no load is started, and the answer covers whatever is indexed so far.
  // The main queue is required in both cases, despite the parameter's name.
  if (!onIvarQueue) ensureLoaded();
  return indexes_.uniqueIDsOfService(serviceIdentifier);
}

// Unlike accounts(), this does not load the stored accounts. Before the first load it finds just
// what has been indexed by then, and enabling or disabling any other ID ends in a warning.
std::shared_ptr<HVXDAccount> HVXDAccountController::accountWithUniqueID(const std::string& uniqueID) const {
  platform::assertMainQueue();
  std::shared_ptr<HVXDAccount> found = indexes_.accountWithUniqueID(uniqueID);
  if (!found) {
    hvx::logDebug(kAccountControllerLog, "  => No account found for unique ID: %@", uniqueID);
    return nullptr;
  }
  hvx::logDebug(kAccountControllerLog, "  => Found account: %p (for UID: %@)", static_cast<const void*>(found.get()),
                uniqueID);
  return found;
}

bool HVXDAccountController::isEnabledAccount(const std::optional<std::string>& uniqueID) const {
  platform::assertMainQueue();
  // A missing ID counts as not enabled. Just the mark is read, so true does not prove that an
  // account with this ID is still listed.
  return uniqueID && indexes_.isEnabled(*uniqueID);
}

// Returns the first enabled account of the type. A null result means that none is enabled, not
// that none exists. Enabling disables rivals of the same type, so the order of the list should
// seldom matter.
std::shared_ptr<HVXDAccount> HVXDAccountController::accountOnServiceWithType(
    const std::shared_ptr<HVXDService>& service, int64_t accountType) const {
  platform::assertMainQueue();
  if (!service) return nullptr;
  for (const std::shared_ptr<HVXDAccount>& account : accountsOnService(service)) {
    hvx::logDebug(kAccountControllerLog, "Checking %@", account->smallDescription());
    if (!isEnabledAccount(account->uniqueID())) {
      hvx::logDebug(kAccountControllerLog, " => Account disabled");
      continue;
    }
    if (account->accountType() == accountType) {
      hvx::logDebug(kAccountControllerLog, "Account matches: %@", account->smallDescription());
      return account;
    }
  }
  return nullptr;
}

std::shared_ptr<HVXDService> HVXDAccountController::threadSafeServiceWithAccountUniqueID(
    const std::optional<std::string>& uniqueID) const {
  // The one lookup here without a main queue assertion. It goes through the index's own
  // thread-safe call and must not use accountWithUniqueID or ensureLoaded, which belong to the
  // main queue path.
  if (!uniqueID) return nullptr;
  std::shared_ptr<HVXDService> found = indexes_.threadSafeServiceWithAccountUniqueID(*uniqueID);
  if (!found) {
    hvx::logDebug(kAccountControllerLog, "  => (Thread Safe) No service found for unique ID: %@", *uniqueID);
    return nullptr;
  }
  hvx::logDebug(kAccountControllerLog, "  => (Thread Safe) Found service: %p (for UID: %@)",
                static_cast<const void*>(found.get()), *uniqueID);
  return found;
}

}  // namespace hvx::accounts
