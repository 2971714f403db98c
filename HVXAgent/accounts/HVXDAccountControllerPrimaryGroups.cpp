// The registry's client entries and its operations on primary groups: a primary account
// followed by its ad hoc accounts.
#include <algorithm>
#include <vector>

#include "HVXAgent/accounts/AccountControllerLog.h"
#include "HVXAgent/accounts/NewAccounts.h"
#include "HVXAgent/accounts/HVXDAccountController.h"
#include "HVXAgent/accounts/RegistryAccountFacts.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"

namespace hvx::accounts {

// Carries out requests to add, remove, enable or disable an account, treating a primary account
// and its ad hoc accounts as one group. The client entries log the request and pass it to the
// primary methods, which ignore what they can't take, such as a null or ad hoc account. The change
// then reaches the members one by one through the lower-level methods, which is why those methods
// and not the client entries are used inside a group. A disable by a client is recorded as the
// user's choice; the internal one leaves no such mark.
void HVXDAccountController::addAccount(const std::shared_ptr<HVXDAccount>& account) {
  platform::assertMainQueue();
  QLLog("Client requested add account with unique ID %@ (Environment: %@)",
        account ? account->uniqueID() : std::string(), deviceInformationString());
  _addPrimaryAccount(account);
}

std::shared_ptr<HVXDAccount> HVXDAccountController::newAccountWithLoginIDServiceUniqueIDAccountTypeAccountConfig(
    const std::optional<std::string>& loginID, const std::shared_ptr<HVXDService>& service,
    const std::string& uniqueID, int64_t accountType, const std::optional<ValueDictionary>& accountConfig) {
  return newPrimaryAccountWithUniqueID(loginID, service, uniqueID, accountType, accountConfig);
}

void HVXDAccountController::removeAccount(const std::shared_ptr<HVXDAccount>& account) {
  platform::assertMainQueue();
  QLLog("Client requested remove account with unique ID %@ (Environment: %@)",
        account ? account->uniqueID() : std::string(), deviceInformationString());
  _removePrimaryAccount(account);
}

// The repairs enter here as well, so an account they enable loses its user-disabled mark just as
// after a client's request.
void HVXDAccountController::enableAccountWithUniqueID(const std::string& uniqueID) {
  platform::assertMainQueue();
  QLLog("Client requested enable account with unique ID %@ (Environment: %@)", uniqueID, deviceInformationString());
  _enablePrimaryAccountWithUniqueID(uniqueID);
}

void HVXDAccountController::disableAccountWithUniqueID(const std::string& uniqueID) {
  platform::assertMainQueue();
  QLLog("Client requested disable account with unique ID %@ (Environment: %@)", uniqueID, deviceInformationString());
  // True records the disable as the user's own.
  _disablePrimaryAccountWithUniqueIDUserAction(uniqueID, true);
}

void HVXDAccountController::_addPrimaryAccount(const std::shared_ptr<HVXDAccount>& account) {
  platform::assertMainQueue();
  if (!account) {
    QLWarn("Tried to add a nil primary account, ignoring...");
    return;
  }
  if (account->isAdHocAccount()) {
    QLWarn("Tried to add ad hoc account directly %@, ignoring...", account->uniqueID());
    return;
  }
  if (indexes_.contains(account)) {
    hvx::logDebug(kAccountControllerLog, "Primary account with unique ID %@ already added, ignoring...",
                  account->uniqueID());
    return;
  }
  std::shared_ptr<HVXDAccount> existing =
      existingAccountOnServiceWithTypeLoginID(account->service(), account->accountType(), account->loginID());
  // Refused before the account it would replace goes: the unique ID is another account's.
  std::shared_ptr<HVXDAccount> holder = accountWithUniqueID(account->uniqueID());
  if (holder && holder != existing) {
    QLWarn("Tried to add account %@ under the unique ID of account %@, ignoring...", account->smallDescription(),
           holder->smallDescription());
    return;
  }
  if (existing) {
    QLLog("  ** Found existing matching account, removing: %@", existing->smallDescription());
    for (const std::shared_ptr<HVXDAccount>& linked : existing->linkedAccounts()) {
      QLLog("Removing linked account: %@", linked->uniqueID());
      removeAccount(linked);
    }
    // The replaced account goes with its ad hoc accounts: none of them may outlive its primary.
    removeAccountWithItsAdHocAccounts(existing);
  }
  _addAccount(account);
  _setupAdHocAccountsForPrimaryAccount(account);
}

// Removes the account and its ad hoc accounts but, unlike a replacement in _addPrimaryAccount,
// leaves its linked accounts in place.
void HVXDAccountController::_removePrimaryAccount(const std::shared_ptr<HVXDAccount>& account) {
  platform::assertMainQueue();
  if (!account) {
    QLWarn("Tried to remove a nil account, ignoring...");
    return;
  }
  if (account->isAdHocAccount()) {
    QLWarn("Tried to remove ad hoc account directly %@, ignoring...", account->uniqueID());
    return;
  }
  removeAccountWithItsAdHocAccounts(account);
}

void HVXDAccountController::removeAccountWithItsAdHocAccounts(const std::shared_ptr<HVXDAccount>& account) {
  // The group is read before anything leaves, since the ad hoc accounts are found through the
  // registry.
  const std::vector<std::shared_ptr<HVXDAccount>> group = account->accountAndAdHocAccounts();
  // The list holds its own references, so members stay valid while the registry drops them. The
  // primary entry can't be used here, as it refuses ad hoc accounts.
  for (const std::shared_ptr<HVXDAccount>& member : group) _removeAccount(member);
}

void HVXDAccountController::_enablePrimaryAccountWithUniqueID(const std::string& uniqueID) {
  platform::assertMainQueue();
  if (uniqueID.empty()) {
    QLWarn("Tried to enable a primary account with no unique ID, ignoring...");
    return;
  }
  std::shared_ptr<HVXDAccount> account = accountWithUniqueID(uniqueID);
  if (!account) {
    QLWarn("Tried to enable a primary account we don't know about %@, ignoring...", uniqueID);
    return;
  }
  if (account->isAdHocAccount()) {
    QLWarn("Tried to enable ad hoc account directly %@, ignoring...", uniqueID);
    return;
  }
  // Cleared before the group is examined, so the mark goes even when every member is already
  // enabled.
  account->setIsUserDisabled(false);
  const std::vector<std::shared_ptr<HVXDAccount>> group = account->accountAndAdHocAccounts();
  // This loop only looks for a member that is off. With the primary on and one ad hoc account off,
  // the first is logged, and the second causes the enable call for both, after which the method
  // returns. If all are on, nothing but log lines results.
  for (const std::shared_ptr<HVXDAccount>& member : group) {
    if (indexes_.isEnabled(member->uniqueID())) {
      hvx::logDebug(kAccountControllerLog, "Account with unique ID %@ is already enabled, ignoring...",
                    member->uniqueID());
      continue;
    }
    for (const std::shared_ptr<HVXDAccount>& each : group) _enableAccountWithUniqueID(each->uniqueID());
    return;
  }
}

// For disables the user didn't ask for: neither the user-disabled mark nor the automatic one is
// touched.
void HVXDAccountController::_disablePrimaryAccountWithUniqueID(const std::string& uniqueID) {
  platform::assertMainQueue();
  _disablePrimaryAccountWithUniqueIDUserAction(uniqueID, false);
}

void HVXDAccountController::_disablePrimaryAccountWithUniqueIDUserAction(const std::string& uniqueID,
                                                                          bool userAction) {
  platform::assertMainQueue();
  if (uniqueID.empty()) {
    QLWarn("Tried to disable a primary account with no unique ID, ignoring...");
    return;
  }
  std::shared_ptr<HVXDAccount> account = accountWithUniqueID(uniqueID);
  if (!account) {
    QLWarn("Tried to disable a primary account we don't know about %@, ignoring...", uniqueID);
    return;
  }
  if (account->isAdHocAccount()) {
    QLWarn("Tried to disable ad hoc account directly %@, ignoring...", uniqueID);
    return;
  }
  // The marks are set before the group is examined, so a user's disable is recorded even for a
  // group that is already off.
  if (userAction) {
    account->setIsUserDisabled(true);
    // The user's choice: the restrictions must not enable it again when they lift.
    account->setWasDisabledAutomatically(false);
  }
  const std::vector<std::shared_ptr<HVXDAccount>> group = account->accountAndAdHocAccounts();
  // The mirror of the enable loop: the first member still on causes the disable call for the whole
  // group, including members already off, and the search ends there.
  for (const std::shared_ptr<HVXDAccount>& member : group) {
    if (!indexes_.isEnabled(member->uniqueID())) {
      hvx::logDebug(kAccountControllerLog, "Account with unique ID %@ is already disabled, ignoring...",
                    member->uniqueID());
      continue;
    }
    for (const std::shared_ptr<HVXDAccount>& each : group) _disableAccountWithUniqueID(each->uniqueID());
    return;
  }
}

}  // namespace hvx::accounts
