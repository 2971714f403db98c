// The account check: the periodic self-repair pass that the repair timer runs.
#include <array>
#include <cstdint>
#include <string_view>

#include "HVXAgent/accounts/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "platform/foundation/HVXAccountType.h"
#include "platform/foundation/HVXRegistrationStatus.h"
#include "platform/keychain/QLKeychain.h"
#include "platform/log/QLLog.h"
#include "platform/system/QLSystemMonitor.h"

namespace hvx::accounts {
namespace {

// Credential-store services whose items are obsolete, deleted in this order.
constexpr std::array<std::string_view, 6> kDeadKeychainServices = {
    "Qalmo", "com.vexlo.private.ferrix.maps", "Pellux", "Pellux_temporary", "Qalmo_temporary", "HVX_temporary"};

}  // namespace

// Runs three stages in a fixed order: the keychain cleanup, a walk over the registered accounts,
// then the Nimbro repair. Either early return below skips all three, so nothing is deleted or
// repaired in that run.
void HVXDAccountController::_checkAccounts() {
  if (isLoading()) {
    QLLog("Waiting on accounts to load, the account controller isn't ready yet");
    return;
  }
  std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance();
  // A missing monitor counts as not locked, and the pass goes on.
  if (monitor && monitor->isUnderFirstDataProtectionLock()) {
    QLLog("Under first lock, not firing timer");
    return;
  }

  QLLog("Cleaning up dead keychain items");
  for (std::string_view service : kDeadKeychainServices) {
    QLLog("Cleaning up keychain items for service: %@", service);
    QLDeleteItemsForService(std::string(service));
  }
  QLLog(" => Done");

  QLLog("Account repair timer fired");
  const AccountList snapshot = indexes_.accounts();  // the actions below change the registry
  for (const std::shared_ptr<::HVXDAccount>& account : snapshot) {
    const std::shared_ptr<HVXDService> service = account->service();
    // Accounts on a Nimbro-based service are left for _repairNimbroBasedAccounts below. An account
    // without any service is still checked, and only its logged service name is empty.
    if (service && service->nimbroBasedService()) continue;  // the Nimbro repair's own
    const std::string serviceName = service ? service->identifier() : std::string();
    if (isEnabledAccount(account->uniqueID())) {
      QLLog(" => Enabled, account uniqueID: %@, service name: %@", account->uniqueID(), serviceName);
      _checkAccount(account);
    } else {
      QLLog(" => Disabled, skipping: %@, service name: %@", account->uniqueID(), serviceName);
    }
  }

  _repairNimbroBasedAccounts();
  QLLog(" *** Done");
}

// Maps the registration status to one of three outcomes: disable, kick or leave alone. Only
// HVXRegistrationStatusFailed breaks out of the first switch; every other status returns there, so
// the error code is read for failed accounts alone.
void HVXDAccountController::_checkAccount(const std::shared_ptr<::HVXDAccount>& account) {
  if (account->accountType() == kHVXAccountTypeLocal) return;
  const int64_t status = account->registrationStatus();
  switch (status) {
    case HVXRegistrationStatusUnknown:
      QLLog(" => Unknown account status, let's disable it");
      disableAccountWithUniqueID(account->uniqueID());
      return;
    case HVXRegistrationStatusUnregistered:
      QLLog(" => Unregistered account, let's see if we can register it");
      // Either condition is enough: an account that has lost its vetted aliases is still kicked if
      // it has registered before. With neither, it stays enabled and unregistered, and the next
      // pass looks at it again.
      if (!account->vettedAliases().empty() || account->hasEverRegistered()) {
        kickAccount(account);
      } else {
        QLLog(" => account has no vetted aliases, and it's never registered, let's ignore it");
      }
      return;
    // Registration is either under way or finished here, so a kick would only repeat it.
    case HVXRegistrationStatusAuthenticating:
    case HVXRegistrationStatusRegistered:
      QLLog(" => %@", hvx::_HVXStringFromHVXRegistrationStatus(status));
      return;
    case HVXRegistrationStatusAuthenticated:
      QLLog(" => Authenticated, kicking a register");
      kickAccount(account);
      return;
    case HVXRegistrationStatusFailed:
      break;
    default:
      QLLog(" => *** Other status: %d", status);
      return;
  }

  const int64_t error = account->registrationError();
  QLLog(" => Failed account, let's see if we should kick it (Registration Error: %d)", error);
  // Compared as an unsigned number, so the negative codes count as outside the set.
  switch (static_cast<uint64_t>(error)) {
    case 3:
    case 4:
      QLLog(" => We sent too many SMS, not retrying, disabling account");
      disableAccountWithUniqueID(account->uniqueID());
      return;
    case 5:
    case 6:
      QLLog(" => Garbage signature, disabling");
      // Unlike the other disabling branches, this one goes through
      // _disablePrimaryAccountWithUniqueID.
      _disablePrimaryAccountWithUniqueID(account->uniqueID());
      return;
    case 7:
    case 8:
    case 9:
      QLLog(" => This appeared to be a server or connectivity error, re-registering");
      kickAccount(account);
      return;
    case 10:
      QLLog(" => We need a new signature, re-registering");
      kickAccount(account);
      return;
    case 11:
      QLLog(" => This is a bad signature, re-registering");
      kickAccount(account);
      return;
    case 30:
      QLLog(" => This appeared to be a rate limit error, re-registering");
      kickAccount(account);
      return;
    default:
      break;
  }
  // Both branches end in the same disable and differ only in the log line. Error 12 has no case
  // above and logs "Not retrying"; error -1 becomes 18446744073709551615 as unsigned, exceeds 32
  // and logs "Default error".
  if (static_cast<uint64_t>(error) <= 32) {
    QLLog(" => Not retrying for error: %d, disabling account", error);
  } else {
    QLLog(" => Default error: %d   disabling", error);
  }
  disableAccountWithUniqueID(account->uniqueID());
}

// Enables the account before asking it to register, so the request is made on an enabled account.
// _checkAccounts passes on enabled accounts only, so from there the first call repeats a state
// already set.
void HVXDAccountController::kickAccount(const std::shared_ptr<::HVXDAccount>& account) {
  enableAccountWithUniqueID(account->uniqueID());
  account->registerAccount();
}

}  // namespace hvx::accounts
