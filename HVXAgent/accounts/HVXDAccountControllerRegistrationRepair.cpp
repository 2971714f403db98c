// The repairs that follow a successful registration: the block the registry keeps with the
// central registration listener, and the phone-number and Vexlo ID repairs it runs.
#include <cstdio>
#include <set>
#include <string>

#include "HVXAgent/accounts/HVXDAccountController.h"
#include "HVXAgent/accounts/PhoneRepairNames.h"
#include "HVXAgent/accounts/RepairPreconditions.h"
#include "HVXAgent/accounts/api/HVXDRegistrationListener.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/lifecycle/api/HVXAccountSync.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/foundation/HVXAccountType.h"
#include "platform/log/QLLog.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/strings/AsciiCase.h"

namespace hvx::accounts {
namespace {

// Turns successful registrations into repairs of other accounts. A block given to the registration
// listener hands each batch to registrationsSucceeded, which finds the account behind each record
// and chooses a repair by account type. The phone-number and Vexlo ID passes walk a copy of the
// account list, use the registration error to decide which failures deserve another try, and kick
// those accounts with their linked ones. Batches and passes that arrive while the accounts are
// loading are dropped. After the repairs the batch ends with an account sync, a device property
// update and the forced re-register mark.
constexpr const char* kWaitingOnAccountsLine = "Waiting on accounts to load, the account controller isn't ready yet";

// The version is part of the key, so prefix "p" with version 3 gives "p3", and a raised version
// starts with a key that was never set. The buffer holds 63 characters; a longer key would be cut.
std::string forcedReRegisterKey() {
  char key[64];
  std::snprintf(key, sizeof key, "%s%d", kForcedReRegisterKeyPrefix, kForcedReRegisterVersion);
  return key;
}

// After a phone-number registration: errors that mean "do not kick" (none, pending, blocked...).
bool phoneFailureLeftAlone(int64_t error) {
  for (int64_t code : {-1, 0, 1, 2, 21, 22, 27}) {
    if (error == code) return true;
  }
  return false;
}

// After a Vexlo ID registration: errors that leave the account alone.
bool vexloIDFailureLeftAlone(int64_t error) {
  // Unlike the phone-number list this one lacks 0, because the Vexlo ID pass decides about error 0
  // by itself.
  for (int64_t code : {-1, 1, 2, 17, 18, 27, 31, 32}) {
    if (error == code) return true;
  }
  return false;
}

}  // namespace

// Enables before registering, first the account and then each linked one. Only direct links are
// followed. linkedLine is a log format that must take exactly one object, the linked account.
void HVXDAccountController::kickAccount(const std::shared_ptr<HVXDAccount>& account, const char* linkedLine) {
  enableAccountWithUniqueID(account->uniqueID());
  account->registerAccount();
  for (const std::shared_ptr<HVXDAccount>& linked : account->linkedAccounts()) {
    if (!linked) continue;
    QLLog(linkedLine, linked);
    enableAccountWithUniqueID(linked->uniqueID());
    linked->registerAccount();
  }
}

void HVXDAccountController::_repairAccountsWithSuccessfulPhoneNumberRegistration() {
  platform::assertMainQueue();
  if (isLoading()) {
    QLLog(kWaitingOnAccountsLine);
    return;
  }
  QLLog("   => This was an SMS registration, let's see what we should repair");
  if (_shouldBypassRepairLogic()) return;
  // The success restarts the repair count whether or not an account below needs a kick, but not
  // when repairs are bypassed.
  _resetPhoneNumberRepairCounter();

  // A copy: enabling may change the registry's list.
  const AccountList accounts = indexes_.accounts();
  for (const std::shared_ptr<HVXDAccount>& account : accounts) {
    std::shared_ptr<HVXDService> service = account->service();
    if (account->accountType() != kHVXAccountTypePhoneNumber || !service || !service->wantsPhoneNumberAccount()) {
      continue;
    }
    // A failure that is left alone doesn't end the account's turn: it still reaches the Nimbro
    // check below.
    if (!account->isRegistered()) {
      const int64_t error = account->registrationError();
      QLLog(" => Failed account, let's see if we should kick it (Registration Error: %d)", error);
      if (!phoneFailureLeftAlone(error)) {
        QLLog(" => Kicking SMS based account: %@", account);
        kickAccount(account, " => Kicking SMS based linked account: %@");
        QLLog(" ** Tried to repair account: %@", account);
        // Keeps a Nimbro account that was just kicked from being considered for a second kick.
        continue;
      }
    }
    // Here being disabled is reason enough, even for a registered account. An unregistered Nimbro
    // account with error 0 is passed over above but kicked here if it is disabled.
    if (service->nimbroBasedService() && !isEnabledAccount(account->uniqueID())) {
      QLLog(" => Kicking Nimbro SMS based account: %@", account);
      kickAccount(account, " => Kicking Nimbro SMS based linked account: %@");
      QLLog(" ** Tried to repair account: %@", account);
    }
  }
  QLLog(" => Done repair attempt");
}

// Looks for Vexlo ID accounts that share the KSID on services other than the given one, on the
// ground that a login which just worked there may now work for them too.
void HVXDAccountController::_repairAccountsWithSuccessfullVexloIDRegistrationForKSID(
    const std::string& ksID, const std::shared_ptr<HVXDService>& service) {
  platform::assertMainQueue();
  if (isLoading()) {
    QLLog(kWaitingOnAccountsLine);
    return;
  }
  QLLog("   => This was an VexloID registration, let's see what we should repair");
  if (_shouldBypassRepairLogic()) return;

  // A copy, for the same reason as in the phone-number pass: a kick enables accounts and may
  // change the list.
  const AccountList accounts = indexes_.accounts();
  for (const std::shared_ptr<HVXDAccount>& account : accounts) {
    if (account->accountType() != kHVXAccountTypeVexloID || account->isAdHocAccount()) continue;
    std::optional<std::string> accountKSID = account->ksID();
    // An account without a KSID can't match. Letter case is ignored, so "Ab" matches "aB".
    if (!accountKSID || !asciiEqualIgnoringCase(*accountKSID, ksID)) continue;
    std::shared_ptr<HVXDService> accountService = account->service();
    // The service that has just registered needs no repair from its own success.
    if (accountService == service) continue;

    QLLog(" => KSIDs match to %@, kicking for repair %@", ksID, account);
    if (account->isRegistered()) continue;
    const int64_t error = account->registrationError();
    QLLog(" => Failed account, let's see if we should kick it (Registration Error: %d)", error);
    if (vexloIDFailureLeftAlone(error)) continue;
    // Error 0 means no recorded failure, so it earns a kick only on a Nimbro based service while
    // Nimbro is signed in. Error 5, for instance, skips this test and is kicked on any service.
    if (error == 0 && !(accountService && accountService->nimbroBasedService() && _isNimbroSignedIn(nullptr))) continue;
    QLLog(" => Kicking Vexlo ID based account: %@", account);
    kickAccount(account, " => Kicking Vexlo ID based linked account: %@");
    QLLog(" ** Tried to repair account: %@", account);
  }
  QLLog(" => Done repair attempt");
}

void HVXDAccountController::_registerForAllRegistrationsSucceeded() {
  std::shared_ptr<::HVXDRegistrationListener> listener = registrationListener();
  if (!listener) return;
  // The listener keeps the block, so a strong reference here would tie the controller's life to
  // the listener's.
  std::weak_ptr<HVXDAccountController> weak = weak_from_this();
  listener->addBlockForRegistrationCompletion(
      [weak](bool, const std::vector<std::shared_ptr<HVXVexloRegistration>>& registrations,
             const std::optional<HVXError>&) {
        if (auto strong = weak.lock()) strong->registrationsSucceeded(registrations);
      });
}

// Each repair runs as rarely as the batch allows: the phone-number and Nimbro ones once, the Vexlo
// ID one once per KSID. Two phone-number records and one Vexlo ID record lead to two passes, not
// three.
void HVXDAccountController::registrationsSucceeded(
    const std::vector<std::shared_ptr<HVXVexloRegistration>>& registrations) {
  if (isLoading()) {
    QLLog(kWaitingOnAccountsLine);
    return;
  }
  std::set<std::string> handledKSIDs;
  bool phoneKicked = false;
  bool nimbroKicked = false;
  std::shared_ptr<HVXDServiceController> serviceRegistry = HVXDServiceController::sharedInstance();
  for (const std::shared_ptr<HVXVexloRegistration>& registration : registrations) {
    if (!registration) continue;
    std::shared_ptr<HVXDService> recordService =
        serviceRegistry ? serviceRegistry->serviceWithIdentifier(registration->serviceIdentifier()) : nullptr;
    std::shared_ptr<HVXDAccount> holder;
    for (const std::shared_ptr<HVXDAccount>& account : indexes_.accounts()) {
      // Matched by object identity, so an equal registration held as another object doesn't count.
      if (account->registration() == registration) {
        holder = account;
        break;
      }
    }
    QLLog("Notified of registration success for service: %@   registration: %@   account: %@", recordService,
          registration, holder);

    // A record that no account holds gets type 0 and therefore takes the phone-number branch.
    const int64_t type = holder ? holder->accountType() : 0;
    std::shared_ptr<HVXDService> holderService = holder ? holder->service() : nullptr;
    if (type == 0) {
      if (!phoneKicked) {
        QLLog("Kicking phone number accounts repair");
        _repairAccountsWithSuccessfulPhoneNumberRegistration();
        phoneKicked = true;
      }
    } else if (type == 1 && holderService && holderService->nimbroBasedService()) {
      if (!nimbroKicked) {
        QLLog("Kicking Vexlo ID Nimbro based accounts repair");
        kickNimbroRepairLogic();
        nimbroKicked = true;
      }
    } else if (type == 1) {
      // The holder can't be null here, since type 1 can only have come from one. Without a KSID
      // there is nothing to match other accounts by, so no repair runs.
      std::optional<std::string> ksID = holder->ksID();
      if (ksID && !handledKSIDs.count(*ksID)) {
        QLLog("Kicking Vexlo ID non-Nimbro based accounts matching ksID: %@ repair", *ksID);
        // The holder's service is passed along so that the pass skips the accounts on it.
        _repairAccountsWithSuccessfullVexloIDRegistrationForKSID(*ksID, holderService);
        handledKSIDs.insert(*ksID);
      }
    }
  }

  // Placed after the loop, so the sync and the property update run once per batch and follow the
  // repairs.
  if (std::shared_ptr<HVXAccountSync> sync = HVXAccountSync::sharedInstance()) sync->synchronizeAccounts();
  _updateDeviceProperties();
  // The first batch to get here under this version sets the mark and drops the alias repair
  // request; later batches find the mark and leave both preferences alone.
  if (!hasForcedReRegistered()) {
    QLSetAppBoolForKey(forcedReRegisterKey(), true);
    QLSetAppBoolForKey(kReRegisterForAliasRepairKey, false);
    QLLog("Re-registered succesfully, setting force re-register version to %d", kForcedReRegisterVersion);
  }
}

}  // namespace hvx::accounts
