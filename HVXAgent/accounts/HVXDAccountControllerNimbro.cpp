// The Nimbro sign-in, account-info update and sign-out.
#include "HVXAgent/accounts/HVXDAccountController.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "HVXAgent/accounts/AccountControllerLog.h"
#include "HVXAgent/accounts/HVXDAccount.h"
#include "HVXAgent/accounts/NimbroAccountStore.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/foundation/HVXAccountType.h"
#include "platform/foundation/HVXKeychainNames.h"
#include "platform/foundation/HVXRegistrationStatus.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/passwords/PXPasswordManager.h"
#include "platform/strings/AsciiCase.h"

namespace hvx::accounts {
namespace {

// Carries a Nimbro sign-in, account-info update or sign-out over to the accounts the controller
// keeps. Sign-in first stores the credentials in the password manager, then goes through the
// Nimbro-based services whose ad hoc type is 0, where it creates or updates a Vexlo ID account and
// its linked ones, enables them and registers them where needed. Update and sign-out walk the same
// services and reach linked accounts through the account they hang off. All three run on the main
// queue and do nothing once hasHardDeregistered_ is set.
constexpr hvx::LogHandle kNimbroLog = OSLogHandleForRegistrationCategory("Nimbro");

// Both outcomes count as settled: sign-in calls registerAccount only for other statuses, so a
// failed registration is not retried from here.
bool isRegisteredOrFailed(int64_t status) {
  return status == HVXRegistrationStatusRegistered || status == HVXRegistrationStatusFailed;
}

// Account statuses that a sign-in with neither token nor password stores for the profile.
bool isStoredAloneStatus(std::optional<int64_t> status) {
  // An absent status passes as well as 0, 5100 and 5103. With 5101, for example, the result is
  // false and a sign-in without credentials writes no status.
  return !status || *status == 0 || *status == 5100 || *status == 5103;
}

}  // namespace

// Sign-in, update and sign-out all take their services from here, so a change to this filter
// shifts them together. With separate filters, sign-in could create accounts on a service that
// sign-out does not visit.
HVXDAccountController::ServiceList HVXDAccountController::nimbroSignInServices() const {
  ServiceList eligible;
  for (const std::shared_ptr<HVXDService>& service : allServices()) {
    if (service->nimbroBasedService() && service->adHocServiceType() == 0) eligible.push_back(service);
  }
  return eligible;
}

::HVXDAccountController::AccountList HVXDAccountController::accountsOnServiceOfType(
    const std::shared_ptr<HVXDService>& service, int64_t accountType) const {
  // The matches go into a list of their own, so a caller may remove accounts while looping over
  // the result.
  AccountList found;
  for (const std::shared_ptr<::HVXDAccount>& account : indexes_.accounts()) {
    if (account->service() == service && account->accountType() == accountType) found.push_back(account);
  }
  return found;
}

// Stores at most one kind of credential, then signs in on each eligible service. The token wins
// over the password, but an empty token counts as none: an empty token with a non-empty password
// stores the password.
void HVXDAccountController::nimbroSignInWithUserNameAuthTokenPasswordAccountInfoAccountStatusHandles(
    const std::optional<std::string>& userName, const std::optional<SensitiveString>& authToken,
    const std::optional<SensitiveString>& password, const ValueDictionary& accountInfo,
    std::optional<int64_t> accountStatus, const std::optional<std::vector<std::string>>& handles) {
  platform::assertMainQueue();
  QLLog(kNimbroLog, "Nimbro sign in with account info %@", redactedDescription(Value(accountInfo)));
  if (hasHardDeregistered_) {
    QLLog(kNimbroLog, " Device has hard deregistered, bailing...");
    return;
  }
  if (!userName || userName->empty()) {
    QLLog(kNimbroLog, " No userName provided, bailing...");
    return;
  }
  const Value info(accountInfo);
  const std::optional<std::string> profileID = info.get<std::string>(kHVXServiceDefaultsAuthorizationIDKey);
  const std::optional<std::string> selfHandle = info.get<std::string>(kHVXServiceDefaultsSelfHandleKey);
  const std::string service(HVXServiceKey);
  // Without a password manager nothing is stored, yet the services below are still signed in.
  if (std::shared_ptr<PXPasswordManager> passwords = PXPasswordManager::sharedInstance()) {
    if (authToken && !authToken->empty()) {
      // A token is stored with status 0 whatever accountStatus the caller passed; that argument
      // matters only in the branch without credentials.
      passwords->setAuthTokenForProfileIDUsernameServiceAuthTokenSelfHandleAccountStatusOutRequestIDCompletionBlock(
          profileID, *userName, service, authToken, selfHandle, int64_t{0}, nullptr, nullptr);
    } else if (password && !password->empty()) {
      passwords->setPasswordForProfileIDUsernameServicePasswordOutRequestIDCompletionBlock(profileID, *userName, service,
                                                                                          password, nullptr, nullptr);
    } else if (isStoredAloneStatus(accountStatus)) {
      QLLog(kNimbroLog, "Auth Token & Password are nil, saving status to the account %ld", accountStatus.value_or(0));
      // An absent status is passed on as absent; the 0 in the log line above only stands in for it
      // there.
      passwords->setAuthTokenForProfileIDUsernameServiceAuthTokenSelfHandleAccountStatusOutRequestIDCompletionBlock(
          profileID, *userName, service, authToken, selfHandle, accountStatus, nullptr, nullptr);
    }
    // Handles do not depend on which branch ran above. An absent list skips the call, while an
    // empty one is still handed over.
    if (handles) passwords->setHandlesForProfileIDUsernameServiceHandles(profileID, *userName, service, *handles);
  }

  for (const std::shared_ptr<HVXDService>& eligible : nimbroSignInServices()) {
    signInOnService(eligible, *userName, accountInfo);
  }
  // Runs after the loop, so the accounts created above have already been added when this call
  // searches by login name.
  if (authToken) _reregisterAndReProvisionForEDULoginWithUserName(*userName);
}

void HVXDAccountController::signInOnService(const std::shared_ptr<HVXDService>& service, const std::string& userName,
                                            const ValueDictionary& accountInfo) {
  // Looking for an account with this login first keeps a repeated sign-in from adding a second
  // one: a match is updated in place, and only a miss creates an account.
  std::shared_ptr<::HVXDAccount> account =
      existingAccountOnServiceWithTypeLoginID(service, kHVXAccountTypeVexloID, userName);
  if (account) {
    account->_updateAccountWithAccountInfo(accountInfo);
  } else {
    account = dependencies_.newPrimaryAccount(userName, service, kHVXAccountTypeVexloID, accountInfo);
    // Without a main account there is nothing for linked accounts to hang off, so this service is
    // left as it was and the caller goes on with the next.
    if (!account) return;
    QLLog(kNimbroLog, "Created new account %@", account->smallDescription());
    addAccount(account);
  }

  // A service with no list of linked services falls back to an empty list, and the loop runs zero
  // times.
  for (const std::shared_ptr<HVXDService>& linkedService : service->linkedServices().value_or(ServiceList())) {
    std::shared_ptr<::HVXDAccount> linked =
        existingAccountOnServiceWithTypeLoginID(linkedService, kHVXAccountTypeVexloID, account->loginID());
    if (linked) {
      linked->_updateAccountWithAccountInfo(accountInfo);
      continue;
    }
    linked = dependencies_.newPrimaryAccount(account->loginID(), linkedService, kHVXAccountTypeVexloID, accountInfo);
    // One linked account that cannot be created does not stop the others or the main account.
    if (!linked) continue;
    QLLog(kNimbroLog, "Created new linked account %@", linked->smallDescription());
    addAccount(linked);
  }

  // Read only after the linked accounts have been created and added. The copy also ensures that
  // the enabling and registering loops below work on the same set.
  const AccountList linkedAccounts = account->linkedAccounts();
  // The main account and its linked ones are all enabled before registerAccount is called on any
  // of them.
  enableAccountWithUniqueID(account->uniqueID());
  for (const std::shared_ptr<::HVXDAccount>& linked : linkedAccounts) {
    enableAccountWithUniqueID(linked->uniqueID());
  }
  if (!isRegisteredOrFailed(account->registrationStatus())) account->registerAccount();
  // The linked accounts follow the status of the account they hang off, not their own.
  for (const std::shared_ptr<::HVXDAccount>& linked : linkedAccounts) {
    if (!isRegisteredOrFailed(account->registrationStatus())) linked->registerAccount();
  }
}

void HVXDAccountController::nimbroUpdateForUserNameAccountInfo(const std::string& userName,
                                                               const ValueDictionary& accountInfo) {
  platform::assertMainQueue();
  if (hasHardDeregistered_) {
    QLLog(kNimbroLog, " Device has hard deregistered, bailing...");
    return;
  }
  bool isPrimary = false;
  // When the account service gives no list, isPrimary stays false and the update is dropped just
  // as for an unknown user name.
  if (std::optional<std::vector<platform::AccountServiceAccount>> accounts = nimbroAccountsOfTheAccountService()) {
    for (const platform::AccountServiceAccount& candidate : *accounts) {
      if (candidate.primaryAccount && hvx::asciiEqualIgnoringCase(candidate.username, userName)) {
        isPrimary = true;
        break;
      }
    }
  }
  if (!isPrimary) {
    QLLog(kNimbroLog, "  ** Found no signed in primary Nimbro account with username %@",
          QLTruncatedLoggingStringForString(userName));
    return;
  }
  for (const std::shared_ptr<HVXDService>& service : nimbroSignInServices()) {
    // The user name has done its work as the gate above; from here accounts are chosen by service
    // and type, not by login.
    for (const std::shared_ptr<::HVXDAccount>& account : accountsOnServiceOfType(service, kHVXAccountTypeVexloID)) {
      if (account->accountType() != kHVXAccountTypeVexloID) {
        QLLog(kNimbroLog, "Skipping update to account %@", account->smallDescription());
        continue;
      }
      QLLog(kNimbroLog, "Updating account %@", account->smallDescription());
      account->_updateAccountWithAccountInfo(accountInfo);
      for (const std::shared_ptr<::HVXDAccount>& linked : account->linkedAccounts()) {
        linked->_updateAccountWithAccountInfo(accountInfo);
      }
    }
  }
}

void HVXDAccountController::nimbroSignOut() {
  platform::assertMainQueue();
  if (hasHardDeregistered_) {
    QLLog(kNimbroLog, " Device has hard deregistered, bailing...");
    return;
  }
  for (const std::shared_ptr<HVXDService>& service : nimbroSignInServices()) {
    // The loop walks a separately built list, so removeAccount can change the controller's own
    // accounts without upsetting it.
    for (const std::shared_ptr<::HVXDAccount>& account : accountsOnServiceOfType(service, kHVXAccountTypeVexloID)) {
      if (account->accountType() != kHVXAccountTypeVexloID) {
        QLLog(kNimbroLog, "Skipping removal of account %@", account->smallDescription());
        continue;
      }
      QLLog(kNimbroLog, "Removing account %@", account->smallDescription());
      // Taken first: once the account is gone it may no longer find them.
      const AccountList linkedAccounts = account->linkedAccounts();
      removeAccount(account);
      for (const std::shared_ptr<::HVXDAccount>& linked : linkedAccounts) removeAccount(linked);
    }
  }
}

// Applies only to a device in multi-user mode; elsewhere, or without device support, it returns at
// once. It looks through the accounts of all services, not just the Nimbro ones, and picks
// enabled, non-ad-hoc accounts whose login equals the user name apart from ASCII case.
void HVXDAccountController::_reregisterAndReProvisionForEDULoginWithUserName(const std::string& userName) {
  platform::assertMainQueue();
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  if (!device || !device->isInMultiUserMode()) return;
  // Iterates over a copy, so the walk holds even if re-registering an account changes the index.
  const AccountList snapshot = indexes_.accounts();
  for (const std::shared_ptr<::HVXDAccount>& account : snapshot) {
    const std::optional<std::string> loginID = account->loginID();
    if (!account->isAdHocAccount() && isEnabledAccount(account->uniqueID()) && loginID &&
        hvx::asciiEqualIgnoringCase(*loginID, userName)) {
      account->_reregisterAndReProvision();
    }
  }
}

}  // namespace hvx::accounts
