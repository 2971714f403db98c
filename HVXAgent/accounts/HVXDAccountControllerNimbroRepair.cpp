// The Nimbro-account repair: the identity accounts of the Nimbro-based services follow the
// device's primary Nimbro account.
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/accounts/HVXDAccountController.h"
#include "HVXAgent/accounts/NimbroAccountStore.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "platform/foundation/HVXAccountType.h"
#include "platform/foundation/HVXRegistrationStatus.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/runtime/DispatchAfter.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/EmailAddresses.h"

namespace hvx::accounts {
namespace {

// Brings the Vexlo ID accounts of the Nimbro-based services into line with the primary account
// reported by the account service. A repair first reads a three-way sign-in state: unknown changes
// nothing, signed out leads to a delayed second check and then sign-out, and signed in repairs the
// services one by one. For each service, accounts with another login are deleted, the remaining
// ones are enabled or kicked, and a missing Vexlo ID account is created. This order matters,
// because each step judges what the previous one left. The work belongs on the main queue.
constexpr double kSignOutSecondLookDelay = 1.0;
constexpr std::string_view kGlimmerkeyPushTopic = "com.vexlo.private.ferrix.glimmerkey";

// Managed logins (owned by an organisation) are never repaired.
bool isManagedVexloIDError(int64_t error) { return error == 33 || error == 34; }

// An absent login matches nothing, so the deletion pass treats an account without a login ID as
// not primary and removes it.
bool isSameLogin(const std::optional<std::string>& loginID, const std::string& userName) {
  return loginID && QLAreEmailsLogicallyTheSame(*loginID, userName);
}

// User names and logins are e-mail handles: the log shows them truncated.
std::string logged(const std::optional<std::string>& handle) {
  return handle ? QLTruncatedLoggingStringForString(*handle) : std::string("(null)");
}

}  // namespace

// Folds unknown into false. Code that would act on a sign-out has to use nimbroSignInState, which
// keeps the two apart.
bool HVXDAccountController::_isNimbroSignedIn(std::optional<std::string>* userName) const {
  platform::assertMainQueue();
  return nimbroSignInState(userName) == NimbroSignInState::signedIn;
}

// The first entry flagged as primary decides the result. userName may be null, and it is written
// only when the state is signedIn; otherwise the caller's value stays as it was.
HVXDAccountController::NimbroSignInState HVXDAccountController::nimbroSignInState(
    std::optional<std::string>* userName) const {
  std::optional<std::vector<platform::AccountServiceAccount>> accounts = nimbroAccountsOfTheAccountService();
  // No list means the service gave no answer, whereas an empty list is an answer: it falls through
  // the loop and yields signedOut.
  if (!accounts) return NimbroSignInState::unknown;
  for (const platform::AccountServiceAccount& account : *accounts) {
    QLLog("Checking if %@ is the primary Nimbro account...", logged(account.username));
    if (!account.primaryAccount) continue;
    QLLog("  ** Found signed in Nimbro account: %@", logged(account.username));
    if (userName) *userName = account.username;
    return NimbroSignInState::signedIn;
  }
  QLLog("  ** Found no signed in Nimbro account");
  return NimbroSignInState::signedOut;
}

// Stricter than the Vexlo ID checks below: a phone account must be exactly Registered, not merely
// above Unregistered.
bool HVXDAccountController::_hasActiveSMSAccount() const {
  platform::assertMainQueue();
  for (const std::shared_ptr<::HVXDAccount>& account : indexes_.accounts()) {
    if (account->accountType() == kHVXAccountTypePhoneNumber && isEnabledAccount(account->uniqueID()) &&
        account->registrationStatus() == HVXRegistrationStatusRegistered && !account->isAdHocAccount()) {
      QLLog("  ** Found active SMS based account: %@", account->smallDescription());
      return true;
    }
  }
  return false;
}

// Anything above Unregistered counts, so an account need not have reached Registered to be active.
// The repair pass kicks at or below Unregistered, the exact complement of this test.
bool HVXDAccountController::_hasActiveVexloIDBasedAccountOnService(const std::shared_ptr<HVXDService>& service) const {
  platform::assertMainQueue();
  for (const std::shared_ptr<::HVXDAccount>& account : accountsOnService(service)) {
    if (account->accountType() == kHVXAccountTypeVexloID && isEnabledAccount(account->uniqueID()) &&
        !account->isAdHocAccount() && account->registrationStatus() > HVXRegistrationStatusUnregistered) {
      return true;
    }
  }
  return false;
}

// Searches the accounts of all services and returns the first match, or null. Creation uses it as
// the template for a service that has no Vexlo ID account of its own.
std::shared_ptr<::HVXDAccount> HVXDAccountController::_activeVexloIDAccount() const {
  platform::assertMainQueue();
  for (const std::shared_ptr<::HVXDAccount>& account : indexes_.accounts()) {
    if (account->accountType() == kHVXAccountTypeVexloID && isEnabledAccount(account->uniqueID()) &&
        !account->isAdHocAccount() && account->registrationStatus() > HVXRegistrationStatusUnregistered) {
      return account;
    }
  }
  return nullptr;
}

bool HVXDAccountController::_shouldBypassRepairLogic() const {
  platform::assertMainQueue();
  if (shouldSupressRepairLogic_) {
    QLLog("Bypassing repair -> Guardlens?");
    return true;
  }
  if (hasHardDeregistered_) {
    QLLog("Bypassing repair -> hasHardDeregistered");
    return true;
  }
  return false;
}

// Wider than the sign-in filter, which accepts ad hoc type 0 only. Type 1, for instance, passes
// here unless the service is enabled only when paired and local setup is off. Type 5 is left out,
// and type 2 gets in only with the one push topic below and local setup enabled.
HVXDAccountController::ServiceList HVXDAccountController::repairableNimbroServices() const {
  ServiceList repairable;
  for (const std::shared_ptr<HVXDService>& service : allServices()) {
    if (!service->nimbroBasedService()) continue;
    const uint32_t adHocType = service->adHocServiceType();
    if (adHocType == 2 &&
        !(hvx::asciiEqualIgnoringCase(service->pushTopic(), kGlimmerkeyPushTopic) && isLocalSetupEnabled())) {
      continue;
    }
    if (adHocType == 5) continue;
    if (service->enabledOnlyWhenPaired() && !isLocalSetupEnabled()) continue;
    repairable.push_back(service);
  }
  return repairable;
}

void HVXDAccountController::kickNimbroRepairLogic() { platform::assertMainQueue(); _repairNimbroBasedAccounts(); }

void HVXDAccountController::_repairNimbroBasedAccounts() {
  platform::assertMainQueue();
  // Before loading ends, accounts could look missing and be created a second time. This return
  // schedules no retry, so the repair has to be kicked again later.
  if (isLoading()) {
    QLLog("Waiting on accounts to load, the account controller isn't ready yet");
    return;
  }
  if (_shouldBypassRepairLogic()) return;

  std::optional<std::string> userName;
  const NimbroSignInState state = nimbroSignInState(&userName);
  if (state == NimbroSignInState::unknown) {
    // Only an account service that says no one is signed in may sign the accounts out.
    QLLog("Nimbro sign-in state is unknown, the account service cannot be reached; not repairing");
    return;
  }
  if (state == NimbroSignInState::signedOut) {
    QLLog("Nimbro isn't signed in, no repair needed, signing out");
    // The delayed block holds only a weak reference, so a pending check does not keep the
    // controller alive; if it is gone by then, the block does nothing.
    std::weak_ptr<HVXDAccountController> weak = weak_from_this();
    ql_dispatch_after(
        [weak] {
          std::shared_ptr<HVXDAccountController> strong = weak.lock();
          if (!strong) return;
          std::optional<std::string> nowSignedIn;
          // The state is read afresh after the delay of 1.0, so a sign-in that shows up in the
          // meantime cancels the sign-out. Only a second signedOut answer removes accounts, and
          // nimbroSignOut asserts the main queue, so the block has to run there.
          const NimbroSignInState now = strong->nimbroSignInState(&nowSignedIn);
          if (now == NimbroSignInState::signedIn) {
            QLLog("Nimbro is signed in to %@, ignoring request to sign out...", logged(nowSignedIn));
          } else if (now == NimbroSignInState::unknown) {
            QLLog("Nimbro sign-in state is unknown, ignoring request to sign out...");
          } else {
            strong->nimbroSignOut();
          }
        },
        kSignOutSecondLookDelay);
    // Does not wait for the second look: it runs as soon as the first reading says signed out.
    updateDevicePropertiesWithDevices(std::nullopt);
    return;
  }

  QLLog("Repairing Nimbro based accounts if needed (Primary account: %@)", logged(userName));
  // Taken once before the loop, so each service is repaired against the same answer even if a kick
  // changes a phone account on the way.
  const bool hasSMS = _hasActiveSMSAccount();
  QLLog("   => Has SMS Account active: %@", std::string(hasSMS ? "YES" : "NO"));
  for (const std::shared_ptr<HVXDService>& service : repairableNimbroServices()) {
    repairNimbroService(service, *userName, hasSMS);
  }
  QLLog(" => Done repair attempt");
}

// Three passes over one service: delete, repair, create. Each pass asks for the accounts again, so
// it sees the removals before it. Ad hoc accounts are passed over by the first two.
void HVXDAccountController::repairNimbroService(const std::shared_ptr<HVXDService>& service,
                                                const std::string& primaryUserName, bool hasSMS) {
  // Deletion: Vexlo ID logins other than the primary one leave the service.
  for (const std::shared_ptr<::HVXDAccount>& account : accountsOnService(service)) {
    if (account->accountType() != kHVXAccountTypeVexloID || account->isAdHocAccount()) continue;
    QLLog("   Checking account for deletion: %@", account->smallDescription());
    if (isSameLogin(account->loginID(), primaryUserName)) {
      QLLog("   Account is primary, it should not be deleted");
      continue;
    }
    QLLog("  => Account does not appear to be primary, disabling it, and deleting it  (%@ <> %@)",
          logged(primaryUserName), logged(account->loginID()));
    _removePrimaryAccount(account);
  }

  // Measured after the deletions, so an account that has just been removed cannot count as the
  // active one.
  const bool active = _hasActiveVexloIDBasedAccountOnService(service);

  // Repair: enable and register what is left.
  for (const std::shared_ptr<::HVXDAccount>& account : accountsOnService(service)) {
    if (account->isAdHocAccount()) continue;
    const std::string uniqueID = account->uniqueID();
    switch (account->accountType()) {
      case kHVXAccountTypeVexloID:
        QLLog("   Checking account registration status: %@", account->smallDescription());
        // Only this pass looks at the registration error; the deletion pass above has already
        // judged the account by its login alone.
        if (isManagedVexloIDError(account->registrationError())) {
          QLLog("   Not attempting repair on account due to Managed VexloID: %@", account->smallDescription());
          break;
        }
        if (!isSameLogin(account->loginID(), primaryUserName)) {
          QLLog("  => Account does not appear to be primary, we shouldn't be here...  (%@ <> %@)",
                logged(primaryUserName), logged(account->loginID()));
          break;
        }
        // One active account is enough for the service. If two accounts carry the primary login
        // and one is registered, the other is not kicked either.
        if (active) break;
        if (!isEnabledAccount(uniqueID)) {
          QLLog("   Account isn't enabled, enabling account");
          kickAccount(account);
        } else {
          QLLog("   Account is enabled: %@", uniqueID);
        }
        // The status is read after the possible kick above, so this tests the account as that kick
        // left it.
        if (account->registrationStatus() <= HVXRegistrationStatusUnregistered) {
          QLLog("   Account isn't registered, enabling account: %@", uniqueID);
          kickAccount(account);
        } else {
          QLLog("   Account appears to be in good form: %@", uniqueID);
        }
        break;
      case kHVXAccountTypeLocal:
        if (!isEnabledAccount(uniqueID)) {
          QLLog("   Account isn't enabled, enabling local account");
          // Local accounts are only enabled; their registration status plays no part here.
          enableAccountWithUniqueID(uniqueID);
        }
        break;
      case kHVXAccountTypePhoneNumber:
        // A phone account is touched only if some phone account, on whichever service, is already
        // enabled and registered; the repair does not start phone registration from nothing.
        if (!hasSMS) {
          QLLog("  => We have no active SMS registrations, skipping");
          break;
        }
        if (!isEnabledAccount(uniqueID)) {
          QLLog("   Account isn't enabled, enabling account");
          kickAccount(account);
        }
        if (account->registrationStatus() <= HVXRegistrationStatusUnregistered) {
          QLLog("   Account isn't registered, enabling account: %@", uniqueID);
          kickAccount(account);
        }
        break;
      default:
        break;
    }
  }

  // Creation: a service left without a Vexlo ID account gets one.
  for (const std::shared_ptr<::HVXDAccount>& account : accountsOnService(service)) {
    // Type alone counts here: an inactive, managed or ad hoc Vexlo ID account also prevents
    // creation, so the service does not gain a second one.
    if (account->accountType() == kHVXAccountTypeVexloID) return;
  }
  QLLog(" => We have no active vexlo ID based accounts for service: %@", service->identifier());
  const std::shared_ptr<::HVXDAccount> activeAccount = _activeVexloIDAccount();
  if (!activeAccount) {
    QLLog(" => No other signed in VexloID accounts, skipping");
    return;
  }
  std::shared_ptr<::HVXDAccount> created;
  // The template may come from a service whose deletion pass has not run yet and so still carry an
  // old login. Its account info is reused only if the login matches; otherwise the new account
  // gets the primary user name and no info.
  if (isSameLogin(activeAccount->loginID(), primaryUserName)) {
    QLLog("Creating new account based on existing account with service %@ login ID %@", service->identifier(),
          logged(activeAccount->loginID()));
    created = dependencies_.newPrimaryAccount(activeAccount->loginID(), service, kHVXAccountTypeVexloID,
                                              activeAccount->accountInfo());
  } else {
    QLLog("Creating new account based on Nimbro ID with service %@ login ID %@", service->identifier(),
          logged(activeAccount->loginID()));
    created = dependencies_.newPrimaryAccount(primaryUserName, service, kHVXAccountTypeVexloID, std::nullopt);
  }
  if (!created) return;
  _addPrimaryAccount(created);
  _enablePrimaryAccountWithUniqueID(created->uniqueID());
  for (const std::shared_ptr<::HVXDAccount>& linked : created->linkedAccounts()) {
    _addPrimaryAccount(linked);
    _enablePrimaryAccountWithUniqueID(linked->uniqueID());
  }
  // Setup starts last, once the account and its linked ones have been added and enabled.
  created->setupAccountWithCompletionBlock(nullptr);
}

}  // namespace hvx::accounts
