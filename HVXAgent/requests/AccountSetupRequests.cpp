// Account set-up and add: the two requests that create accounts.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/DaemonRequestFrame.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/core/api/HVXDaemonListenerProtocol.h"
#include "HVXAgent/requests/AccountCredentialStore.h"
#include "HVXAgent/requests/AccountRequestsLog.h"
#include "HVXAgent/requests/AccountSetupAnswer.h"
#include "HVXAgent/requests/HVXDaemonAccountRequests.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/foundation/HVXAccountType.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/guid/StringGUID.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/VZIDs.h"

namespace hvx::requests {

// Serves only to tell callers apart in the log. A caller whose weak reference has expired arrives
// here as null and prints as "(null)".
std::string accountRequestsCallerDescription(const std::shared_ptr<QLLocalObject>& localObject) {
  if (!localObject) return "(null)";
  char text[32];
  std::snprintf(text, sizeof text, "%p", static_cast<const void*>(localObject.get()));
  return text;
}

std::string accountRequestsLoggedLogin(const std::optional<std::string>& login) {
  return login ? QLTruncatedLoggingStringForString(*login) : std::string("(null)");
}

namespace {

using OptionalString = std::optional<std::string>;

// Missing and empty text count as the same thing in these requests, so a client that sends "" gets
// the same treatment as one that leaves the field out.
bool accountSetupIsEmpty(const OptionalString& text) { return !text || text->empty(); }

// The keys of a dictionary, for log lines that must not print its values.
std::string accountSetupKeysDescription(const std::optional<hvx::ValueDictionary>& dictionary) {
  // An absent dictionary gives "(null)", an empty one "()", and one with the keys a and b gives
  // "(a, b)". The first flag keeps the separator from leading the list.
  if (!dictionary) return "(null)";
  std::string keys = "(";
  bool first = true;
  for (const auto& [key, value] : *dictionary) {
    (void)value;
    if (!first) keys += ", ";
    keys += key;
    first = false;
  }
  return keys + ")";
}

// Gives none for an absent dictionary, a missing key or a value that is not text, so callers need
// no type check of their own. The text is copied, so the result doesn't depend on the dictionary's
// lifetime.
std::optional<std::string> accountSetupStringEntry(const std::optional<hvx::ValueDictionary>& dictionary,
                                                   std::string_view key) {
  if (!dictionary) return std::nullopt;
  const hvx::Value* value = dictionary->find(key);
  const std::string* text = value ? value->stringValue() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// The set-up refusal: answered at once to the caller, with no account and no transaction ID.
void refuseAccountSetup(const std::shared_ptr<QLLocalObject>& localObject, int64_t code) {
  std::shared_ptr<hvx::core::DaemonRequestFrame> frame = hvx::core::DaemonRequestFrame::sharedInstance();
  if (!frame) return;
  // Without a proxy for the caller the refusal is dropped; the warning logged before this call is
  // then the only trace of it.
  if (hvx::core::DaemonRequestFrame::EventProxy listener = frame->listenerForLocalObject(localObject)) {
    listener->setupCompleteForAccountTransactionIDSetupError(
        std::nullopt, std::nullopt, HVXError(std::string(HVXAccountRegistrationErrorDomain), code));
  }
}

// What an account's finished set-up sends the caller: one event per account and ad hoc
// account, the proxy looked up again for each; nothing without a transaction ID.
void answerAccountSetup(const std::shared_ptr<HVXDAccount>& account, const std::weak_ptr<QLLocalObject>& caller,
                        const OptionalString& transactionID, bool linked) {
  QLLog(kAccountRequestsLog, linked ? "Linked account Transaction ID %@  messageContext %@" : "Transaction ID %@  messageContext %@",
        transactionID.value_or("(null)"), accountRequestsCallerDescription(caller.lock()));
  // The check sits after the first log line, so a finished set-up is recorded even when the client
  // gave no transaction ID and gets no event.
  if (accountSetupIsEmpty(transactionID) || !account) return;
  QLLog(kAccountRequestsLog,
        linked ? "Notifying listener %@ that linked account %@  is setup" : "Notifying listener %@ that account %@  is setup",
        accountRequestsCallerDescription(caller.lock()), account->uniqueID());
  // The error is read once from the finished account and sent with each event below, so its ad hoc
  // accounts report the same outcome as the account itself.
  const std::optional<HVXError> error = accountSetupError(account->accountInfo());
  if (error) {
    hvx::logWarning(kAccountRequestsWarningLog, linked ? "Linked registration error %@" : "Registration error %@",
                    std::to_string(error->code()));
  }
  for (const std::shared_ptr<HVXDAccount>& each : account->accountAndAdHocAccounts()) {
    if (!each) continue;
    std::shared_ptr<hvx::core::DaemonRequestFrame> frame = hvx::core::DaemonRequestFrame::sharedInstance();
    if (!frame) return;
    hvx::core::DaemonRequestFrame::EventProxy listener = frame->listenerForLocalObject(caller.lock());
    if (!listener) continue;  // the client has gone: the answer is dropped
    // Only events of the main account carry the transaction ID. If the main account has one ad hoc
    // account and both are listed, the client gets two events with that ID, while events from a
    // linked account arrive without it.
    listener->setupCompleteForAccountTransactionIDSetupError(each->uniqueID(),
                                                             linked ? std::nullopt : transactionID, error);
  }
}

// The accounts of the service's linked services beside a new account: same login, type and
// configuration, each under a new GUID.
void addLinkedServiceAccounts(HVXDAccountController& accounts, const std::shared_ptr<HVXDService>& service,
                              const OptionalString& loginID, int64_t accountType,
                              const std::optional<hvx::ValueDictionary>& accountConfig) {
  // No list of linked services means there is nothing to add.
  const std::optional<HVXDService::ServiceList> linkedServices = service->linkedServices();
  if (!linkedServices) return;
  for (const std::shared_ptr<HVXDService>& linkedService : *linkedServices) {
    // The GUID is drawn inside the loop because each account needs its own. A service whose
    // account can't be created is skipped and the rest still get theirs. The accounts are only
    // added here; starting their set-up is left to the caller.
    std::shared_ptr<HVXDAccount> linked = accounts.newAccountWithLoginIDServiceUniqueIDAccountTypeAccountConfig(
        loginID, linkedService, StringGUID(), accountType, accountConfig);
    if (!linked) continue;
    QLLog(kAccountRequestsLog, "  Creating a linked account: %@", linked->uniqueID());
    accounts.addAccount(linked);
  }
}

}  // namespace

std::optional<HVXError> accountSetupError(const hvx::ValueDictionary& accountInfo) {
  const hvx::Value* info = accountInfo.find(kHVXServiceDefaultsRegistrationInfoKey);
  const hvx::ValueDictionary* registrationInfo = info ? info->dictionaryValue() : nullptr;
  if (!registrationInfo) return std::nullopt;
  const hvx::Value* codeValue = registrationInfo->find(kHVXServiceDefaultsRegistrationInfoErrorCodeKey);
  // No error-code entry is no error (a finished registration that never failed).
  const std::optional<int64_t> code = codeValue ? codeValue->int64Value() : std::nullopt;
  if (!code || *code == -1) return std::nullopt;
  hvx::ValueDictionary userInfo;
  if (const hvx::Value* alert = registrationInfo->find(kHVXServiceDefaultsRegistrationInfoAlertInfoKey)) {
    if (const hvx::ValueDictionary* alertInfo = alert->dictionaryValue()) userInfo = *alertInfo;
  }
  return HVXError(std::string(HVXAccountRegistrationErrorDomain), *code, std::move(userInfo));
}

void HVXDaemonAccountRequests::
    setupAccountWithLoginIDServiceNameAccountTypeAccountConfigAuthTokenPasswordTransactionIDMessageContext(
        const OptionalString& loginID, const OptionalString& serviceName, int32_t accountType,
        const OptionalDictionary& accountConfig, const OptionalString& authToken, const OptionalString& password,
        const OptionalString& transactionID, const QLMessageContext& context) {
  const std::shared_ptr<QLLocalObject> localObject = context.localObject();
  QLLog(kAccountRequestsLog,
        "HVXDaemon: SetupAccountWithLoginID %@ serviceName %@ accountType %d accountConfig %@ transactionID %@ "
        "localObject %@",
        accountRequestsLoggedLogin(loginID), serviceName.value_or("(null)"), accountType,
        accountSetupKeysDescription(accountConfig), transactionID.value_or("(null)"),
        accountRequestsCallerDescription(localObject));

  std::shared_ptr<hvx::core::DaemonRequestFrame> frame = hvx::core::DaemonRequestFrame::sharedInstance();
  if (!frame || !frame->validateListenerForLocalObjectAndCheckEntitlementForAccessToServiceWithIdentifier(
                    localObject, kHVXRegistrationEntitlement, serviceName)) {
    hvx::logWarning(kAccountRequestsWarningLog,
                    "Process is not entitled for registration, not setting up account, bailing...");
    refuseAccountSetup(localObject, kHVXAccountSetupErrorNotEntitled);
    return;
  }
  if (accountSetupIsEmpty(loginID)) {
    hvx::logWarning(kAccountRequestsWarningLog, "No loginID %@, not setting up account, bailing...",
                    accountRequestsLoggedLogin(loginID));
    refuseAccountSetup(localObject, kHVXAccountSetupErrorNoLoginID);
    return;
  }
  if (accountSetupIsEmpty(serviceName)) {
    hvx::logWarning(kAccountRequestsWarningLog, "No serviceName %@, not setting up account, bailing...",
                    serviceName.value_or("(null)"));
    refuseAccountSetup(localObject, kHVXAccountSetupErrorNoServiceName);
    return;
  }
  std::shared_ptr<HVXDServiceController> services = HVXDServiceController::sharedInstance();
  std::shared_ptr<HVXDService> service = services ? services->serviceWithIdentifier(*serviceName) : nullptr;
  if (!service) {
    hvx::logWarning(kAccountRequestsWarningLog, "No service registered for: %@, bailing...", *serviceName);
    refuseAccountSetup(localObject, kHVXAccountSetupErrorNoService);
    return;
  }
  if (service->adHocServiceType() != 0) {
    hvx::logWarning(kAccountRequestsWarningLog, "Tried to setup ad hoc account directly, ignoring...");
    refuseAccountSetup(localObject, kHVXAccountSetupErrorAdHocService);
    return;
  }
  if (!HVXIsValidAccountType(accountType)) {
    hvx::logWarning(kAccountRequestsWarningLog, "Tried to add account with unknown account type %d, bailing...",
                    accountType);
    refuseAccountSetup(localObject, kHVXAccountSetupErrorInvalidAccountType);
    return;
  }

  const OptionalString authorizationID = accountSetupStringEntry(accountConfig, kHVXServiceDefaultsAuthorizationIDKey);
  const OptionalString selfHandle = accountSetupStringEntry(accountConfig, kHVXServiceDefaultsSelfHandleKey);
  if (!accountSetupIsEmpty(authToken)) {
    QLLog(kAccountRequestsLog, "  ** Setting auth token for loginID: %@", accountRequestsLoggedLogin(loginID));
    HVXStoreAccountAuthToken(authToken, loginID, authorizationID, selfHandle, serviceName);
  }
  if (!accountSetupIsEmpty(password)) {
    QLLog(kAccountRequestsLog, "  ** Setting password for loginID: %@", accountRequestsLoggedLogin(loginID));
    HVXStoreAccountPassword(password, loginID, authorizationID, serviceName);
  }

  std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
  if (!accounts) return;
  std::shared_ptr<HVXDAccount> account = accounts->accountWithServiceNameLoginID(*serviceName, loginID);
  if (account) {
    account->_updateAccountWithAccountInfo(accountConfig.value_or(hvx::ValueDictionary()));
  } else {
    QLLog(kAccountRequestsLog, "Creating new account with service name %@ login ID %@", *serviceName,
          accountRequestsLoggedLogin(loginID));
    account = accounts->newAccountWithLoginIDServiceUniqueIDAccountTypeAccountConfig(loginID, service, StringGUID(),
                                                                                    accountType, accountConfig);
    if (!account) return;  // the record logged its refusal
    accounts->addAccount(account);
    if (account->linkedAccounts().empty()) {
      addLinkedServiceAccounts(*accounts, service, loginID, accountType, accountConfig);
    }
  }

  const std::weak_ptr<QLLocalObject> caller = localObject;
  account->setupAccountWithCompletionBlock([caller, transactionID](const std::shared_ptr<HVXDAccount>& finished) {
    answerAccountSetup(finished, caller, transactionID, false);
  });
  for (const std::shared_ptr<HVXDAccount>& linked : account->linkedAccounts()) {
    if (!linked) continue;
    QLLog(kAccountRequestsLog, "Calling out to linked account: %@", linked->uniqueID());
    linked->setupAccountWithCompletionBlock([caller, transactionID](const std::shared_ptr<HVXDAccount>& finished) {
      answerAccountSetup(finished, caller, transactionID, true);
    });
  }
}

void HVXDaemonAccountRequests::addAccountWithLoginIDServiceNameUniqueIDAccountTypeAccountInfoMessageContext(
    const OptionalString& loginID, const OptionalString& serviceName, const OptionalString& uniqueID,
    int32_t accountType, const OptionalDictionary& accountInfo, const QLMessageContext& context) {
  const std::shared_ptr<QLLocalObject> localObject = context.localObject();
  QLLog(kAccountRequestsLog,
        "HVXDaemon: AddAccountWithLoginID %@ serviceName %@ uniqueID %@ accountType %d accountInfo %@ localObject %@",
        accountRequestsLoggedLogin(loginID), serviceName.value_or("(null)"), uniqueID.value_or("(null)"), accountType,
        accountSetupKeysDescription(accountInfo), accountRequestsCallerDescription(localObject));
  if (accountSetupIsEmpty(serviceName)) {
    hvx::logWarning(kAccountRequestsWarningLog, "Tried to add account with no serviceName %@, bailing...",
                    serviceName.value_or("(null)"));
    return;
  }
  std::shared_ptr<hvx::core::DaemonRequestFrame> frame = hvx::core::DaemonRequestFrame::sharedInstance();
  if (!frame || !frame->validateListenerForLocalObjectAndCheckEntitlementForAccessToServiceWithIdentifier(
                    localObject, kHVXRegistrationEntitlement, serviceName)) {
    return;
  }
  if (!HVXIsValidAccountType(accountType)) {
    hvx::logWarning(kAccountRequestsWarningLog, "Tried to add account with unknown account type %d, bailing...",
                    accountType);
    return;
  }
  std::shared_ptr<HVXDServiceController> services = HVXDServiceController::sharedInstance();
  std::shared_ptr<HVXDService> service = services ? services->serviceWithIdentifier(*serviceName) : nullptr;
  if (!service) {
    hvx::logWarning(kAccountRequestsWarningLog, "No service registered for: %@, denying", *serviceName);
    return;
  }
  const OptionalString strippedLoginID =
      loginID ? OptionalString(QLStripLoginID(*loginID)) : std::nullopt;
  std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
  if (!accounts) return;
  if (!accountSetupIsEmpty(uniqueID)) {
    if (std::shared_ptr<HVXDAccount> existing = accounts->accountWithUniqueID(*uniqueID)) {
      std::shared_ptr<HVXDService> existingService = existing->service();
      if (existingService && hvx::asciiLowercase(existingService->identifier()) == hvx::asciiLowercase(*serviceName)) {
        QLLog(kAccountRequestsLog, "Not creating new account, we have existing: %@", existing->uniqueID());
        return;
      }
      // Two accounts under one unique ID would leave the registry finding only one of them.
      hvx::logWarning(kAccountRequestsWarningLog, "Unique ID matches but not service name for account %@",
                      existing->uniqueID());
      return;
    }
  }
  QLLog(kAccountRequestsLog, "Creating new account with service %@ uniqueID %@ login ID %@ accountType %d",
        *serviceName, uniqueID.value_or("(null)"), accountRequestsLoggedLogin(strippedLoginID), accountType);
  std::shared_ptr<HVXDAccount> account = accounts->newAccountWithLoginIDServiceUniqueIDAccountTypeAccountConfig(
      strippedLoginID, service, uniqueID.value_or(""), accountType, accountInfo);
  accounts->addAccount(account);
  if (account && account->linkedAccounts().empty()) {
    addLinkedServiceAccounts(*accounts, service, strippedLoginID, accountType, accountInfo);
  }
}

}  // namespace hvx::requests
