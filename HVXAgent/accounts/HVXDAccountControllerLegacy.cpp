// Two steps of loading that bring accounts from older states of the device into the current
// model: the one-time import from the legacy messaging domains, and the clean-up at every start
// with its two delayed steps (one re-registration, and the once-per-device relay repair).
#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "HVXAgent/accounts/AccountControllerLog.h"
#include "HVXAgent/accounts/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/foundation/HVXAccountType.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/foundation/VZConstants.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/DispatchAfter.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/PhoneNumbers.h"
#include "platform/strings/VZIDs.h"

namespace hvx::accounts {
namespace {

using Account = std::shared_ptr<::HVXDAccount>;

// These names are stored on the device as marks for steps already done. Renaming one makes its
// step run again on devices that have finished it.
constexpr std::string_view kImportedLegacyAccountsKey = "ImportedLegacyQLAccounts";
constexpr std::string_view kMigratedToNewDisabledStateKey = "MigratedToNewDisabledState";
constexpr std::string_view kRelayRepairRequestMadeKey = "GDRRequestMadeForRelayRepair";

constexpr std::string_view kMessagingServiceIdentifier = "com.vexlo.torvik";
constexpr std::string_view kCallingServiceIdentifier = "com.vexlo.qvt";

// The legacy messaging domain that feeds each service.
struct LegacyDomain {
  std::string_view serviceIdentifier;
  std::string_view domain;
};
// Both the import and legacyDomainsHoldAnything walk this table, so a new row takes part in both.
// A service without a row is never imported into.
constexpr LegacyDomain kLegacyDomains[] = {
    {kMessagingServiceIdentifier, "com.vexlo.qlservice.Qalmo"},
    {kCallingServiceIdentifier, "com.vexlo.qlservice.Pellux"},
};
constexpr std::string_view kLegacyAccountsKey = "Accounts";
constexpr std::string_view kLegacyActiveAccountsKey = "ActiveAccounts";
constexpr std::string_view kLegacyAuthTokenKey = "AuthToken";

// Phone-number accounts of this service are obsolete.
constexpr std::string_view kObsoletePhoneNumberTopic = "com.vexlo.private.ferrix.tamrix";
// Accounts on ad hoc services of this type are obsolete, except Local ones.
constexpr uint32_t kObsoleteAdHocServiceType = 5;

// In seconds. The log line casts this value to an integer, so a fraction would still be used for
// the delay but would not show in the log.
constexpr double kStartupReRegisterDelay = 60.0;
constexpr double kRelayRepairDelay = 60.0;

std::string key(std::string_view name) { return std::string(name); }

// The legacy "Accounts" dictionary copied with the adjustments of the current model: the
// account type from the login's ID type, no stored token, the login without its ID prefix.
ValueDictionary importedAccounts(const ValueDictionary& legacyAccounts) {
  QLLog("Importing accounts...");
  ValueDictionary imported;
  for (const auto& [uniqueID, legacy] : legacyAccounts) {
    // One malformed entry costs just that entry; the remaining accounts are still imported.
    const ValueDictionary* stored = legacy.dictionaryValue();
    if (!stored) {
      QLWarn("Skipping legacy account %@: not a dictionary", uniqueID);
      continue;
    }
    QLLog("Importing account: %@", redactedDescription(legacy));
    // Starts from a full copy, so keys that are not adjusted below carry over unchanged. That is
    // also why the token has to be erased explicitly.
    ValueDictionary account = *stored;
    const std::optional<std::string> login = legacy.get<std::string>(kVZServiceDefaultsLoginAsKey);
    const std::optional<std::string> stripped = login ? std::optional<std::string>(hvx::_stripVZIDPrefix(*login))
                                                      : std::nullopt;
    QLLog("Login ID: %@, new login: %@", QLTruncatedLoggingStringForString(login.value_or("")),
          QLTruncatedLoggingStringForString(stripped.value_or("")));
    // The ID type is read from the login as stored, prefix included, not from the stripped one. A
    // missing login, or an ID type other than 1, makes the entry a phone-number account.
    const bool vexloID = login && hvx::_VZIDType(*login) == 1;
    account.set(key(kHVXServiceDefaultsAccountTypeKey),
                Value(static_cast<int64_t>(vexloID ? kHVXAccountTypeVexloID : kHVXAccountTypePhoneNumber)));
    account.erase(kLegacyAuthTokenKey);
    if (stripped) account.set(key(kVZServiceDefaultsLoginAsKey), Value(*stripped));
    // The unique ID stays the key, so the legacy list of active accounts still refers to the right
    // entries and can be copied without translation.
    imported.set(uniqueID, Value(std::move(account)));
  }
  return imported;
}

// A single key in either domain is enough, even if it has nothing to do with accounts. The answer
// decides just when the import mark is written, not whether the import loop runs.
bool legacyDomainsHoldAnything() {
  for (const LegacyDomain& legacy : kLegacyDomains) {
    if (!QLCopyDomainKeyList(std::string(legacy.domain)).empty()) return true;
  }
  return false;
}

}  // namespace

// ---- the legacy import ----

void HVXDAccountController::_importLegacyAccounts() {
  if (QLGetAppBoolForKey(kImportedLegacyAccountsKey)) {
    QLLog("Not importing legacy accounts, we've already done this");
    return;
  }
  // Marked first where a legacy domain holds anything: an import cut short is not repeated. An
  // import with nothing to find (every first start) leaves its mark to the start-up clean-up,
  // which writes it with its own in one durable write; a start killed in between looks again.
  if (legacyDomainsHoldAnything()) {
    QLSetAppBoolForKey(key(kImportedLegacyAccountsKey), true);
  } else {
    legacyImportMarkOwed_ = true;
  }

  for (const std::shared_ptr<HVXDService>& service : allServices()) {
    const LegacyDomain* source = nullptr;
    for (const LegacyDomain& candidate : kLegacyDomains) {
      if (hvx::asciiEqualIgnoringCase(service->identifier(), candidate.serviceIdentifier)) source = &candidate;
    }
    if (!source) continue;
    const std::string legacyDomain(source->domain);
    const std::string serviceDomain = service->preferencesDomain();
    QLLog("Importing from domain %@ => %@", legacyDomain, service->identifier());
    if (serviceDomain.empty()) continue;

    const ValueDictionary current = QLCopyDomainValues(serviceDomain);
    const Value* currentAccounts = current.find(kHVXServiceDefaultsAccounts);
    // The current accounts may be stored as a dictionary or as an array, and a non-empty one of
    // either kind blocks the import, so legacy data never replaces existing accounts. An empty
    // container counts as having none.
    const bool hasAccounts = currentAccounts && ((currentAccounts->dictionaryValue() && !currentAccounts->dictionaryValue()->empty()) ||
                                                 (currentAccounts->arrayValue() && !currentAccounts->arrayValue()->empty()));
    if (hasAccounts) {
      QLLog("Skipping service import: %@, we already have accounts: %@", service->identifier(),
            redactedDescription(Value(current)));
      continue;
    }

    const std::vector<std::string> legacyKeys = QLCopyDomainKeyList(legacyDomain);
    {
      Value::Array names;
      for (const std::string& name : legacyKeys) names.emplace_back(name);
      QLLog("Legacy Keys: %@", Value(std::move(names)));
    }
    if (legacyKeys.empty()) continue;

    const ValueDictionary legacy = QLCopyDomainValues(legacyDomain);
    QLLog("Legacy Preferences: %@", redactedDescription(Value(legacy)));
    const Value* legacyAccounts = legacy.find(kLegacyAccountsKey);
    if (!legacyAccounts || !legacyAccounts->dictionaryValue() || legacyAccounts->dictionaryValue()->empty()) {
      QLLog("  => Nothing interesting in the accounts, moving along");
      continue;
    }

    ValueDictionary toWrite;
    toWrite.set(key(kHVXServiceDefaultsAccounts), Value(importedAccounts(*legacyAccounts->dictionaryValue())));
    const Value* active = legacy.find(kLegacyActiveAccountsKey);
    // Written in the same call as the accounts, so the two are handed over together. If the legacy
    // value is not an array, the accounts are imported without an enabled list.
    if (active && active->arrayValue()) toWrite.set(key(kHVXServiceDefaultsEnabledAccounts), *active);
    // A failed write is logged and the next service is still tried. The import mark is already set
    // at this point, so a later start does not repeat the attempt.
    if (!QLSetDomainValues(serviceDomain, toWrite, {})) {
      QLWarn("Could not write the imported accounts of %@", service->identifier());
    }
    QLSyncronizeDomainPreferences(serviceDomain);
  }
}

// ---- the start-up clean-up ----

void HVXDAccountController::_cleanupLegacyLocalAccounts() {
  QLLog("SU cleanup");
  // Removal waits until the loop is over. An account can match both rules and be collected twice,
  // for example a phone-number account whose service has the obsolete topic and also the obsolete
  // ad hoc type. The second _removeAccount then finds it already removed and returns.
  std::vector<Account> toRemove;
  const bool migrated = QLGetAppBoolForKey(kMigratedToNewDisabledStateKey);
  // Reads the index directly because this is itself a step of loading, while accounts() would go
  // through ensureLoaded and could start a load from within it.
  const AccountList snapshot = indexes_.accounts();
  for (const Account& account : snapshot) {
    std::shared_ptr<HVXDService> service = account->service();
    if (service && hvx::asciiEqualIgnoringCase(service->pushTopic(), kObsoletePhoneNumberTopic) &&
        account->accountType() == kHVXAccountTypePhoneNumber) {
      toRemove.push_back(account);
    }
    // On the first run, an account missing from the enabled set is recorded as disabled by the
    // user; ad hoc accounts are left out. Later runs must skip this: an account that
    // _enableAccountWithUniqueID switched off in favour of a similar one would otherwise be
    // flagged as the user's choice at the next start.
    if (!migrated && !account->isAdHocAccount() && !isEnabledAccount(account->uniqueID())) {
      account->setIsUserDisabled(true);
    }
    if (service && service->adHocServiceType() == kObsoleteAdHocServiceType &&
        account->accountType() != kHVXAccountTypeLocal) {
      toRemove.push_back(account);
    }
  }
  // Written after the loop, so a start that ends before this point flags the accounts again next
  // time. On a first start with no legacy data both marks are due and go out in one write; once
  // both are stored, nothing is written here.
  if (!migrated || legacyImportMarkOwed_) {
    ValueDictionary marks;
    if (!migrated) marks.set(key(kMigratedToNewDisabledStateKey), Value(true));
    if (legacyImportMarkOwed_) marks.set(key(kImportedLegacyAccountsKey), Value(true));
    QLSetDomainValues(platform::SharedPreferenceStore::applicationDomain(), marks, {});
    legacyImportMarkOwed_ = false;
  }

  for (const Account& account : toRemove) {
    QLLog(OSLogHandleForHVXCategory("InternalCleanup"), "Removing account %@", account->smallDescription());
    _removeAccount(account);
  }

  // The timers hold the controller weakly, so one that fires after the controller is gone does
  // nothing and does not prolong its life. A shared_ptr must already own the controller here,
  // because weak_from_this would otherwise be empty and both timers would have no effect.
  std::weak_ptr<HVXDAccountController> weak = weak_from_this();
  if (hasForcedReRegistered()) {
    QLLog("We've already re-registered, ignoring...");
  } else {
    QLLog("Scheduling a re-register in %d seconds", static_cast<int64_t>(kStartupReRegisterDelay));
    ql_dispatch_after(
        [weak] {
          if (auto strong = weak.lock()) strong->_delayedReRegisterTimerHit();
        },
        kStartupReRegisterDelay);
  }
  // Scheduled at every start, whether or not a re-registration is pending. The handler itself
  // looks up whether the repair was already done.
  ql_dispatch_after(
      [weak] {
        if (auto strong = weak.lock()) strong->_relayRepairTimerHit();
      },
      kRelayRepairDelay);
}

void HVXDAccountController::_delayedReRegisterTimerHit() {
  QLLog("Re-register timer hit");
  // Asked again because a re-registration may have happened while the timer was running.
  if (hasForcedReRegistered()) return;
  QLLog("We still need to re-register, triggering it now...");
  const AccountList snapshot = indexes_.accounts();
  for (const Account& account : snapshot) {
    // Takes the first account that passes and then returns. With an ad hoc account, a registered
    // but disabled one and two registered and enabled ones, in that order, the third is
    // re-registered and the fourth is left alone. If none passes, nothing happens and this timer
    // is not set again.
    if (account->isAdHocAccount() || !account->isRegistered() || !isEnabledAccount(account->uniqueID())) continue;
    QLLog("We picked %@ to re-register", account->smallDescription());
    account->registerAccount();
    return;
  }
}

void HVXDAccountController::_relayRepairTimerHit() {
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  // Without a device object this is false, so the repair goes ahead as on a device that lacks SMS
  // identification.
  const bool smsIdentification = device && device->supportsSMSIdentification();
  if (!smsIdentification && !QLGetAppBoolForKey(kRelayRepairRequestMadeKey)) {
    struct RepairedService {
      std::string_view identifier;
      const char* line;
    };
    static constexpr RepairedService kRepaired[] = {
        {kMessagingServiceIdentifier, "We found a phone number alias on the Qalmo account, triggering GDR request for %@"},
        {kCallingServiceIdentifier, "We found a phone number alias on the Pellux account, triggering GDR request for %@"},
    };
    const ServiceList services = allServices();
    for (const RepairedService& repaired : kRepaired) {
      auto found = std::find_if(services.begin(), services.end(), [&](const std::shared_ptr<HVXDService>& service) {
        return hvx::asciiEqualIgnoringCase(service->identifier(), repaired.identifier);
      });
      // A missing service is skipped, and the other one is still examined.
      if (found == services.end()) continue;
      for (const Account& account : accountsOnService(*found)) {
        if (account->accountType() != kHVXAccountTypeVexloID) continue;
        const std::vector<std::string> aliases = account->aliasStrings();
        // One phone-number alias is enough, and the request is issued once per account: an account
        // with three such aliases still gets a single request. Whether the account is enabled
        // plays no part here.
        if (std::any_of(aliases.begin(), aliases.end(), [](const std::string& alias) { return QLStringIsPhoneNumber(alias); })) {
          QLLog(repaired.line, account->smallDescription());
          issueGetDependentRequestForAccount(account);
        }
      }
    }
  }
  // Set on every path, including when SMS identification is supported or no alias was found. The
  // search therefore runs at most once per device as long as the mark is kept, not once per
  // successful request.
  QLSetAppBoolForKey(key(kRelayRepairRequestMadeKey), true);
}

}  // namespace hvx::accounts
