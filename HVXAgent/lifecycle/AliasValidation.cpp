// Vetting an account's aliases with the authentication center, and unlinking them.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/authentication/api/HVXVexloIDRegistrationCenter.h"
#include "HVXAgent/lifecycle/AliasAndIdentityOperations.h"
#include "HVXAgent/lifecycle/AliasValidationRequest.h"
#include "HVXAgent/lifecycle/AliasValidationStatus.h"
#include "HVXAgent/lifecycle/LifecycleLog.h"
#include "HVXAgent/lifecycle/RegistrationGuard.h"
#include "HVXAgent/lifecycle/RequestChecks.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/foundation/HVXAccountType.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/EmailAddresses.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::lifecycle {
namespace {

// The match is exact, so both sides must already be in the same written form; an alias that
// differs only in case counts as absent.
bool inValidationList(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The raw aliases of the stored entries, in order (entries without one skipped).
std::vector<std::string> entryAliases(const ::HVXDAccount& account) {
  std::vector<std::string> aliases;
  const hvx::ValueDictionary info = account.accountInfo();
  const hvx::Value* stored = info.find(kHVXServiceDefaultsAliasesKey);
  // Both arms of the conditional yield an array by value, so the loop runs over its own copy,
  // which lives until the loop ends. A missing or non-array alias list gives an empty loop.
  for (const hvx::Value& entry : stored && stored->arrayValue() ? *stored->arrayValue() : hvx::Value::Array()) {
    if (std::optional<std::string> alias = entry.get<std::string>(kHVXServiceDefaultsAliasKey)) aliases.push_back(*alias);
  }
  return aliases;
}

}  // namespace

// Entry point for client requests. After the guard it goes through the free function
// _validateAliases, which looks at the age of the last handles query and then calls parts.later,
// the interface this class implements. The guard is checked again at each of those steps because
// they can also be entered directly.
void AliasAndIdentityOperations::validateAliases(const Account& account, const std::vector<std::string>& aliases) {
  platform::assertMainQueue();
  if (!passesRegistrationGuard(account, "-[HVXDAccount(Registration) validateAliases:]")) return;
  QLLog(kRegistrationLog, "Client request to validate: %@  account: %@", QLLoggingStringForArray(aliases),
        account->uniqueID());
  _validateAliases(parts_, account, aliases);
}

void AliasAndIdentityOperations::_validateAliasesValidateAlreadyValid(const Account& account,
                                                                      const std::vector<std::string>& aliases, bool) {
  platform::assertMainQueue();
  if (!passesRegistrationGuard(account, "-[HVXDAccount(Registration) _validateAliases:validateAlreadyValid:]")) return;
  const std::vector<std::string> current = account->aliases();
  const std::vector<std::string> registered = account->aliasStrings();
  std::vector<std::string> kept;
  // Only aliases the account currently has are kept, in the order requested. With current aliases
  // {A, B} and a request for {C, B}, kept becomes {B}.
  for (const std::string& alias : aliasRequestForms(aliases)) {
    if (inValidationList(current, alias)) kept.push_back(alias);
  }
  QLLog(kRegistrationLog, "Request to validate aliases: %@", QLLoggingStringForArray(kept));
  QLLog(kRegistrationLog, " => Current aliases: %@", QLLoggingStringForArray(current));
  if (kept.empty()) {
    QLLog(kRegistrationLog, "Empty aliases, ignoring");
    return;
  }
  for (const std::string& alias : kept) {
    const bool validated = _validationStatusForAlias(*account, alias) == 3;
    QLLog(kRegistrationLog, "%@ is already validated %@", QLTruncatedLoggingStringForString(alias),
          std::string(validated ? "YES" : "NO"));
    // Status 1 with error -1 is set before the authentication and first-lock checks below, so the
    // alias is marked even when no request goes out in this call.
    if (!validated) {
      _setValidationStatusErrorForAliasInfoAddToCurrentHandlesIfNeededForceAdd(account, 1, -1, alias, std::nullopt,
                                                                              false, false);
    }
  }
  // Without device authentication neither validation nor registration is started; the status marks
  // made above remain.
  if (!parts_.record->isDeviceAuthenticated(account)) {
    QLLog(kRegistrationLog, "Request to validate aliases: %@, but device is not authenticated",
          QLLoggingStringForArray(kept));
    return;
  }
  std::vector<std::string> toValidate;
  std::vector<std::string> toRegister;
  for (const std::string& alias : kept) {
    // The status is read again here and splits the aliases three ways. If A has status 1, B has
    // status 3 but is not among the registered strings, and C has status 3 and is registered, then
    // toValidate is {A}, toRegister is {B} and C needs nothing.
    if (_validationStatusForAlias(*account, alias) != 3) {
      QLLog(kRegistrationLog, "%@ needs to be validated", QLTruncatedLoggingStringForString(alias));
      toValidate.push_back(alias);
    } else if (!inValidationList(registered, alias)) {
      QLLog(kRegistrationLog, "%@ should be registered", QLTruncatedLoggingStringForString(alias));
      toRegister.push_back(alias);
    }
  }
  if (toValidate.empty() && toRegister.empty()) {
    QLLog(kRegistrationLog, "Alias all already validated, registered, returning");
    return;
  }
  // The first lock holds back both kinds of work, the validation requests and the registration.
  if (deviceIsUnderFirstLock()) {
    QLLog(kRegistrationLog, "We're under first lock, not validating aliases: %@", QLLoggingStringForArray(kept));
    return;
  }
  if (!toValidate.empty()) {
    auto center = ::HVXVexloIDRegistrationCenter::sharedInstance();
    const std::shared_ptr<HVXVexloRegistration> record = account->registration();
    // The loop walks the stored entries rather than toValidate, so requests go out in stored order
    // and only for aliases that have an entry spelled exactly like the request form.
    for (const std::string& alias : entryAliases(*account)) {
      if (!inValidationList(toValidate, alias)) continue;
      QLLog(kRegistrationLog, "Found matching alias, starting validation");
      // A missing center counts as a failure to start. The failure is only logged, and the loop
      // goes on with the next alias.
      if (!center || !center->validateEmailForRegistration(alias, record)) {
        QLLog(kRegistrationLog, "Failed to start email validation for aliases: %@  (Registration: %@)",
              QLLoggingStringForArray(toValidate), record ? record->description() : std::string("(null)"));
      }
    }
  }
  // One registration call serves the whole account; toRegister only decides whether it is made.
  if (!toRegister.empty()) parts_.requests->_registerAccount(account);
}

void AliasAndIdentityOperations::unvalidateAliases(const Account& account, const std::vector<std::string>& aliases) {
  platform::assertMainQueue();
  if (!passesRegistrationGuard(account, "-[HVXDAccount(Registration) unvalidateAliases:]")) return;
  QLLog(kRegistrationLog, "Client request to unvalidate: %@  account: %@", QLLoggingStringForArray(aliases),
        account->uniqueID());
  _unvalidateAliases(account, aliases);
}

// Unlinks the requested aliases at the authentication center, then removes them from the account
// and from the vetted list. The local part does not wait for the center's answer, which arrives
// later through the unlink callbacks.
void AliasAndIdentityOperations::_unvalidateAliases(const Account& account, const std::vector<std::string>& aliases) {
  platform::assertMainQueue();
  if (!passesRegistrationGuard(account, "-[HVXDAccount(Registration) _unvalidateAliases:]")) return;
  // Only an account of the Vexlo ID type with a login gets a value here. For other accounts it
  // stays empty and no alias is filtered out below.
  const std::optional<std::string> login = account->accountType() == kHVXAccountTypeVexloID && account->loginID()
                                               ? std::optional<std::string>(hvx::asciiLowercase(*account->loginID()))
                                               : std::nullopt;
  // The request form, phone numbers canonical: the vetted list holds them so, and a number
  // written otherwise would be removed here without being unlinked, for the server to add it
  // back with the next handles query.
  std::vector<std::string> requested;
  for (const std::string& alias : aliasRequestForms(aliases)) {
    // The login's own address is dropped from the request, so it can be neither unlinked nor
    // removed here. The comparison is logical rather than textual, so another spelling of the same
    // address is caught too.
    if (login && QLStringIsEmail(alias) && QLAreEmailsLogicallyTheSame(alias, *login)) continue;
    requested.push_back(alias);
  }
  QLLog(kRegistrationLog, "Request to unlink aliases: %@", QLLoggingStringForArray(requested));
  if (requested.empty()) {
    QLLog(kRegistrationLog, "Empty aliases, ignoring");
    return;
  }
  if (!parts_.record->isDeviceAuthenticated(account)) {
    QLLog(kRegistrationLog, "Request to unvalidate aliases: %@, but device is not authenticated",
          QLLoggingStringForArray(requested));
    return;
  }
  // This copy is taken before anything is removed. Both the unlink loop and the computation of the
  // remaining list work from it, so they agree on what was vetted at the start.
  const std::vector<std::string> vetted = account->vettedAliases();
  // The first lock skips only the unlink requests; the local removal below still takes place.
  if (deviceIsUnderFirstLock()) {
    QLLog(kRegistrationLog, "We're under first unlock, not unvalidating aliases: %@", QLLoggingStringForArray(requested));
  } else {
    auto center = ::HVXVexloIDRegistrationCenter::sharedInstance();
    const std::shared_ptr<HVXVexloRegistration> record = account->registration();
    for (const std::string& alias : vetted) {
      // Only aliases that are vetted are unlinked. A requested alias that is not in the vetted
      // list goes straight to the local removal.
      if (!inValidationList(requested, alias)) continue;
      QLLog(kRegistrationLog, "Found matching alias, removing it");
      if (!center || !center->unlinkHandleForRegistration(alias, record)) {
        QLLog(kRegistrationLog, "Failed to start handle unlinke for handles: %@  (Registration: %@)",
              QLLoggingStringForArray(requested), record ? record->description() : std::string("(null)"));
      }
    }
  }
  _removeAliases(account, requested);
  QLLog(kRegistrationLog, "Updating vetted handles to remove: %@", QLLoggingStringForArray(requested));
  // Builds the complete new list, not a difference: with vetted {A, B, C} and requested {B},
  // remaining is {A, C}.
  std::vector<std::string> remaining;
  for (const std::string& alias : vetted) {
    if (!inValidationList(requested, alias)) remaining.push_back(alias);
  }
  QLLog(kRegistrationLog, " => Final: %@", QLLoggingStringForArray(remaining));
  parts_.record->updateVettedAliasesEmailInfoAddToCurrentHandlesIfNeeded(account, remaining, std::nullopt, false);
}

}  // namespace hvx::lifecycle
