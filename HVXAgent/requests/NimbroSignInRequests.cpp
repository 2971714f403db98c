// The Nimbro sign-in requests, their test forms, the data migrator and the support plan's
// sign-in and sign-out. Only the support plan answers its caller.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/accounts/api/HVXDRegistrationListener.h"
#include "HVXAgent/core/api/DaemonAccountRequests.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/core/api/HVXDaemonListenerProtocol.h"
#include "HVXAgent/requests/AccountRequestsLog.h"
#include "HVXAgent/requests/HVXDaemonRegistrationRequests.h"
#include "HVXAgent/requests/RegistrationRequestsSupport.h"
#include "platform/foundation/HVXAccountType.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/log/QLLog.h"
#include "platform/log/SensitiveString.h"
#include "platform/services/HVXServiceDictionaries.h"
#include "platform/strings/VZIDs.h"

namespace hvx::requests {

namespace {

using OptionalString = std::optional<std::string>;

// Used by the plain sign-in, update and sign-out requests; the test forms and the migrator write
// to kAccountRequestsLog instead.
constexpr hvx::LogHandle kNimbroSignInLog = OSLogHandleForRegistrationCategory("Nimbro");
// The migrator uses this one value both to look for an existing account on a service and to set a
// new one up, so a later run can recognise what an earlier run made.
constexpr int64_t kNimbroSignInVexloIDAccountType = 1;

std::string nimbroSignInCaller(const QLMessageContext& context) {
  return accountRequestsCallerDescription(context.localObject());
}

// Keeps absence and emptiness apart: no text gives no secret, while an empty string gives a
// present but empty one.
std::optional<hvx::SensitiveString> nimbroSignInSecret(const OptionalString& text) {
  if (!text) return std::nullopt;
  return hvx::SensitiveString(*text);
}

// The handles argument: its strings, in order; none without a list.
std::optional<std::vector<std::string>> nimbroSignInHandles(const std::optional<hvx::Value::Array>& handles) {
  // A missing list and an empty list stay different for the controller: the first gives nullopt,
  // the second an empty vector.
  if (!handles) return std::nullopt;
  std::vector<std::string> strings;
  for (const hvx::Value& handle : *handles) {
    // Elements that are not strings are dropped without a log line, so the result can be shorter
    // than the input: "a", 5, "b" comes out as "a", "b".
    if (const std::string* text = handle.stringValue()) strings.push_back(*text);
  }
  return strings;
}

// A service definition's Nimbro flag: an integer or boolean, non-zero meaning Nimbro-based.
bool nimbroSignInIsNimbroService(const hvx::ValueDictionary& definition) {
  const hvx::Value* flag = definition.find(HVXServicePropertyNimbroService);
  // No flag in the definition, or one that cannot be read as an integer, counts as not
  // Nimbro-based.
  return flag && registrationRequestsInteger(*flag).value_or(0) != 0;
}

// Gives nullopt both when the property is missing and when its value is not a string; the migrator
// passes over the definition either way.
OptionalString nimbroSignInIdentifier(const hvx::ValueDictionary& definition) {
  const hvx::Value* identifier = definition.find(HVXServicePropertyIdentifier);
  const std::string* text = identifier ? identifier->stringValue() : nullptr;
  return text ? OptionalString(*text) : std::nullopt;
}

// The migrator's admission: the registration entitlement for at least one Nimbro-based service
// (each set-up it starts checks its own service again).
bool nimbroSignInMigratorAdmits(const QLMessageContext& context, const std::vector<hvx::ValueDictionary>& definitions) {
  std::shared_ptr<hvx::core::DaemonRequestFrame> frame = registrationRequestsFrame();
  if (!frame || !frame->validateListenerForLocalObject(context.localObject())) return false;
  for (const hvx::ValueDictionary& definition : definitions) {
    const OptionalString identifier = nimbroSignInIdentifier(definition);
    if (!identifier || !nimbroSignInIsNimbroService(definition)) continue;
    // One match is enough, so the loop stops at the first service the caller may register. With no
    // Nimbro-based definition at all this call is not reached and the answer is false.
    if (frame->validateListenerForLocalObjectAndCheckEntitlementForAccessToServiceWithIdentifier(
            context.localObject(), kHVXRegistrationEntitlement, identifier)) {
      return true;
    }
  }
  return false;
}

// "D:" and the bare KSID. A KSID that already reads as one ("D:" and digits, either case) keeps
// its own prefix: prefixing again would name a profile the directory does not have.
std::string nimbroSignInAuthorizationID(const OptionalString& ksID) {
  const std::string bare = hvx::_stripVZIDPrefix(ksID.value_or(""));
  // Text such as "d:123" loses its first two characters and gets a capital "D:", giving "D:123"; a
  // bare "123" falls through to the next line and gives the same. substr(2) throws on text shorter
  // than two characters, so it has to stay behind this check.
  if (hvx::_appearsToBeKSID(bare)) return "D:" + bare.substr(2);
  return "D:" + bare;
}

// The completion block hands over a locked weak reference, so localObject may be null here when
// the client has gone. A missing frame or listener ends the call with no answer and no log line.
void nimbroSignInRespondToVexloCare(const OptionalString& requestID, const std::shared_ptr<QLLocalObject>& localObject,
                                    const std::optional<HVXError>& error) {
  std::shared_ptr<hvx::core::DaemonRequestFrame> frame = registrationRequestsFrame();
  if (!frame) return;
  // Looked up now: an answer to a client that has gone is dropped.
  if (hvx::core::DaemonRequestFrame::EventProxy listener = frame->listenerForLocalObject(localObject)) {
    listener->vexlocareResponseForRequestIDWithError(requestID, error);
  }
}

}  // namespace

void HVXDaemonRegistrationRequests::nimbroSignInWithUserNameAuthTokenPasswordAccountInfoAccountStatusHandlesMessageContext(
    const OptionalString& userName, const OptionalString& authToken, const OptionalString& password,
    const OptionalDictionary& accountInfo, const OptionalNumber& accountStatus, const OptionalArray& handles,
    const QLMessageContext& context) {
  QLLog(kNimbroSignInLog, "nimbroSignInWithUserName %@ localObject %@", accountRequestsLoggedLogin(userName),
        nimbroSignInCaller(context));
  if (!registrationRequestsCallerHoldsBoolean(context, kHVXNimbroSignInEntitlement)) return;
  std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
  if (!accounts) return;
  accounts->nimbroSignInWithUserNameAuthTokenPasswordAccountInfoAccountStatusHandles(
      userName, nimbroSignInSecret(authToken), nimbroSignInSecret(password), accountInfo.value_or(hvx::ValueDictionary()),
      registrationRequestsInteger(accountStatus), nimbroSignInHandles(handles));
}

void HVXDaemonRegistrationRequests::nimbroUpdateForUserNameAccountInfoMessageContext(
    const OptionalString& userName, const OptionalDictionary& accountInfo, const QLMessageContext& context) {
  QLLog(kNimbroSignInLog, "nimbroUpdateForUserName %@ localObject %@", accountRequestsLoggedLogin(userName),
        nimbroSignInCaller(context));
  if (!registrationRequestsCallerHoldsBoolean(context, kHVXNimbroSignInEntitlement)) return;
  std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
  if (!accounts || !userName) return;
  accounts->nimbroUpdateForUserNameAccountInfo(*userName, accountInfo.value_or(hvx::ValueDictionary()));
}

void HVXDaemonRegistrationRequests::nimbroSignOutWithMessageContext(const QLMessageContext& context) {
  QLLog(kNimbroSignInLog, "nimbroSignOut %@", nimbroSignInCaller(context));
  if (!registrationRequestsCallerHoldsBoolean(context, kHVXNimbroSignInEntitlement)) return;
  if (std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance()) {
    accounts->nimbroSignOut();
  }
}

void HVXDaemonRegistrationRequests::nimbroSignInHackWithUserNamePasswordMessageContext(const OptionalString& userName,
                                                                                      const OptionalString& password,
                                                                                      const QLMessageContext& context) {
  // Whether a password was given, never the password.
  QLLog(kAccountRequestsLog, "Nimbro sign in hack with userName %@ and password %@ localObject %@",
        accountRequestsLoggedLogin(userName), password ? "YES" : "NO", nimbroSignInCaller(context));
  if (!registrationRequestsCallerHoldsBoolean(context, kHVXNimbroSignInHackEntitlement)) return;
  std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
  if (!accounts) return;
  accounts->setShouldSupressRepairLogic(true);
  accounts->nimbroSignInWithUserNameAuthTokenPasswordAccountInfoAccountStatusHandles(
      userName, std::nullopt, nimbroSignInSecret(password), hvx::ValueDictionary(), std::nullopt, std::nullopt);
}

void HVXDaemonRegistrationRequests::nimbroSignOutHackWithMessageContext(const QLMessageContext& context) {
  QLLog(kAccountRequestsLog, "Nimbro sign out hack with localObject %@", nimbroSignInCaller(context));
  if (!registrationRequestsCallerHoldsBoolean(context, kHVXNimbroSignInHackEntitlement)) return;
  std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
  if (!accounts) return;
  // The same order as in the test sign-in: the setting first, then the operation.
  accounts->setShouldSupressRepairLogic(true);
  accounts->nimbroSignOut();
}

void HVXDaemonRegistrationRequests::hvxNimbroSignInDataMigratorForIDMessageContext(const OptionalString& loginID,
                                                                                  const QLMessageContext& context) {
  QLLog(kAccountRequestsLog, "hvxNimbroSignInDataMigratorForID %@ localObject %@",
        accountRequestsLoggedLogin(loginID), nimbroSignInCaller(context));
  const std::vector<hvx::ValueDictionary> definitions = HVXServiceDictionaries();
  if (!nimbroSignInMigratorAdmits(context, definitions)) return;
  std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
  std::shared_ptr<HVXDServiceController> services = HVXDServiceController::sharedInstance();
  std::shared_ptr<hvx::core::DaemonAccountRequests> setup = hvx::core::DaemonAccountRequests::sharedInstance();
  if (!accounts || !services || !setup) return;
  for (const hvx::ValueDictionary& definition : definitions) {
    QLLog(kAccountRequestsLog, "Found service plist: %@", hvx::Value(definition));
    const OptionalString identifier = nimbroSignInIdentifier(definition);
    const bool nimbro = nimbroSignInIsNimbroService(definition);
    QLLog(kAccountRequestsLog, "Setting up service: %@", identifier.value_or("(null)"));
    QLLog(kAccountRequestsLog, "  Nimbro Service: %@", nimbro ? "YES" : "NO");
    if (!nimbro || !identifier) continue;
    std::shared_ptr<HVXDService> service = services->serviceWithIdentifier(*identifier);
    if (service && accounts->accountOnServiceWithType(service, kNimbroSignInVexloIDAccountType)) {
      QLLog(kAccountRequestsLog, "We already have an enabled Vexlo ID based account for this service, skipping");
      continue;
    }
    // No transaction ID: the set-up answers nothing on success.
    setup->setupAccountWithLoginIDServiceNameAccountTypeAccountConfigAuthTokenPasswordTransactionIDMessageContext(
        loginID, identifier, static_cast<int32_t>(kNimbroSignInVexloIDAccountType), std::nullopt, std::nullopt,
        std::nullopt, std::nullopt, context);
  }
}

// Builds the account info itself from the user name and KSID, registers the answer, then signs in
// with the token and no password. Without an account controller it returns before the answer is
// registered, so the client hears nothing.
void HVXDaemonRegistrationRequests::vexloCareSignInUserNameKSIDAuthTokenRequestIDMessageContext(
    const OptionalString& userName, const OptionalString& ksID, const OptionalString& authToken,
    const OptionalString& requestID, const QLMessageContext& context) {
  if (!registrationRequestsCallerHoldsBoolean(context, kHVXVexloCareServicesEntitlement)) return;
  std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
  if (!accounts) return;
  hvx::ValueDictionary accountInfo;
  accountInfo.set(std::string(kHVXServiceDefaultsAuthorizationIDKey), hvx::Value(nimbroSignInAuthorizationID(ksID)));
  if (userName) accountInfo.set(std::string(kHVXServiceDefaultsSelfHandleKey), hvx::Value(*userName));
  // Kept by the registration listener, which calls it at every later success as well; it holds
  // the caller weakly and answers it only while it is there.
  if (std::shared_ptr<HVXDRegistrationListener> listener = HVXDRegistrationListener::sharedInstance()) {
    // Held weakly so that a block the listener keeps does not keep the client's object alive. If
    // there is no listener, the sign-in below still goes ahead, but without an answer.
    std::weak_ptr<QLLocalObject> caller = context.localObject();
    // Registered ahead of the sign-in, so a completion that comes quickly still finds the block.
    // The success flag and the registrations are ignored: the client gets its request ID and the
    // error, if there is one.
    listener->addBlockForRegistrationCompletion(
        [requestID, caller](bool, const std::vector<std::shared_ptr<HVXVexloRegistration>>&,
                            const std::optional<HVXError>& error) {
          nimbroSignInRespondToVexloCare(requestID, caller.lock(), error);
        });
  }
  accounts->setShouldSupressRepairLogic(true);
  accounts->nimbroSignInWithUserNameAuthTokenPasswordAccountInfoAccountStatusHandles(
      userName, nimbroSignInSecret(authToken), std::nullopt, accountInfo, std::nullopt, std::nullopt);
}

void HVXDaemonRegistrationRequests::vexloCareSignOutUserWithRequestIDMessageContext(const OptionalString& requestID,
                                                                                  const QLMessageContext& context) {
  if (!registrationRequestsCallerHoldsBoolean(context, kHVXVexloCareServicesEntitlement)) return;
  // A missing controller skips the sign-out but not the answer below, whereas the sign-in gives no
  // answer in that case.
  if (std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance()) {
    accounts->nimbroSignOut();
  }
  // Answered without an error whatever the sign-out did.
  nimbroSignInRespondToVexloCare(requestID, context.localObject(), std::nullopt);
}

}  // namespace hvx::requests
