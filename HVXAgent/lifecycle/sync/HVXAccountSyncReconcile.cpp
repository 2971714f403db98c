// What the paired device sends: a service's accounts to reconcile with the local ones, and the
// preferred account whose display name the caller-ID services take.
#include <algorithm>

#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/lifecycle/sync/HVXAccountSync.h"
#include "HVXAgent/lifecycle/sync/RemoteAccountInfo.h"
#include "platform/foundation/HVXAccountSyncKeys.h"
#include "platform/foundation/HVXAccountType.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/AsciiCase.h"

namespace hvx::lifecycle {
namespace {

// Compared ignoring case in two places: with the service an accounts message names, and with each
// service's push topic in callerIDServices.
constexpr std::string_view kMessagingTopic = "com.vexlo.torvik";

// The command as an unsigned 32-bit number; none when it is not an integer in that range.
std::optional<uint32_t> commandOf(const Value& command) {
  const std::optional<uint64_t> number = command.uint64Value();
  // A plain cast would wrap: 4294967297 would become 1 and could pass for another command, so a
  // number above 4294967295 counts as no command.
  if (!number || *number > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*number);
}

std::optional<std::string> loginOf(const ValueDictionary& info) {
  return sync::stringIn(info, kHVXServiceDefaultsLoginAsKey);
}

// Two logins name the same account when both are missing (or empty) or they are equal
// ignoring case.
bool sameLogin(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  const bool aMissing = !a || a->empty();
  const bool bMissing = !b || b->empty();
  // Settles the cases where a login is absent, so the line below dereferences two held strings.
  // None against "" gives true, none against "user1" gives false.
  if (aMissing || bMissing) return aMissing && bMissing;
  return asciiEqualIgnoringCase(*a, *b);
}

bool isVexloIDAccountOnNimbroService(const HVXAccountSync::Account& account) {
  std::shared_ptr<HVXDService> service = account->service();
  return account->accountType() == kHVXAccountTypeVexloID && service && service->nimbroBasedService();
}

std::string truncatedLogin(const std::optional<std::string>& login) {
  return login ? QLTruncatedLoggingStringForString(*login) : std::string("(null)");
}

}  // namespace

// Picks the handler by command and passes on an info or service of the wrong kind as none. The
// handlers treat none differently: the accounts command takes a missing list as an empty one and
// disables accounts, while the preferred account command then changes nothing.
void HVXAccountSync::incomingSyncMessage(const ValueDictionary& message) {
  platform::assertMainQueue();
  const Value* commandValue = message.find(HVXAccountSyncKeyCommand);
  if (!commandValue) {
    QLLog("Received message is missing sync command %@, ignoring...", Value(message));
    return;
  }
  const std::optional<uint32_t> command = commandOf(*commandValue);
  const Value* info = message.find(HVXAccountSyncKeyAccountInfo);
  // An optional without a value equals neither constant, so a non-integer or out-of-range command
  // ends in the unknown branch, which logs the value as received.
  if (command == HVXAccountSyncCommandAccounts) {
    QLLog("Incoming synchronization message %@", Value(message));
    const Value* service = message.find(HVXAccountSyncKeyService);
    synchronizeAccountsWithRemoteInfoService(
        info && info->arrayValue() ? std::optional<Value::Array>(*info->arrayValue()) : std::nullopt,
        service && service->stringValue() ? std::optional<std::string>(*service->stringValue()) : std::nullopt);
  } else if (command == HVXAccountSyncCommandPreferredAccount) {
    QLLog("Incoming preferred account update message %@", Value(message));
    _updatePreferredAccountWithAccountInfo(
        info && info->dictionaryValue() ? std::optional<ValueDictionary>(*info->dictionaryValue()) : std::nullopt);
  } else {
    QLLog("Incoming sync message with unknown command %@ %@", *commandValue, Value(message));
  }
}

// Brings one service's local accounts into line with the received list: an empty list disables
// them, otherwise those without a matching login are removed and the infos go on to
// _registerAccountsWithRemoteInfo. Accounts picked out by isVexloIDAccountOnNimbroService are left
// alone in both loops.
void HVXAccountSync::synchronizeAccountsWithRemoteInfoService(const std::optional<Value::Array>& infos,
                                                              const std::optional<std::string>& serviceName) {
  platform::assertMainQueue();
  std::shared_ptr<HVXDServiceController> services = serviceController();
  std::shared_ptr<::HVXDAccountController> registry = accountController();
  if (!services || !registry) return;
  // The message names the service by push topic, whereas each info carries a service name of its
  // own. If no service has this topic, the local list is empty and nothing is disabled or removed,
  // yet the received infos are still registered.
  const Service service = services->serviceWithPushTopic(serviceName);
  const AccountList local = service ? registry->accountsOnService(service) : AccountList();

  if (!infos || infos->empty()) {
    QLLog("We have no accounts, disabling all of them");
    for (const Account& account : local) {
      if (isVexloIDAccountOnNimbroService(account)) {
        QLLog("This is an VexloID account on an Nimbro based service, not disabling account %@",
              account->smallDescription());
        continue;
      }
      QLLog("Disabling account %@", account->smallDescription());
      registry->disableAccountWithUniqueID(account->uniqueID());
    }
    return;
  }

  bool removed = false;
  for (const Account& account : local) {
    if (isVexloIDAccountOnNimbroService(account)) {
      QLLog("This is an VexloID account on an Nimbro based service, not removing account %@",
            account->smallDescription());
      continue;
    }
    // Logins alone are compared, not type or registration, so an info that
    // _registerAccountsWithRemoteInfo later ignores as unregistered still keeps its local account.
    // With one info for "user1" and one without a login, local accounts "USER1" and "" stay and
    // "user2" goes. An element that is not a dictionary matches nothing.
    const bool kept = std::any_of(infos->begin(), infos->end(), [&](const Value& info) {
      const ValueDictionary* fields = info.dictionaryValue();
      return fields && sameLogin(loginOf(*fields), account->loginID());
    });
    if (kept) continue;
    QLLog("Removing account %@", account->smallDescription());
    registry->removeAccount(account);
    removed = true;
  }

  _registerAccountsWithRemoteInfo(*infos);

  // After a removal on the messaging topic, clears the names that
  // _updatePreferredAccountWithAccountInfo sets. This follows registration, so an account just
  // created there can be cleared as well.
  if (removed && serviceName && asciiEqualIgnoringCase(*serviceName, kMessagingTopic)) {
    for (const Service& callerID : callerIDServices()) {
      if (Account account = registry->accountOnServiceWithType(callerID, kHVXAccountTypeVexloID)) {
        account->clearDisplayName();
      }
    }
  }
}

// Sorts the registered infos by type before applying either, because the VexloID account's aliases
// need the phone number and the two infos may arrive in any order.
void HVXAccountSync::_registerAccountsWithRemoteInfo(const Value::Array& infos) {
  platform::assertMainQueue();
  if (infos.empty()) {
    QLLog("No accounts in account info, ignoring...");
    return;
  }
  // applyAccountInfo, addAccountFromInfo and applyPhoneInfo dereference the controllers without
  // testing them and rely on this check.
  if (!serviceController() || !accountController()) return;
  // Each holds one info at most: a later registered info of the same type replaces the earlier, so
  // of two phone infos the second is applied.
  std::optional<ValueDictionary> phoneInfo;
  std::optional<ValueDictionary> accountInfo;
  for (const Value& value : infos) {
    const ValueDictionary* info = value.dictionaryValue();
    if (!info || !_isAccountInfoRegistered(*info)) {
      QLLog("Account info for %@ is not registered, ignoring...", truncatedLogin(info ? loginOf(*info) : std::nullopt));
      continue;
    }
    const std::optional<int64_t> type = Value(*info).get<int64_t>(kHVXServiceDefaultsAccountTypeKey);
    if (type == kHVXAccountTypePhoneNumber) {
      phoneInfo = _strippedAccountInfo(*info);
    } else if (type == kHVXAccountTypeVexloID) {
      accountInfo = _strippedAccountInfo(*info);
    }
  }
  const std::optional<std::string> phoneNumber = phoneInfo ? sync::phoneNumberFromInfo(*phoneInfo) : std::nullopt;
  // A false result also leaves the phone info unapplied. An ignored Nimbro service returns true,
  // so the phone info still goes ahead.
  if (accountInfo && !applyAccountInfo(*accountInfo, phoneNumber)) return;
  if (phoneInfo) applyPhoneInfo(*phoneInfo);
}

// Finds or creates the VexloID account for the info's service, enables it with its linked
// accounts, and registers them if needed. Returns false when the service is unknown or the account
// could not be made.
bool HVXAccountSync::applyAccountInfo(const ValueDictionary& received, const std::optional<std::string>& phoneNumber) {
  std::shared_ptr<HVXDServiceController> services = serviceController();
  std::shared_ptr<::HVXDAccountController> registry = accountController();
  const std::optional<std::string> serviceName = sync::stringIn(received, kHVXServiceDefaultsServiceNameKey);
  const Service named = services->serviceWithName(serviceName);
  if (named && named->nimbroBasedService()) {
    QLLog("This is an Nimbro based service, ignoring Vexlo ID account");
    return true;
  }

  QLLog("Found valid vexlo ID account, cleaning up sentinel alias");
  ValueDictionary info = received;
  // Both lists are rewritten even without a phone number, since the sentinel must then be dropped
  // rather than reach the account.
  info.set(std::string(kHVXServiceDefaultsAliasesKey), Value(sync::aliasEntriesWithPhoneNumber(received, phoneNumber)));
  info.set(std::string(kHVXServiceDefaultsVettedAliasesKey),
           Value(sync::vettedAliasesWithPhoneNumber(received, phoneNumber)));

  QLLog("Found valid Vexlo ID account, creating real account with remote info %@", Value(info));
  const std::optional<std::string> loginID = loginOf(info);
  const Service service = services->serviceWithIdentifier(serviceName);
  if (!service) {
    QLLog("Couldn't find service that matched %@, bailing", serviceName.value_or("(null)"));
    return false;
  }

  // Looked up by service identifier and login, so an info for an account already held updates it
  // instead of adding a second one.
  Account account = registry->accountWithServiceNameLoginID(service->identifier(), loginID);
  if (account) {
    QLLog("Found existing account for service %@ and loginID %@", service->identifier(), truncatedLogin(loginID));
    account->_updateAccountWithAccountInfo(info);
  } else {
    account = addAccountFromInfo(loginID, service, info);
    if (!account) return false;
    // Linked accounts are made here just for a new account that reports none. One that cannot be
    // made is skipped and does not undo the main account.
    if (account->linkedAccounts().empty()) {
      for (const Service& linkedService : service->linkedServices().value_or(std::vector<Service>())) {
        if (!linkedService) continue;
        if (Account linked = addAccountFromInfo(loginID, linkedService, info)) {
          QLLog("  Creating a linked account: %@", linked->smallDescription());
        }
      }
    }
  }

  const AccountList linkedAccounts = account->linkedAccounts();
  // Matters for an existing account, which an earlier empty list may have disabled; a new one was
  // already enabled in addAccountFromInfo.
  registry->_enablePrimaryAccountWithUniqueID(account->uniqueID());
  for (const Account& linked : linkedAccounts) registry->_enablePrimaryAccountWithUniqueID(linked->uniqueID());
  // The main account's state decides for the group: when it is already registered, its linked
  // accounts are not registered here either.
  if (!account->isRegistered()) {
    account->registerAccount();
    for (const Account& linked : linkedAccounts) linked->registerAccount();
  }
  return true;
}

// Returns null when no account maker is set or it makes nothing; otherwise the account has been
// added to the registry and enabled. `service` must not be null, as the warning reads its
// identifier.
HVXAccountSync::Account HVXAccountSync::addAccountFromInfo(const std::optional<std::string>& loginID,
                                                           const Service& service, const ValueDictionary& info) {
  Account account = newAccount_ ? newAccount_(loginID, service, kHVXAccountTypeVexloID, info) : nullptr;
  if (!account) {
    QLWarn("Could not create an account for service %@, bailing", service->identifier());
    return nullptr;
  }
  std::shared_ptr<::HVXDAccountController> registry = accountController();
  registry->_addPrimaryAccount(account);
  registry->_enablePrimaryAccountWithUniqueID(account->uniqueID());
  return account;
}

// Puts the phone info onto the service's local account, so no account of the phone number type is
// made here. An unknown service ends it with nothing changed.
void HVXAccountSync::applyPhoneInfo(const ValueDictionary& info) {
  std::shared_ptr<HVXDServiceController> services = serviceController();
  std::shared_ptr<::HVXDAccountController> registry = accountController();
  QLLog("Found valid phone number account %@", Value(info));
  const std::optional<std::string> serviceName = sync::stringIn(info, kHVXServiceDefaultsServiceNameKey);
  const Service service = services->serviceWithIdentifier(serviceName);
  if (!service) {
    QLLog("Couldn't find service that matched %@, bailing", serviceName.value_or("(null)"));
    return;
  }
  Account local = registry->existingAccountOnServiceWithTypeLoginID(service, kHVXAccountTypeLocal, std::nullopt);
  if (!local) {
    QLLog("Didn't find a local account, setting one up");
    registry->setupLocalAccountForService(service);
    // Whether the setup worked is judged by looking the account up again; if there is still none,
    // the info is dropped.
    local = registry->accountOnServiceWithType(service, kHVXAccountTypeLocal);
  }
  if (!local) {
    QLLog("Still don't have a local account to update");
    return;
  }
  registry->_enablePrimaryAccountWithUniqueID(local->uniqueID());
  QLLog("Updating local account");
  local->_updateAccountWithAccountInfo(info);
}

// Null services are filtered out, so callers dereference the results without a check. A service
// that meets both conditions is listed once, and without a service controller the list is empty.
std::vector<HVXAccountSync::Service> HVXAccountSync::callerIDServices() const {
  std::vector<Service> found;
  std::shared_ptr<HVXDServiceController> services = serviceController();
  if (!services) return found;
  for (const Service& service : services->allServices()) {
    if (service && (service->useQalmoCallerID() || asciiEqualIgnoringCase(service->pushTopic(), kMessagingTopic))) {
      found.push_back(service);
    }
  }
  return found;
}

void HVXAccountSync::_updatePreferredAccountWithAccountInfo(const std::optional<ValueDictionary>& info) {
  platform::assertMainQueue();
  const std::optional<std::string> displayName =
      info ? sync::stringIn(*info, kHVXServiceDefaultsDisplayNameKey) : std::nullopt;
  // An empty name is ignored rather than applied, so this command cannot blank a name; clearing
  // happens in synchronizeAccountsWithRemoteInfoService after a removal.
  if (!displayName || displayName->empty()) return;
  std::shared_ptr<::HVXDAccountController> registry = accountController();
  if (!registry) return;
  QLLog("Checking if any additional services require their display name updated");
  for (const Service& service : callerIDServices()) {
    QLLog("Service: %@ also wants to use the Qalmo CallerID, attempting to update it",
          service->serviceName().value_or(service->identifier()));
    if (Account account = registry->accountOnServiceWithType(service, kHVXAccountTypeVexloID)) {
      account->setDisplayName(displayName);
    }
  }
}

}  // namespace hvx::lifecycle
