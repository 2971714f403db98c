// The per-account requests: log, pass the account guard with the registration entitlement,
// call one operation on the account (or the registry), then the same on each linked account,
// read after the account's own operation.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/DaemonRequestFrame.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/requests/AccountCredentialStore.h"
#include "HVXAgent/requests/AccountRequestsLog.h"
#include "HVXAgent/requests/HVXDaemonAccountRequests.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"
#include "platform/runtime/Queue.h"

namespace hvx::requests {

namespace {

using OptionalString = std::optional<std::string>;
using AccountPointer = std::shared_ptr<HVXDAccount>;

// The account the caller names and may act on under the registration entitlement; null otherwise
// (the guard logged why).
AccountPointer perAccountGuard(const OptionalString& uniqueID, const QLMessageContext& context) {
  // With no frame there is nothing to check the caller against, so the result is null, which the
  // handlers treat as a refusal.
  std::shared_ptr<hvx::core::DaemonRequestFrame> frame = hvx::core::DaemonRequestFrame::sharedInstance();
  if (!frame) return nullptr;
  return frame->accountWithIdentifierLocalObjectRequiredEntitlement(uniqueID, context.localObject(),
                                                                    kHVXRegistrationEntitlement);
}

// The removal requests refuse a missing unique ID before the guard.
bool perAccountHasUniqueID(const OptionalString& uniqueID) {
  // A missing and an empty identifier are refused alike. The handlers that do not remove accounts
  // leave that case to the guard.
  if (uniqueID && !uniqueID->empty()) return true;
  hvx::logWarning(kAccountRequestsWarningLog, "No uniqueID provided, bailing");
  return false;
}

// Runs `operation` on the account and then on each of its linked accounts (read afterwards),
// logging `linkedLine` with each linked account's unique ID first.
template <typename Operation>
void perAccountFanOut(const AccountPointer& account, std::string_view linkedLine, Operation&& operation) {
  // The account's own operation runs first and its list of linked accounts is read after it, so
  // changes the operation makes to that list count. The shared pointer held by the handler keeps
  // the account alive for that read even when the operation removed it from the registry.
  operation(account);
  // One level deep: accounts linked to a linked account are not visited. With two linked accounts
  // the operation runs three times, the first without a linked line in the log.
  for (const AccountPointer& linked : account->linkedAccounts()) {
    if (!linked) continue;
    // Logged before the operation, so the ID appears even if the operation goes on to remove the
    // account.
    QLLog(kAccountRequestsLog, linkedLine, linked->uniqueID());
    operation(linked);
  }
}

// Its single placeholder takes the linked account's unique ID; another line passed to the fan-out
// needs just that one as well.
constexpr std::string_view kPerAccountCallingOut = "Calling out to linked account: %@";

// No list and an empty list both give an empty vector, and entries that are not strings are left
// out. The alias handlers still call the operation then, with an empty list.
std::vector<std::string> perAccountAliases(const std::optional<hvx::Value::Array>& aliases) {
  std::vector<std::string> strings;
  if (!aliases) return strings;
  for (const hvx::Value& alias : *aliases) {
    if (const std::string* text = alias.stringValue()) strings.push_back(*text);
  }
  return strings;
}

// Log text only. Two aliases "a" and "b" give "(a, b)", as the separator is added from index 1 on,
// and no aliases give "()".
std::string perAccountAliasesDescription(const std::vector<std::string>& aliases) {
  std::string text = "(";
  for (size_t index = 0; index < aliases.size(); ++index) text += (index ? ", " : "") + aliases[index];
  return text + ")";
}

std::string perAccountCaller(const QLMessageContext& context) {
  return accountRequestsCallerDescription(context.localObject());
}

// Names the service for the credential store: the service name where there is one, else its
// identifier, and an empty string when the account has no service. The token and password handlers
// both use it, so they name a given account's service in the same way.
std::string perAccountServiceName(const AccountPointer& account) {
  std::shared_ptr<HVXDService> service = account->service();
  return service ? service->serviceName().value_or(service->identifier()) : std::string();
}

void perAccountRefreshTopics() {
  if (std::shared_ptr<hvx::core::DaemonRequestFrame> frame = hvx::core::DaemonRequestFrame::sharedInstance()) {
    frame->updateTopics();
  }
}

}  // namespace

void HVXDaemonAccountRequests::_removeAccountMessageContext(const OptionalString& uniqueID,
                                                            const QLMessageContext& context) {
  platform::assertMainQueue();
  QLLog(kAccountRequestsLog, "HVXDaemon _removeAccount %@ localObject %@", uniqueID.value_or("(null)"),
        perAccountCaller(context));
  if (!perAccountHasUniqueID(uniqueID)) return;
  AccountPointer account = perAccountGuard(uniqueID, context);
  std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
  if (!account || !accounts) return;
  perAccountFanOut(account, "Removing linked account: %@", [&](const AccountPointer& each) {
    accounts->removeAccount(each);
  });
}

void HVXDaemonAccountRequests::_removeAndDeregisterAccountMessageContext(const OptionalString& uniqueID,
                                                                         const QLMessageContext& context) {
  platform::assertMainQueue();
  QLLog(kAccountRequestsLog, "_removeAndDeregisterAccount %@ localObject %@", uniqueID.value_or("(null)"),
        perAccountCaller(context));
  if (!perAccountHasUniqueID(uniqueID)) return;
  AccountPointer account = perAccountGuard(uniqueID, context);
  std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
  if (!account || !accounts) return;
  perAccountFanOut(account, "Disabling and removing linked account: %@", [&](const AccountPointer& each) {
    each->unregisterAccount();
    accounts->disableAccountWithUniqueID(each->uniqueID());
    accounts->removeAccount(each);
  });
}

void HVXDaemonAccountRequests::updateAccountWithAccountInfoMessageContext(const OptionalString& uniqueID,
                                                                          const OptionalDictionary& accountInfo,
                                                                          const QLMessageContext& context) {
  platform::assertMainQueue();
  QLLog(kAccountRequestsLog, "updateAccount %@ localObject %@", uniqueID.value_or("(null)"),
        perAccountCaller(context));
  AccountPointer account = perAccountGuard(uniqueID, context);
  if (!account) return;
  // The account passes the update on to its linked accounts itself.
  account->_updateAccountWithAccountInfo(accountInfo.value_or(hvx::ValueDictionary()));
}

void HVXDaemonAccountRequests::enableAccountMessageContext(const OptionalString& uniqueID,
                                                           const QLMessageContext& context) {
  platform::assertMainQueue();
  QLLog(kAccountRequestsLog, "enableAccount %@ localObject %@", uniqueID.value_or("(null)"),
        perAccountCaller(context));
  AccountPointer account = perAccountGuard(uniqueID, context);
  std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
  if (!account || !accounts) return;
  perAccountFanOut(account, "Enabling linked account: %@", [&](const AccountPointer& each) {
    accounts->enableAccountWithUniqueID(each->uniqueID());
    each->registerAccount();
  });
  perAccountRefreshTopics();
}

void HVXDaemonAccountRequests::disableAccountMessageContext(const OptionalString& uniqueID,
                                                            const QLMessageContext& context) {
  platform::assertMainQueue();
  QLLog(kAccountRequestsLog, "disableAccount %@ localObject %@", uniqueID.value_or("(null)"),
        perAccountCaller(context));
  AccountPointer account = perAccountGuard(uniqueID, context);
  std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
  if (!account || !accounts) return;
  perAccountFanOut(account, "Disabling linked account: %@", [&](const AccountPointer& each) {
    accounts->disableAccountWithUniqueID(each->uniqueID());
  });
  perAccountRefreshTopics();
}

void HVXDaemonAccountRequests::setLoginIDForAccountMessageContext(const OptionalString& loginID,
                                                                  const OptionalString& uniqueID,
                                                                  const QLMessageContext& context) {
  platform::assertMainQueue();
  QLLog(kAccountRequestsLog, "ISDaemon setLoginID %@ uniqueID %@ localObject %@", loginID.value_or("(null)"),
        uniqueID.value_or("(null)"), perAccountCaller(context));
  AccountPointer account = perAccountGuard(uniqueID, context);
  if (!account) return;
  perAccountFanOut(account, kPerAccountCallingOut, [&](const AccountPointer& each) { each->setLoginID(loginID); });
}

void HVXDaemonAccountRequests::authTokenChangedForAccountMessageContext(const OptionalString& authToken,
                                                                        const OptionalString& uniqueID,
                                                                        const QLMessageContext& context) {
  platform::assertMainQueue();
  hvx::logDebug(kAccountRequestsDaemonLog, "auth token changed for account uniqueID %@ localObject %@",
                uniqueID.value_or("(null)"), perAccountCaller(context));
  AccountPointer account = perAccountGuard(uniqueID, context);
  if (!account) return;
  HVXStoreAccountAuthToken(authToken, account->loginID(), std::nullopt, std::nullopt, perAccountServiceName(account));
  perAccountFanOut(account, kPerAccountCallingOut, [](const AccountPointer& each) { each->authenticationChanged(); });
}

void HVXDaemonAccountRequests::passwordChangedForAccountMessageContext(const OptionalString& password,
                                                                       const OptionalString& uniqueID,
                                                                       const QLMessageContext& context) {
  platform::assertMainQueue();
  hvx::logDebug(kAccountRequestsDaemonLog, "password changed for account uniqueID %@ localObject %@",
                uniqueID.value_or("(null)"), perAccountCaller(context));
  AccountPointer account = perAccountGuard(uniqueID, context);
  if (!account) return;
  HVXStoreAccountPassword(password, account->loginID(), account->ksID(), perAccountServiceName(account));
  perAccountFanOut(account, kPerAccountCallingOut, [](const AccountPointer& each) { each->authenticationChanged(); });
}

#define HVX_PER_ACCOUNT_SIMPLE(handler, operation, line)                                                        \
  void HVXDaemonAccountRequests::handler(const OptionalString& uniqueID, const QLMessageContext& context) {    \
    QLLog(kAccountRequestsLog, line, uniqueID.value_or("(null)"), perAccountCaller(context));                  \
    AccountPointer account = perAccountGuard(uniqueID, context);                                                \
    if (!account) return;                                                                                       \
    perAccountFanOut(account, kPerAccountCallingOut, [](const AccountPointer& each) { each->operation(); });    \
  }
HVX_PER_ACCOUNT_SIMPLE(authenticateAccountMessageContext, authenticateAccount,
                       "authenticateAccount uniqueID %@ localObject %@")
HVX_PER_ACCOUNT_SIMPLE(passwordUpdatedForAccountMessageContext, passwordUpdated,
                       "passwordUpdatedForAccount %@ localObject %@")
HVX_PER_ACCOUNT_SIMPLE(validateProfileForAccountMessageContext, validateProfile,
                       "validateProfileForAccount %@ localObject %@")
HVX_PER_ACCOUNT_SIMPLE(registerAccountMessageContext, registerAccount, "registerAccount %@ localObject %@")
HVX_PER_ACCOUNT_SIMPLE(unregisterAccountMessageContext, unregisterAccount, "unregisterAccount %@ localObject %@")
HVX_PER_ACCOUNT_SIMPLE(deactivateAndPurgeIdentifyForAccountMessageContext, deactivateAndPurgeIdentify,
                       "deactivateAndPurgeIdentifyForAccount %@ localObject %@")
#undef HVX_PER_ACCOUNT_SIMPLE

#define HVX_PER_ACCOUNT_ALIASES(handler, operation, line)                                                       \
  void HVXDaemonAccountRequests::handler(const OptionalArray& aliases, const OptionalString& uniqueID,          \
                                         const QLMessageContext& context) {                                    \
    const std::vector<std::string> strings = perAccountAliases(aliases);                                       \
    QLLog(kAccountRequestsLog, line, perAccountAliasesDescription(strings), uniqueID.value_or("(null)"),       \
          perAccountCaller(context));                                                                           \
    AccountPointer account = perAccountGuard(uniqueID, context);                                                \
    if (!account) return;                                                                                       \
    perAccountFanOut(account, kPerAccountCallingOut,                                                            \
                     [&strings](const AccountPointer& each) { each->operation(strings); });                    \
  }
HVX_PER_ACCOUNT_ALIASES(addAliasesToAccountMessageContext, addAliases, "addAliases %@ toAccount %@ localObject %@")
HVX_PER_ACCOUNT_ALIASES(removeAliasesFromAccountMessageContext, removeAliases,
                        "removeAliases %@ toAccount %@ localObject %@")
HVX_PER_ACCOUNT_ALIASES(validateAliasesForAccountMessageContext, validateAliases,
                        "validateAliases %@ forAccount %@ localObject %@")
HVX_PER_ACCOUNT_ALIASES(unvalidateAliasesForAccountMessageContext, unvalidateAliases,
                        "unvalidateAliases %@ forAccount %@ localObject %@")
#undef HVX_PER_ACCOUNT_ALIASES

void HVXDaemonAccountRequests::updateAuthorizationCredentialsTokenForAccountMessageContext(
    const OptionalString& authorizationID, const OptionalString& token, const OptionalString& uniqueID,
    const QLMessageContext& context) {
  platform::assertMainQueue();
  // Never the token.
  QLLog(kAccountRequestsLog, "updateAuthorizationCredentials %@ forAccount %@ localObject %@",
        authorizationID.value_or("(null)"), uniqueID.value_or("(null)"), perAccountCaller(context));
  AccountPointer account = perAccountGuard(uniqueID, context);
  if (!account) return;
  perAccountFanOut(account, kPerAccountCallingOut, [&](const AccountPointer& each) {
    each->updateAuthorizationCredentialsToken(authorizationID, token);
  });
}

void HVXDaemonAccountRequests::_reregisterAndReidentifyAccountMessageContext(const std::optional<hvx::Value>& reidentify,
                                                                             const OptionalString& uniqueID,
                                                                             const QLMessageContext& context) {
  platform::assertMainQueue();
  // A number object read as a boolean: any non-zero value is true.
  bool flag = false;
  if (reidentify) {
    if (std::optional<bool> boolean = reidentify->boolValue()) {
      flag = *boolean;
    } else if (std::optional<int64_t> integer = reidentify->int64Value()) {
      flag = *integer != 0;
    } else if (std::optional<double> number = reidentify->doubleValue()) {
      flag = *number != 0;
    }
  }
  QLLog(kAccountRequestsLog, "_reregisterAndReidentify %@ account %@ localObject %@", flag ? "YES" : "NO",
        uniqueID.value_or("(null)"), perAccountCaller(context));
  AccountPointer account = perAccountGuard(uniqueID, context);
  if (!account) return;
  perAccountFanOut(account, kPerAccountCallingOut,
                   [flag](const AccountPointer& each) { each->_reregisterAndReidentify(flag); });
}

}  // namespace hvx::requests
