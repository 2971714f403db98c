// The accounts the registry makes by itself at load: one phone-number account per service that
// wants one, the ad hoc accounts of every primary account and the linked accounts.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/AccountControllerLog.h"
#include "HVXAgent/accounts/HVXDAccountController.h"
#include "HVXAgent/accounts/PhoneRepairNames.h"
#include "HVXAgent/accounts/NewAccounts.h"
#include "HVXAgent/accounts/RegistryAccountFacts.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/foundation/HVXAccountType.h"
#include "platform/foundation/HVXRegistrationStatus.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/log/QLLog.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/runtime/DispatchAfter.h"
#include "platform/strings/AsciiCase.h"

namespace hvx::accounts {
namespace {

using Account = std::shared_ptr<::HVXDAccount>;

// The only local-only ad hoc service a phone-number or Vexlo ID account may have.
constexpr std::string_view kLocalPairingAdHocTopic = "com.vexlo.private.ferrix.glimmerkey";

const char* yesNo(bool flag) { return flag ? "YES" : "NO"; }

std::string key(std::string_view name) { return std::string(name); }

// A list of names for a log line; null when missing.
Value namesValue(const std::optional<std::vector<std::string>>& names) {
  // A missing list and an empty list stay distinct in the log: the first gives a null value, the
  // second an empty array.
  if (!names) return Value();
  Value::Array items;
  for (const std::string& name : *names) items.emplace_back(name);
  return Value(std::move(items));
}

// Gives nullopt when the account has no registration object, and passes on whatever the
// registration reports otherwise. The re-register check in _setupAdHocAccountsForPrimaryAccount
// depends on telling "no list" from "a list".
std::optional<std::vector<std::string>> adHocServiceNamesOf(const ::HVXDAccount& account) {
  std::shared_ptr<HVXVexloRegistration> registration = account.registration();
  if (!registration) return std::nullopt;
  return registration->adHocServiceNames();
}

// Two logins differ when either is non-empty and they are not equal ignoring case.
bool loginsDiffer(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // A missing login counts as an empty one. So nullopt against "" is no difference, "Bob" against
  // "bob" is no difference, and "" against "bob" is one.
  const std::string left = a.value_or("");
  const std::string right = b.value_or("");
  if (left.empty() && right.empty()) return false;
  return !hvx::asciiEqualIgnoringCase(left, right);
}

}  // namespace

// True when the flag for the current forced re-register version is set and the alias repair flag
// is not; a set alias repair flag overrides the other. Must be called on the main queue.
bool HVXDAccountController::hasForcedReRegistered() const {
  platform::assertMainQueue();
  // The version number is part of the key, so raising kForcedReRegisterVersion looks up a
  // different flag and a value stored for an earlier version no longer counts.
  const std::string forcedKey = std::string(kForcedReRegisterKeyPrefix) + std::to_string(kForcedReRegisterVersion);
  return QLGetAppBoolForKey(forcedKey) && !QLGetAppBoolForKey(kReRegisterForAliasRepairKey);
}

// ---- phone-number accounts ----

void HVXDAccountController::_setupPhoneNumberAccounts() {
  // Nothing is queued for later here: a call made during loading does no work, so setup has to be
  // called again once the accounts are loaded.
  if (isLoading()) {
    QLLog("Waiting on accounts to load, the account controller isn't ready yet");
    return;
  }
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  // A missing device object counts as supporting neither feature, so setup stops below without a
  // warning.
  const bool registrationSupported = device && device->registrationSupported();
  const bool smsIdentification = device && device->supportsSMSIdentification();
  if (!registrationSupported || !smsIdentification) {
    if (device && device->deviceType() == 2) {
      QLWarn("Can't setup phone number accounts, registration supported: %@ supportsSMSIdentification: %@",
             yesNo(registrationSupported), yesNo(smsIdentification));
    }
    return;
  }
  // Read once before the loop, so every service is judged by the same answer even though the loop
  // itself adds, enables and drops accounts.
  const bool hasActiveSMS = _hasActiveSMSAccount();
  std::weak_ptr<HVXDAccountController> weak = weak_from_this();

  for (const std::shared_ptr<HVXDService>& service : allServices()) {
    // Only services with ad hoc type 0 get a phone-number account here. Ad hoc services are
    // reached through their primary account in _setupAdHocAccountsForPrimaryAccount.
    if (service->adHocServiceType() != 0) continue;
    const std::string& identifier = service->identifier();
    QLLog("* %@", identifier);
    bool found = false;
    std::vector<Account> extras;
    // The ids are held in a local list, and a service with no list is treated as having no
    // accounts, which leads to the creation step below.
    const std::vector<std::string> ids = _accountsForServiceOnIvarQueue(identifier, true).value_or(std::vector<std::string>());
    for (const std::string& uniqueID : ids) {
      Account account = accountWithUniqueID(uniqueID);
      if (!account || account->accountType() != kHVXAccountTypePhoneNumber) continue;
      // The first phone-number account in list order is kept. With ids A (phone), B (another type)
      // and C (phone), A is kept, B is skipped by the type check and C goes to extras, to be
      // dropped after the loop.
      if (found) {
        extras.push_back(account);
        QLLog("Found **extra** phone number account %@ for service %@, deleting", account->smallDescription(), identifier);
        continue;
      }
      QLLog("Found phone number account %@ for service %@   (Has active SMS based: %@)", uniqueID, identifier,
            yesNo(hasActiveSMS));
      found = true;
      // An account that is already registered, or whose status is exactly Unregistered, is left
      // alone. Any other status is sent on only if the account is enabled or there is an active
      // SMS account; in the latter case a disabled account becomes enabled by the block below.
      if (!account->isRegistered() && account->registrationStatus() != HVXRegistrationStatusUnregistered &&
          (isEnabledAccount(uniqueID) || hasActiveSMS)) {
        QLLog(" => Sending registration for account: %@", account->smallDescription());
        std::weak_ptr<::HVXDAccount> weakAccount = account;
        // The block holds weak pointers so that it keeps neither the controller nor the account
        // alive; if either is gone when it runs, it does nothing. The id is captured by value
        // because the loop's reference does not outlive this pass.
        ql_dispatch_after(
            [weak, weakAccount, uniqueID] {
              std::shared_ptr<HVXDAccountController> strong = weak.lock();
              Account target = weakAccount.lock();
              if (!strong || !target) return;
              strong->enableAccountWithUniqueID(uniqueID);
              target->registerAccount();
            },
            0.0);
      }
    }
    // Reached with found still false only when the service has no phone-number account, so at most
    // one is created per service. The order matters for what follows: the account is added to the
    // controller, then enabled, then registered.
    if (!found && service->wantsPhoneNumberAccount()) {
      QLLog(" => Creating an account for auto registration");
      Account created = dependencies_.newPrimaryAccount(std::string(), service, kHVXAccountTypePhoneNumber, std::nullopt);
      if (created) {
        addAccount(created);
        enableAccountWithUniqueID(created->uniqueID());
        created->registerAccount();
      }
    }
    for (const Account& extra : extras) {
      QLLog(" => Cleaning up EXTRA phone account: %@", extra->smallDescription());
      // The ad hoc accounts are collected before anything is dropped, and they go before the extra
      // account that owns them.
      const std::vector<Account> adHoc = extra->adHocAccounts();
      for (const Account& each : adHoc) {
        QLLog(" => Cleaning up EXTRA ad hoc phone account: %@", each->smallDescription());
        dropAccountFromIndexes(each);
      }
      dropAccountFromIndexes(extra);
    }
  }
}

// Takes an account out of the controller's indexes and, if it was enabled, stops its registration.
// The account is still used after it is unlisted, so the caller must hold its own reference;
// passing a reference into the index's own list could leave it dangling.
void HVXDAccountController::dropAccountFromIndexes(const Account& account) {
  const std::string uniqueID = account->uniqueID();
  indexes_.unlist(account);
  indexes_.forget(uniqueID, serviceIdentifierOf(account));
  // A dropped account that stayed enabled would keep registering with no owner and come back
  // enabled from the stored list.
  if (indexes_.markDisabled(uniqueID)) {
    account->deactivateRegistration();
    enabledAccountsChanged();
  }
}

// ---- ad hoc accounts ----

void HVXDAccountController::_setupAdHocAccounts() {
  QLLog("Setting up ad hoc accounts");
  // A copy of the list is walked because the call below adds and removes accounts. Ad hoc accounts
  // created during the pass are therefore not visited.
  const AccountList snapshot = indexes_.accounts();
  for (const Account& account : snapshot) {
    if (!account->isAdHocAccount()) _setupAdHocAccountsForPrimaryAccount(account);
  }
  QLLog(" => Done setting up ad hoc accounts");
}

// Decides whether a primary account should have an account on this ad hoc service. Each test can
// only refuse; a service that passes them all is accepted.
bool HVXDAccountController::adHocServiceSuitsPrimaryAccount(const HVXDService& adHocService,
                                                            const ::HVXDAccount& primary) const {
  const uint32_t adHocType = adHocService.adHocServiceType();
  // This applies to every type of primary account: types 2 and 5, and services enabled only when
  // paired, need local setup to be enabled.
  if ((adHocType == 2 || adHocType == 5 || adHocService.enabledOnlyWhenPaired()) && !isLocalSetupEnabled()) return false;
  const int64_t type = primary.accountType();
  if (type == kHVXAccountTypePhoneNumber && !adHocService.wantsPhoneNumberAccount()) return false;
  // Primary accounts of other types, such as local ones, skip these two limits. With local setup
  // enabled, a local account accepts a type 5 service while a phone-number account refuses it.
  if (type == kHVXAccountTypePhoneNumber || type == kHVXAccountTypeVexloID) {
    if (adHocType == 2 && !hvx::asciiEqualIgnoringCase(adHocService.pushTopic(), kLocalPairingAdHocTopic)) return false;
    if (adHocType == 5) return false;
  }
  return true;
}

// Brings the ad hoc accounts of one primary account into line with its service. For each suitable
// ad hoc service it keeps or creates one account, points it at the primary, removes the rest and
// copies the primary's enabled state. Afterwards it re-registers the primary if its ad hoc service
// names changed.
void HVXDAccountController::_setupAdHocAccountsForPrimaryAccount(const Account& primary) {
  if (!primary) return;
  if (primary->isAdHocAccount()) {
    QLLog(" * Tried to setup ad hoc account directly %@, ignoring...", primary->uniqueID());
    return;
  }
  std::shared_ptr<HVXDService> primaryService = primary->service();
  const std::optional<HVXDService::ServiceList> adHocServices =
      primaryService ? primaryService->adHocServices() : std::nullopt;
  if (!adHocServices || adHocServices->empty()) {
    QLLog(" * No adhoc services for %@, ignoring...", primaryService ? primaryService->identifier() : std::string());
    return;
  }
  QLLog(" * Setting up adhoc accounts for %@", primary->smallDescription());
  // Must be read before the loop and before refreshAdHocServiceNames, since it is the baseline for
  // the comparison at the end.
  const std::optional<std::vector<std::string>> oldNames = adHocServiceNamesOf(*primary);

  for (const std::shared_ptr<HVXDService>& adHocService : *adHocServices) {
    if (!adHocService || !adHocServiceSuitsPrimaryAccount(*adHocService, *primary)) continue;
    Account retained;
    std::vector<Account> toDelete;
    // Candidates are chosen by service and account type only, so the login check below is what
    // tells whether one belongs to this primary. For primary login "ann" and candidates "bob",
    // "ann", "Ann", the first is deleted as mismatched, the second kept and the third deleted as
    // extra.
    const AccountList candidates = _accountsOnServiceWithType(adHocService, primary->accountType());
    for (const Account& candidate : candidates) {
      bool remove = false;
      if (retained) {
        QLLog("  => Found **extra** adhoc account %@, deleting...", candidate->smallDescription());
        remove = true;
      }
      // Local accounts are exempt, so for them the first candidate is kept whatever its login.
      if (primary->accountType() != kHVXAccountTypeLocal && loginsDiffer(candidate->loginID(), primary->loginID())) {
        QLLog("  => Found **mismatched** adhoc account %@ primary ID %@, deleting...", candidate->smallDescription(),
              QLTruncatedLoggingStringForString(primary->loginID().value_or("")));
        remove = true;
      }
      if (remove) {
        toDelete.push_back(candidate);
      } else {
        retained = candidate;
        QLLog("  => Found existing adhoc account %@", candidate->smallDescription());
      }
    }

    if (retained) {
      // Both the live link and the stored id must match. If either is off, the service name and
      // primary id are written again and a save is scheduled.
      const bool pointsAtPrimary = retained->primaryAccount() == primary &&
                                   hvx::asciiEqualIgnoringCase(retained->primaryAccountUniqueID().value_or(""),
                                                               primary->uniqueID());
      if (!pointsAtPrimary) {
        retained->setObjectForKey(Value(primaryService->identifier()), key(kHVXServiceDefaultsPrimaryServiceNameKey));
        retained->setObjectForKey(Value(primary->uniqueID()), key(kHVXServiceDefaultsPrimaryAccountKey));
        QLLog("  => Updating primary account info for %@", retained->smallDescription());
        delayedSaveSettings();
      }
    } else {
      // The new account takes its login, type and account info from the primary. Creation may
      // fail, in which case the enabling step below is skipped for this service.
      retained = newAdHocAccount(primary->loginID(), adHocService, primary->accountType(), primary->accountInfo(),
                                 primary->uniqueID());
      if (retained) {
        QLLog("  => Created ad hoc account %@", retained->smallDescription());
        _addAccount(retained);
      }
    }

    // Removal waits until the candidate loop is over and the account to keep is in place.
    for (const Account& extra : toDelete) _removeAccount(extra);

    if (retained) {
      // The ad hoc account follows the primary in both directions, and a newly created one passes
      // through here too.
      const bool primaryEnabled = isEnabledAccount(primary->uniqueID());
      if (primaryEnabled != isEnabledAccount(retained->uniqueID())) {
        if (primaryEnabled) {
          QLLog("  * Enabling account: %@", retained->smallDescription());
          _enableAccountWithUniqueID(retained->uniqueID());
        } else {
          QLLog("  * Disabling account: %@", retained->smallDescription());
          _disableAccountWithUniqueID(retained->uniqueID());
        }
      }
    }
  }

  primary->refreshAdHocServiceNames();
  const std::optional<std::vector<std::string>> newNames = adHocServiceNamesOf(*primary);
  // A missing old list always counts as a change; otherwise the lists are compared element by
  // element, so a different order counts too. Old {x} and new {x, y} trigger a re-register, but
  // only if the primary is registered already.
  if ((!oldNames || oldNames != newNames) && primary->isRegistered()) {
    QLLog(" => Triggering a re-register for primary account");
    QLLog(" current service names %@ new service names %@", namesValue(oldNames), namesValue(newNames));
    primary->registerAccount();
  }
}

// ---- linked accounts ----

void HVXDAccountController::alignFirstLinkedAccount(const Account& account, bool registerOnEnable) {
  const std::vector<Account> linked = account->linkedAccounts();
  if (linked.empty()) return;
  // Only the first linked account is compared and changed; any others keep their state.
  const Account& first = linked.front();
  const bool enabled = isEnabledAccount(account->uniqueID());
  if (enabled == isEnabledAccount(first->uniqueID())) return;
  QLLog(" * They're not the same, let's fix that");
  if (enabled) {
    QLLog(" * Enabling account: %@", first->smallDescription());
    enableAccountWithUniqueID(first->uniqueID());
    // Registration is requested only on the way from disabled to enabled, and only for callers
    // that ask for it.
    if (registerOnEnable) first->registerAccount();
  } else {
    QLLog(" * Disabling account: %@", first->smallDescription());
    disableAccountWithUniqueID(first->uniqueID());
  }
}

void HVXDAccountController::_setupLinkedAccounts() {
  QLLog("Setting up linked accounts, if necessary");
  // A copy is walked because addAccount is called inside the loop; linked accounts created here
  // are not visited in the same pass.
  const AccountList snapshot = indexes_.accounts();
  for (const Account& account : snapshot) {
    std::shared_ptr<HVXDService> service = account->service();
    const std::optional<HVXDService::ServiceList> linkedServices = service ? service->linkedServices() : std::nullopt;
    if (!linkedServices || linkedServices->empty()) continue;
    Value::Array linkedNames;
    for (const auto& linkedService : *linkedServices) linkedNames.emplace_back(linkedService->identifier());
    QLLog(" Service: %@  has linked services: %@", service->identifier(), Value(std::move(linkedNames)));
    const std::vector<Account> linked = account->linkedAccounts();

    switch (account->accountType()) {
      case kHVXAccountTypeVexloID:
        // One existing linked account is enough to skip creation for all the linked services; only
        // the enabled state is then checked.
        if (!linked.empty()) {
          QLLog(" We already have linked accounts, let's just double check the activation");
          alignFirstLinkedAccount(account, true);
          break;
        }
        for (const std::shared_ptr<HVXDService>& linkedService : *linkedServices) {
          // Each linked service gets an account with the same login, type and account info as the
          // source. A failed creation skips just that service.
          Account created = dependencies_.newPrimaryAccount(account->loginID(), linkedService, account->accountType(), account->accountInfo());
          if (!created) continue;
          QLLog("  Creating a linked account: %@", created->smallDescription());
          addAccount(created);
          // When the source account is disabled, the new account is still added but neither
          // enabled nor registered.
          if (isEnabledAccount(account->uniqueID())) {
            QLLog("  ... and enabling it");
            enableAccountWithUniqueID(created->uniqueID());
            created->registerAccount();
          }
        }
        break;
      case kHVXAccountTypeLocal:
      // These two types never create linked accounts here; they only align one that exists. They
      // differ in the flag passed on: enabling also registers for a phone-number account, but not
      // for a local one.
      case kHVXAccountTypePhoneNumber: {
        const bool local = account->accountType() == kHVXAccountTypeLocal;
        if (local) {
          QLLog(" Account is a local account, just checking enabled: %@", account->smallDescription());
        } else {
          QLLog(" Account is a phone number account, just checking enabled: %@", account->smallDescription());
        }
        if (linked.empty()) {
          QLLog(" * No linked accounts, but this should be resolved by the service activation");
        } else {
          alignFirstLinkedAccount(account, !local);
        }
        break;
      }
      default:
        break;
    }
  }
  QLLog(" => Done setting up linked accounts");
}

}  // namespace hvx::accounts
