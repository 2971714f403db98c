// The registry's indexes: adding, removing, enabling and disabling single accounts, and the
// lookups that read them.
#include <algorithm>
#include <utility>

#include "HVXAgent/accounts/AccountControllerLog.h"
#include "HVXAgent/accounts/HVXDAccountController.h"
#include "HVXAgent/accounts/RegistryAccountFacts.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"
#include "platform/strings/AsciiCase.h"

namespace hvx::accounts {

// ---- changes ----

void HVXDAccountController::_addAccountToService(const std::string& uniqueID, const std::string& serviceIdentifier) {
  platform::assertMainQueue();
  if (uniqueID.empty() || serviceIdentifier.empty()) return;
  auto found = _serviceToAccountsMap.find(serviceIdentifier);
  std::vector<std::string> ids = found != _serviceToAccountsMap.end() && found->second ? *found->second
                                                                                       : std::vector<std::string>();
  ids.push_back(uniqueID);
  _serviceToAccountsMap[serviceIdentifier] = std::make_shared<const std::vector<std::string>>(std::move(ids));
}

void HVXDAccountController::_removeAccountFromService(const std::string& uniqueID,
                                                      const std::string& serviceIdentifier) {
  platform::assertMainQueue();
  if (uniqueID.empty() || serviceIdentifier.empty()) return;
  auto found = _serviceToAccountsMap.find(serviceIdentifier);
  std::vector<std::string> ids = found != _serviceToAccountsMap.end() && found->second ? *found->second
                                                                                       : std::vector<std::string>();
  std::erase(ids, uniqueID);
  _serviceToAccountsMap[serviceIdentifier] = std::make_shared<const std::vector<std::string>>(std::move(ids));
}

void HVXDAccountController::indexLoadedAccount(const std::shared_ptr<HVXDAccount>& account) {
  const std::string uniqueID = account->uniqueID();
  _accounts.push_back(account);
  _accountIDMap[uniqueID] = account;
  {
    std::lock_guard<std::mutex> lock(_accountUUIDToServiceIDMapLock);
    _threadSafeAccountUUIDToServiceIDMap[uniqueID] = account->service();
  }
  _addAccountToService(uniqueID, serviceIdentifierOf(account));
}

void HVXDAccountController::_addAccount(const std::shared_ptr<HVXDAccount>& account) {
  platform::assertMainQueue();
  if (!account) {
    QLWarn("Tried to add a nil account, ignoring...");
    return;
  }
  if (std::find(_accounts.begin(), _accounts.end(), account) != _accounts.end()) {
    hvx::logDebug(kAccountControllerLog, "Account with unique ID %@ already added, ignoring...", account->uniqueID());
    return;
  }
  QLLog("Adding account %@", account->smallDescription());
  indexLoadedAccount(account);
  delayedSaveSettings();
  const ValueDictionary setupInfo = account->accountSetupInfo();
  broadcastAccountEvent(account, [&](HVXDaemonListenerProtocol& clients) { clients.accountAdded(setupInfo); });
}

void HVXDAccountController::_removeAccount(const std::shared_ptr<HVXDAccount>& account) {
  platform::assertMainQueue();
  if (!account) return;
  auto position = std::find(_accounts.begin(), _accounts.end(), account);
  if (position == _accounts.end()) {
    hvx::logDebug(kAccountControllerLog, "Account with unique ID %@ already removed, ignoring...",
                  account->uniqueID());
    return;
  }
  QLLog("Removing account %@", account->smallDescription());
  account->setIsBeingRemoved(true);
  _accounts.erase(position);
  account->cleanupAccount();
  const std::string uniqueID = account->uniqueID();
  // Disabled while it can still be found, so the event names it.
  _disableAccountWithUniqueID(uniqueID);
  _removeAccountFromService(uniqueID, serviceIdentifierOf(account));
  _accountIDMap.erase(uniqueID);
  {
    std::lock_guard<std::mutex> lock(_accountUUIDToServiceIDMapLock);
    _threadSafeAccountUUIDToServiceIDMap.erase(uniqueID);
  }
  delayedSaveSettings();
  const ValueDictionary setupInfo = account->accountSetupInfo();
  broadcastAccountEvent(account, [&](HVXDaemonListenerProtocol& clients) { clients.accountRemoved(setupInfo); });
}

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
  if (account->accountType() != 2 &&
      !dependencies_.systemSupportsServiceType(account->serviceType(), account->accountType())) {
    QLWarn("Tried to enable an account with unsupported registration service %@ or type %d, ignoring...",
           account->serviceType(), account->accountType());
    broadcastAccountEvent(account, [&](HVXDaemonListenerProtocol& clients) {
      clients.accountDisabledOnService(uniqueID, serviceIdentifier);
    });
    return;
  }
  if (_enabledAccounts.count(uniqueID)) {
    hvx::logDebug(kAccountControllerLog, "Account with unique ID %@ is already enabled, ignoring...", uniqueID);
    return;
  }
  QLLog("Enable account with uniqueID %@ login ID %@ service %@ called (Environment: %@) %@", uniqueID,
        QLTruncatedLoggingStringForString(account->loginID().value_or("")), serviceIdentifier,
        deviceInformationString(), description());
  _enabledAccounts.insert(uniqueID);
  enabledAccountsChanged();
  account->activateRegistration();
  broadcastAccountEvent(account, [&](HVXDaemonListenerProtocol& clients) {
    clients.accountEnabledOnService(uniqueID, serviceIdentifier);
  });

  // A service keeps at most one enabled account of each type.
  std::vector<std::string> similar;
  for (const std::string& other : _enabledAccounts) {
    if (hvx::asciiEqualIgnoringCase(other, uniqueID)) continue;
    std::shared_ptr<HVXDAccount> otherAccount = accountWithUniqueID(other);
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
  if (!_enabledAccounts.count(uniqueID)) {
    hvx::logDebug(kAccountControllerLog, "Account with unique ID %@ is already disabled, ignoring...", uniqueID);
    return;
  }
  const std::string serviceIdentifier = serviceIdentifierOf(account);
  QLLog("Disable account with uniqueID %@ login ID %@ service %@ called (Environment: %@) %@", uniqueID,
        QLTruncatedLoggingStringForString(account->loginID().value_or("")), serviceIdentifier,
        deviceInformationString(), description());
  _enabledAccounts.erase(uniqueID);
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

void HVXDAccountController::broadcastAccountEvent(const std::shared_ptr<HVXDAccount>& account,
                                                  const std::function<void(HVXDaemonListenerProtocol&)>& send) const {
  std::shared_ptr<HVXDService> service = account->service();
  std::shared_ptr<::HVXDaemon> central = daemon();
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
  platform::assertMainQueue();
  ensureLoaded();
  return _accounts;
}

std::vector<std::string> HVXDAccountController::enabledAccounts() const {
  platform::assertMainQueue();
  ensureLoaded();
  return std::vector<std::string>(_enabledAccounts.begin(), _enabledAccounts.end());
}

std::map<std::string, std::vector<std::string>> HVXDAccountController::serviceToAccountsMap() const {
  platform::assertMainQueue();
  ensureLoaded();
  std::map<std::string, std::vector<std::string>> map;
  for (const auto& [identifier, ids] : _serviceToAccountsMap) {
    if (ids) map.emplace(identifier, *ids);
  }
  return map;
}

std::optional<std::vector<std::string>> HVXDAccountController::_accountsForServiceOnIvarQueue(
    const std::string& serviceIdentifier, bool onIvarQueue) const {
  platform::assertMainQueue();
  if (!onIvarQueue) ensureLoaded();
  auto found = _serviceToAccountsMap.find(serviceIdentifier);
  if (found == _serviceToAccountsMap.end() || !found->second) return std::nullopt;
  return *found->second;
}

std::shared_ptr<HVXDAccount> HVXDAccountController::accountWithUniqueID(const std::string& uniqueID) const {
  platform::assertMainQueue();
  auto found = _accountIDMap.find(uniqueID);
  if (found == _accountIDMap.end()) {
    hvx::logDebug(kAccountControllerLog, "  => No account found for unique ID: %@", uniqueID);
    return nullptr;
  }
  hvx::logDebug(kAccountControllerLog, "  => Found account: %p (for UID: %@)", static_cast<const void*>(found->second.get()),
                uniqueID);
  return found->second;
}

bool HVXDAccountController::isEnabledAccount(const std::optional<std::string>& uniqueID) const {
  platform::assertMainQueue();
  return uniqueID && _enabledAccounts.count(*uniqueID) > 0;
}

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
  if (!uniqueID) return nullptr;
  std::lock_guard<std::mutex> lock(_accountUUIDToServiceIDMapLock);
  auto found = _threadSafeAccountUUIDToServiceIDMap.find(*uniqueID);
  if (found == _threadSafeAccountUUIDToServiceIDMap.end()) {
    hvx::logDebug(kAccountControllerLog, "  => (Thread Safe) No service found for unique ID: %@", *uniqueID);
    return nullptr;
  }
  hvx::logDebug(kAccountControllerLog, "  => (Thread Safe) Found service: %p (for UID: %@)",
                static_cast<const void*>(found->second.get()), *uniqueID);
  return found->second;
}

}  // namespace hvx::accounts
