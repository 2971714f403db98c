// The registry's lookups by service, login, alias, sender ID and type, the search that keeps one
// account per service, type and login, and the default-paired-device test.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/AccountControllerLog.h"
#include "HVXAgent/accounts/HVXDAccountController.h"
#include "HVXAgent/accounts/RegistryAccountFacts.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "platform/foundation/HVXAccountType.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/log/DGXSessionLog.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/EmailAddresses.h"
#include "platform/strings/TokenURIs.h"
#include "platform/strings/VZIDs.h"

namespace hvx::accounts {
namespace {


bool isEmpty(const std::optional<std::string>& text) { return !text || text->empty(); }

// An empty or absent wanted login matches only an account without one; otherwise the logins are
// compared ignoring case.
bool loginMatches(const std::optional<std::string>& accountLogin, const std::optional<std::string>& wanted) {
  if (isEmpty(wanted)) return isEmpty(accountLogin);
  // An account without a login cannot match a wanted one. Example: wanted "Ann" matches the stored
  // login "ann", but neither "ann2" nor an account with no login.
  return accountLogin && hvx::asciiEqualIgnoringCase(*accountLogin, *wanted);
}

}  // namespace

// ---- service-scoped walks ----

std::shared_ptr<HVXDAccount> HVXDAccountController::accountOnServiceWithAliasURI(
    const std::shared_ptr<HVXDService>& service, const std::optional<std::string>& uri) const {
  platform::assertMainQueue();
  if (!service) return nullptr;
  for (const std::shared_ptr<HVXDAccount>& account : accountsOnService(service)) {
    hvx::logDebug(kAccountControllerLog, "Checking %@", account->smallDescription());
    // The enabled test comes before the alias test, so a disabled account that owns the alias is
    // passed over and a later enabled one can still be found.
    if (!isEnabledAccount(account->uniqueID())) {
      hvx::logDebug(kAccountControllerLog, " => Account disabled");
      continue;
    }
    if (account->hasAliasURI(uri)) {
      hvx::logDebug(kAccountControllerLog, "Account matches: %@", account->smallDescription());
      return account;
    }
  }
  return nullptr;
}

std::shared_ptr<HVXDAccount> HVXDAccountController::accountOnServiceWithLoginID(
    const std::shared_ptr<HVXDService>& service, const std::optional<std::string>& loginID) const {
  platform::assertMainQueue();
  if (!service) return nullptr;
  for (const std::shared_ptr<HVXDAccount>& account : accountsOnService(service)) {
    hvx::logDebug(kAccountControllerLog, "Checking %@", account->smallDescription());
    if (!isEnabledAccount(account->uniqueID())) {
      hvx::logDebug(kAccountControllerLog, " => Account disabled");
      continue;
    }
    // With an empty or absent loginID this finds the first enabled account that has no login. The
    // comparison is a plain one ignoring case, unlike the mail-address comparison in
    // accountWithServiceNameLoginID, so the two lookups can disagree on the same login.
    if (loginMatches(account->loginID(), loginID)) {
      hvx::logDebug(kAccountControllerLog, "Account matches: %@", account->smallDescription());
      return account;
    }
  }
  return nullptr;
}

::HVXDAccountController::AccountList HVXDAccountController::_accountsOnServiceWithType(
    const std::shared_ptr<HVXDService>& service, int64_t accountType) const {
  // Includes disabled accounts, unlike the two lookups above.
  // existingAccountOnServiceWithTypeLoginID depends on that: if they were filtered out, a disabled
  // duplicate would go unnoticed and a second account could be created beside it.
  platform::assertMainQueue();
  AccountList found;
  if (!service) return found;
  for (const std::shared_ptr<HVXDAccount>& account : accountsOnService(service)) {
    if (account->accountType() == accountType) found.push_back(account);
  }
  return found;
}

// ---- name-scoped walks ----

std::shared_ptr<HVXDAccount> HVXDAccountController::accountWithServiceNameAliasURI(const std::string& serviceName,
                                                                                  const std::string& aliasURI) const {
  platform::assertMainQueue();
  if (serviceName.empty()) return nullptr;
  hvx::logDebug(kAccountControllerLog, "Finding account with service name %@ aliasURI %@", serviceName,
                QLTruncatedLoggingStringForString(aliasURI));
  // Walks the whole registry through accounts(), which also loads the stored accounts on first
  // use. The name is compared with the service identifier, not with the push topic.
  for (const std::shared_ptr<HVXDAccount>& account : accounts()) {
    hvx::logDebug(kAccountControllerLog, "Checking %@", account->smallDescription());
    if (!isEnabledAccount(account->uniqueID())) {
      hvx::logDebug(kAccountControllerLog, " => Account disabled");
      continue;
    }
    if (hvx::asciiEqualIgnoringCase(serviceIdentifierOf(account), serviceName) && account->hasAliasURI(aliasURI)) {
      hvx::logDebug(kAccountControllerLog, "Account matches !");
      return account;
    }
  }
  hvx::logDebug(kAccountControllerLog, "Found no match");
  return nullptr;
}

std::shared_ptr<HVXDAccount> HVXDAccountController::accountWithServiceNameLoginID(
    const std::string& serviceName, const std::optional<std::string>& loginID) const {
  platform::assertMainQueue();
  if (serviceName.empty()) return nullptr;
  hvx::logDebug(kAccountControllerLog, "Finding account with service name %@ loginID %@", serviceName,
                QLTruncatedLoggingStringForString(loginID.value_or("")));
  for (const std::shared_ptr<HVXDAccount>& account : accounts()) {
    hvx::logDebug(kAccountControllerLog, "Checking %@", account->smallDescription());
    if (!isEnabledAccount(account->uniqueID())) {
      hvx::logDebug(kAccountControllerLog, " => Account disabled");
      continue;
    }
    if (hvx::asciiEqualIgnoringCase(serviceIdentifierOf(account), serviceName) &&
        QLAreEmailsLogicallyTheSame(account->loginID().value_or(""), loginID.value_or(""))) {
      hvx::logDebug(kAccountControllerLog, "Account matches !");
      return account;
    }
  }
  hvx::logDebug(kAccountControllerLog, "Found no match");
  return nullptr;
}

std::shared_ptr<HVXDAccount> HVXDAccountController::accountWithServiceNameMyID(const std::string& serviceName,
                                                                              const std::string& myID) const {
  platform::assertMainQueue();
  if (serviceName.empty()) return nullptr;
  hvx::logDebug(kAccountControllerLog, "Finding account with service name %@ myID %@", serviceName,
                QLTruncatedLoggingStringForString(myID));
  // The first two characters choose what is compared: "P:" the login, "D:" the authorization ID.
  // They are case-sensitive, so "p:" is an unknown type and ends the search with a warning before
  // an account is looked at.
  const bool byLogin = myID.starts_with("P:");
  const bool byAuthorizationID = !byLogin && myID.starts_with("D:");
  if (!byLogin && !byAuthorizationID) {
    QLWarn("Unknown myID type, has to be phoneNumber or VexloID");
    return nullptr;
  }
  for (const std::shared_ptr<HVXDAccount>& account : accounts()) {
    hvx::logDebug(kAccountControllerLog, "Checking %@", account->smallDescription());
    if (!isEnabledAccount(account->uniqueID())) {
      hvx::logDebug(kAccountControllerLog, " => Account disabled");
      continue;
    }
    if (!hvx::asciiEqualIgnoringCase(serviceIdentifierOf(account), serviceName)) continue;
    bool matches = false;
    if (byLogin) {
      // The prefix is added to the login and the whole string compared exactly, case included.
      // Login "ann" matches "P:ann" but not "P:Ann"; an account without a login yields a bare
      // "P:".
      matches = "P:" + account->loginID().value_or("") == myID;
    } else {
      const ValueDictionary info = account->accountInfo();  // a copy: keep it while reading from it
      const Value* authorizationID = info.find(kHVXServiceDefaultsAuthorizationIDKey);
      // Compared with the whole of myID, prefix included, so the stored authorization ID must
      // itself begin with "D:" to match. A missing or non-string value is no match.
      matches = authorizationID && authorizationID->stringValue() && *authorizationID->stringValue() == myID;
    }
    if (matches) {
      hvx::logDebug(kAccountControllerLog, "Account matches!");
      return account;
    }
  }
  return nullptr;
}

// ---- type lookups ----

::HVXDAccountController::AccountList HVXDAccountController::accountsWithType(int64_t accountType) const {
  platform::assertMainQueue();
  AccountList found;
  for (const std::shared_ptr<HVXDAccount>& account : accounts()) {
    // Disabled accounts are included; a caller that needs enabled ones has to filter with
    // isEnabledAccount.
    if (account->accountType() == accountType) found.push_back(account);
  }
  return found;
}

std::vector<std::string> HVXDAccountController::accountUniqueIDsWithType(int64_t accountType) const {
  platform::assertMainQueue();
  std::vector<std::string> ids;
  for (const std::shared_ptr<HVXDAccount>& account : accountsWithType(accountType)) ids.push_back(account->uniqueID());
  return ids;
}

std::shared_ptr<HVXDAccount> HVXDAccountController::primaryAccountForAdHocAccount(
    const std::shared_ptr<HVXDAccount>& account) const {
  platform::assertMainQueue();
  // A null or primary account comes back as it is, so callers can pass an account in without
  // checking its kind first. For an ad hoc account nullptr means that no listed account claims it.
  if (!account || !account->isAdHocAccount()) return account;
  for (const std::shared_ptr<HVXDAccount>& candidate : accounts()) {
    const AccountList adHoc = candidate->adHocAccounts();
    // Compares pointers, so the primary must hold this very object; another object with the same
    // unique ID is not recognised.
    if (std::find(adHoc.begin(), adHoc.end(), account) != adHoc.end()) return candidate;
  }
  return nullptr;
}

// ---- the deleting search ----

std::shared_ptr<HVXDAccount> HVXDAccountController::existingAccountOnServiceWithTypeLoginID(
    const std::shared_ptr<HVXDService>& service, int64_t accountType, const std::optional<std::string>& loginID) {
  // Looks up and prunes in one go, so calling it can remove accounts. The first account that fits
  // is kept and the rest of that type on the service are deleted. Example: for login "b" and
  // accounts "a", "b", "B" in that order, "a" goes as a mismatch, "b" is kept, "B" goes as an
  // extra, and "b" is returned. If none fits, all of them are deleted and the result is nullptr.
  platform::assertMainQueue();
  if (!service) return nullptr;
  std::shared_ptr<HVXDAccount> existing;
  AccountList toDelete;
  // A copy: the removals below must not disturb the walk.
  const AccountList candidates = _accountsOnServiceWithType(service, accountType);
  for (const std::shared_ptr<HVXDAccount>& account : candidates) {
    bool remove = false;
    if (existing) {
      QLLog("  => Found **extra** account %@, deleting...", account->smallDescription());
      remove = true;
    }
    // Logins are not compared for Local accounts, so there the first one found is kept whatever
    // its login.
    if (accountType != kHVXAccountTypeLocal && !loginMatches(account->loginID(), loginID)) {
      QLLog("  => Found **mismatched** account %@ ID %@, deleting...", account->smallDescription(),
            QLTruncatedLoggingStringForString(loginID.value_or("")));
      remove = true;
    }
    // One flag serves both tests, so an account that is both extra and mismatched is queued for
    // deletion once.
    if (remove) {
      toDelete.push_back(account);
    } else {
      QLLog("  => Found existing account %@", account->smallDescription());
      existing = account;
    }
  }
  // Each superfluous account goes with its ad hoc accounts, so none is left without a primary.
  for (const std::shared_ptr<HVXDAccount>& account : toDelete) removeAccountWithItsAdHocAccounts(account);
  return existing;
}

// ---- the default paired device ----

bool HVXDAccountController::_isDefaultPairedDeviceFromIDAccountUniqueIDServiceName(
    const std::string& fromID, const std::string& accountUniqueID, const std::string& sessionKey) {
  // Sends each outcome to the general log and to the log of the session named by sessionKey, so a
  // session's own log shows why the answer was yes or no.
  auto note = [&sessionKey](const std::string& line) {
    hvx::logDefault(kAccountControllerLog, "%@", line);
    DGXSessionLogWithLevel(sessionKey, "HVXDAccountController", 0, "%@", line);
  };
  // The fixed ID that stands for the default paired device is accepted at once, without looking at
  // accountUniqueID; a true result from here does not prove that the account exists.
  if (hvx::asciiEqualIgnoringCase(fromID, HVXDefaultPairedDevice)) {
    note("Found default paired ID");
    return true;
  }
  std::optional<std::vector<uint8_t>> token;
  hvx::_stripPotentialTokenURIWithToken(fromID, &token);
  std::string deviceUniqueID;
  if (hvx::asciiHasPrefixIgnoringCase(fromID, "device:")) deviceUniqueID = hvx::_stripVZIDPrefix(fromID);
  // The sender can be identified by a push token or by a device ID, and one of them is enough to
  // continue. A plain address that carries neither ends here with false.
  if ((!token || token->empty()) && deviceUniqueID.empty()) {
    note(hvx::formatLog("Did not find fromToken or FromDeviceUniqueID in %@", QLTruncatedLoggingStringForString(fromID)));
    return false;
  }
  std::shared_ptr<::HVXDAccountController> registry = ::HVXDAccountController::sharedInstance();
  // This lookup asserts the main queue, so the method has to be called there even though it makes
  // no assertion of its own.
  std::shared_ptr<HVXDAccount> account = registry ? registry->accountWithUniqueID(accountUniqueID) : nullptr;
  if (!account) {
    note("Did not find an account with that ID");
    return false;
  }
  std::optional<ValueDictionary> paired = account->defaultPairedDependentRegistration();
  if (!paired) {
    note(hvx::formatLog("Did not find a default paired device on this account %@", account->smallDescription()));
    return false;
  }
  const Value* pushToken = paired->find(HVXDevicePropertyPushToken);
  // Tokens are compared byte for byte. A registration without a token, or with one that is not
  // data, falls through to the device ID test and is not refused here.
  if (token && pushToken && pushToken->dataValue() && *pushToken->dataValue() == *token) {
    note("This is the default paired device");
    return true;
  }
  const Value* identifierOverride = paired->find(HVXDevicePropertyIdentifierOverride);
  // The second way to match: the device ID from fromID against the registration's identifier
  // override, ignoring case. An empty device ID is ruled out first, so a sender known by token
  // alone cannot match an empty override.
  if (!deviceUniqueID.empty() && identifierOverride && identifierOverride->stringValue() &&
      hvx::asciiEqualIgnoringCase(*identifierOverride->stringValue(), deviceUniqueID)) {
    note("This is the default paired device");
    return true;
  }
  note("This is not the default paired device");
  return false;
}

}  // namespace hvx::accounts
