// The Local accounts that exist while this device is paired or pairing with a companion: one per
// eligible primary service, created when local setup starts and removed, with the accounts of
// local-only ad hoc services, when it stops or when the daemon starts without a companion.
#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "HVXAgent/accounts/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "platform/foundation/HVXAccountType.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/strings/AsciiCase.h"

namespace hvx::accounts {
namespace {

using Account = std::shared_ptr<::HVXDAccount>;

// Primary services that never get a Local account: their accounts reach the companion in other
// ways.
constexpr std::array<std::string_view, 5> kServicesWithoutLocalAccount = {
    "com.vexlo.torvik",
    "com.vexlo.private.ferrix.sms",
    "com.vexlo.qvt",
    "com.vexlo.private.kq",
    "com.vexlo.private.ferrix.glimmerkey",
};

// Ad hoc services of this type exist only for the paired device.
constexpr uint32_t kLocalOnlyAdHocServiceType = 2;

}  // namespace

bool HVXDAccountController::isLocalSetupEnabled() const {
  platform::assertMainQueue();
  std::shared_ptr<HVXPairingManager> pairing = HVXPairingManager::sharedInstance();
  // Without a pairing manager the answer is no, the same as for a device that is not paired.
  return pairing && pairing->isCurrentDevicePairedOrPairing();
}

bool HVXDAccountController::isEligibleForLocalAccount(const HVXDService& service) {
  // Type 0 marks a primary service; a service with another ad hoc type is refused before the
  // exclusion list is consulted.
  if (service.adHocServiceType() != 0) return false;
  return std::none_of(kServicesWithoutLocalAccount.begin(), kServicesWithoutLocalAccount.end(),
                      [&](std::string_view excluded) { return hvx::asciiEqualIgnoringCase(service.identifier(), excluded); });
}

// The order is deliberate: primary Local accounts, then ad hoc accounts, then the daemon's topics,
// and last the message to tunnel delivery that account setup is complete. Moving either of the
// last two up would announce a state in which accounts are still missing. Both are skipped if
// their object does not exist.
void HVXDAccountController::startLocalSetup() {
  platform::assertMainQueue();
  QLLog("Starting local setup");
  hasHardDeregistered_ = false;
  _setupForLocal();
  _setupAdHocAccounts();
  if (std::shared_ptr<::HVXDaemon> central = daemon()) central->updateTopics();
  if (std::shared_ptr<HVXUTunDeliveryController> delivery = HVXUTunDeliveryController::sharedInstance()) {
    delivery->localAccountSetupCompleted();
  }
}

void HVXDAccountController::stopLocalSetup() {
  platform::assertMainQueue();
  QLLog("Stopping local setup");
  // Accounts go before the topics are updated, so the update works from the accounts that remain.
  _cleanupLocalAccounts();
  if (std::shared_ptr<::HVXDaemon> central = daemon()) central->updateTopics();
  hasHardDeregistered_ = false;
}

void HVXDAccountController::_setupForLocal() { platform::assertMainQueue(); _setupLocalAccounts(); }

void HVXDAccountController::_setupLocalAccounts() {
  platform::assertMainQueue();
  QLLog("Setting up local accounts");
  for (const std::shared_ptr<HVXDService>& service : allServices()) {
    if (isEligibleForLocalAccount(*service)) setupLocalAccountForService(service);
  }
  QLLog(OSLogHandleForTransportCategory("Accounts"), "Finished setting up local accounts");
}

// More than a lookup: the search behind it removes surplus Local accounts of the service, keeping
// the first. The absent login plays no part, because the search does not compare logins for the
// Local type.
Account HVXDAccountController::existingLocalAccountOnService(const std::shared_ptr<HVXDService>& service) {
  return existingAccountOnServiceWithTypeLoginID(service, kHVXAccountTypeLocal, std::nullopt);
}

void HVXDAccountController::setupLocalAccountForService(const std::shared_ptr<HVXDService>& service) {
  platform::assertMainQueue();
  if (!service) return;
  // Makes the setup repeatable: a service that already has its Local account is left as it is, and
  // that account is not enabled again here.
  if (existingLocalAccountOnService(service)) return;
  QLLog(" => Creating a local account for service %@", service->identifier());
  Account created = dependencies_.newPrimaryAccount(std::string(), service, kHVXAccountTypeLocal, std::nullopt);
  if (!created) return;
  // Added before it is enabled, because enabling goes by unique ID and _enableAccountWithUniqueID
  // ignores an ID that is not in the indexes. The linked accounts below follow the same order.
  _addPrimaryAccount(created);
  _enablePrimaryAccountWithUniqueID(created->uniqueID());
  for (const Account& linked : created->linkedAccounts()) {
    _addPrimaryAccount(linked);
    _enablePrimaryAccountWithUniqueID(linked->uniqueID());
  }
}

void HVXDAccountController::_refreshLocalAccounts() {
  QLLog("Refreshing local accounts");
  for (const std::shared_ptr<HVXDService>& service : allServices()) {
    if (!isEligibleForLocalAccount(*service)) continue;
    // Refreshing creates no Local account. A service without one is passed over, and for the
    // others just the ad hoc accounts belonging to it are set up again.
    if (Account local = existingLocalAccountOnService(service)) _setupAdHocAccountsForPrimaryAccount(local);
  }
}

// Works in three passes over one snapshot: collect what has to go, pick a remaining account, then
// remove and perhaps re-register. The snapshot keeps the accounts alive and the walk steady while
// _removeAccount changes the indexes.
void HVXDAccountController::_cleanupLocalAccounts() {
  const AccountList snapshot = indexes_.accounts();
  std::vector<Account> toRemove;
  std::set<std::string> removing;
  bool removedWasRegistered = false;
  for (const Account& account : snapshot) {
    if (!account->isAdHocAccount()) account->refreshAdHocServiceNames();
    std::shared_ptr<HVXDService> service = account->service();
    if (account->accountType() == kHVXAccountTypeLocal) {
      QLLog("Cleaning up local account %@", account->smallDescription());
      toRemove.push_back(account);
      removing.insert(account->uniqueID());
    } else if (service && service->adHocServiceType() == kLocalOnlyAdHocServiceType) {
      QLLog("Cleaning up account for local service %@", account->smallDescription());
      toRemove.push_back(account);
      removing.insert(account->uniqueID());
      // Noted for accounts of local-only ad hoc services alone. A registered Local account takes
      // the branch above and does not lead to a re-register by itself.
      if (account->isRegistered()) removedWasRegistered = true;
    }
  }
  // The candidate is chosen after the walk, among the accounts that stay: asking an account
  // this clean-up removes to register would reach no one.
  Account candidate;
  for (const Account& account : snapshot) {
    if (removing.count(account->uniqueID()) || account->isAdHocAccount() || !account->isRegistered()) continue;
    QLLog("Using %@ to trigger a re-register", account->smallDescription());
    candidate = account;
    break;
  }
  for (const Account& account : toRemove) _removeAccount(account);
  // Runs after the removals, so the registration is made without the removed accounts. Example:
  // Local account L, registered account W on a local-only service and registered primary account
  // V. L and W are removed and V registers again; had W not been registered, V would be left
  // alone.
  if (candidate && removedWasRegistered) {
    QLLog("One of the local accounts was registered in the cloud, triggering a re-register to update");
    candidate->registerAccount();
  }
}

// Returns a copy without the account type, the registration history, the registration info and the
// unique ID; the other entries pass through unchanged, and so does the dictionary handed in.
ValueDictionary HVXDAccountController::_strippedAccountInfo(const ValueDictionary& accountInfo) const {
  platform::assertMainQueue();
  static constexpr std::array<std::string_view, 4> kDropped = {
      kHVXServiceDefaultsAccountTypeKey, kHVXServiceDefaultsHasEverRegistered, kHVXServiceDefaultsRegistrationInfoKey,
      kHVXServiceDefaultsUniqueIDKey};
  ValueDictionary stripped;
  for (const auto& [name, value] : accountInfo) {
    if (std::find(kDropped.begin(), kDropped.end(), std::string_view(name)) != kDropped.end()) continue;
    stripped.set(name, value);
  }
  return stripped;
}

bool HVXDAccountController::_isAccountInfoRegistered(const ValueDictionary& accountInfo) const {
  platform::assertMainQueue();
  const Value* registrationInfo = accountInfo.find(kHVXServiceDefaultsRegistrationInfoKey);
  if (!registrationInfo) return false;
  std::optional<int64_t> status = registrationInfo->get<int64_t>(kHVXServiceDefaultsRegistrationInfoStatusKey);
  // Status 5 alone counts as registered. Missing registration info, a missing status or one that
  // cannot be read as an integer all give false.
  return status && *status == 5;
}

}  // namespace hvx::accounts
