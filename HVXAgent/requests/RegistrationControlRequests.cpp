// Registration control: the client's switch per registration type, one credential-store item
// each, read and written by request ID.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDaemonListenerProtocol.h"
#include "HVXAgent/requests/AccountRequestsLog.h"
#include "HVXAgent/requests/HVXDaemonRegistrationRequests.h"
#include "HVXAgent/requests/RegistrationRequestsSupport.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/foundation/HVXRegistrationControl.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/keychain/KeychainStatus.h"
#include "platform/keychain/QLKeychain.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"

namespace hvx::requests {

namespace {

// Set and get requests pass the entitlement test first and then share one reader, which turns the
// stored item for a registration type into a state number and an optional error. A set reads the
// old state before it writes the new one, because the change from off to on is what makes the
// phone-number accounts register again. Each request has its own kind of response, found through
// the caller's local object, and a refusal is answered on the response the caller waits for. The
// keychain item is the state that the two requests share; nothing is cached here.
constexpr int64_t kRegistrationControlNotStored = 0;
constexpr int64_t kRegistrationControlSwitchedOff = 1;
constexpr int64_t kRegistrationControlSwitchedOn = 2;
constexpr int64_t kRegistrationControlUnreadable = 3;
// Error codes are numbered apart from the states above, so the same number means different things:
// 1 is a store failure as an error but switched off as a state, and 3 is a missing entitlement as
// an error but unreadable as a state.
constexpr int64_t kRegistrationControlErrorStore = 1;
constexpr int64_t kRegistrationControlErrorNotEntitled = 3;
constexpr int64_t kRegistrationControlPhoneNumberAccountType = 0;

HVXError registrationControlError(int64_t code) {
  return HVXError(std::string(HVXRegistrationControlErrorDomain), code);
}

// Null when no frame is installed or the frame has no listener for this client. Both responders
// then drop the answer without a log line.
hvx::core::DaemonRequestFrame::EventProxy registrationControlCaller(const QLMessageContext& context) {
  std::shared_ptr<hvx::core::DaemonRequestFrame> frame = registrationRequestsFrame();
  return frame ? frame->listenerForLocalObject(context.localObject()) : nullptr;
}

// respondToRegistrationControlActionWithRequestID:messageContext:error:
void registrationControlRespondToAction(const std::optional<std::string>& requestID, const QLMessageContext& context,
                                        const std::optional<HVXError>& error) {
  // An empty `error` tells the client that the action succeeded.
  if (hvx::core::DaemonRequestFrame::EventProxy caller = registrationControlCaller(context)) {
    caller->registrationControlResponseForRequestIDWithError(requestID, error);
  }
}

// _respondToRegistrationControlWithRequestID:status:messageContext:error:
void registrationControlRespondWithStatus(const std::optional<std::string>& requestID, int64_t status,
                                          const QLMessageContext& context, const std::optional<HVXError>& error) {
  if (hvx::core::DaemonRequestFrame::EventProxy caller = registrationControlCaller(context)) {
    caller->registrationControlStatusResponseForRequestIDRequestIDWithError(status, requestID, error);
  }
}

// Logs the refusal but sends nothing, because set and get answer on different responses. Each
// caller of this must send its own not-entitled answer before it returns.
bool registrationControlCallerIsEntitled(const QLMessageContext& context) {
  if (registrationRequestsCallerHoldsBoolean(context, kHVXRegistrationControlEntitlement)) return true;
  QLWarn("Attempt to use the Registration Control API's without the correct entitlement, Failing request");
  return false;
}

}  // namespace

// Returns the stored number, or 0 when there is no item and 3 when the item cannot be read or
// decoded. `error` may be null; it is written on each path except a decoded item, so the caller
// should pass it in empty.
int64_t HVXDaemonRegistrationRequests::_getCurrentRegistrationControlStatusForRegistrationTypeWithError(
    int64_t registrationType, std::optional<HVXError>* error) {
  std::vector<uint8_t> data;
  int32_t status = 0;
  if (QLGetKeychainData(&data, std::string(HVXRegistrationControlKeychainServiceName),
                        HVXRegistrationControlKeychainAccountForIndex(registrationType),
                        std::string(HVXRegistrationControlKeychainAccessGroup), &status)) {
    // The decoded number is returned as stored and `error` is left untouched, which is how a
    // caller recognises a good read.
    if (std::optional<int64_t> state = hvx::decodeRegistrationControlArchive(data)) return *state;
    // Data that is no archive of one number cannot be read either.
    QLLog(kAccountRequestsDaemonLog, "Registration Control item is not an archive of one integer");
    if (error) *error = registrationControlError(kRegistrationControlErrorStore);
    return kRegistrationControlUnreadable;
  }
  // Set before the status is examined, so a missing item carries the error too: a get for a type
  // that was never stored answers state 0 together with error code 1.
  if (error) *error = registrationControlError(kRegistrationControlErrorStore);
  if (status == platform::statusCode(platform::KeychainStatus::itemNotFound)) {
    QLLog(kAccountRequestsDaemonLog, "Registration Control item was not present in the keychain");
    return kRegistrationControlNotStored;
  }
  // An upgrading keychain and any other failure give the same result, 3 with the store error; the
  // log text is what tells them apart.
  if (status == platform::statusCode(platform::KeychainStatus::storeUpgrading)) {
    QLLog(kAccountRequestsDaemonLog, "Registration Control can't be loaded because the keychain is upgrading.");
  } else {
    QLLog(kAccountRequestsDaemonLog, "Registration Control can't be loaded because of a keychain error %d.", status);
  }
  return kRegistrationControlUnreadable;
}

void HVXDaemonRegistrationRequests::registrationControlSetRegistrationStateForRegistrationTypeToStateRequestIDMessageContext(
    int64_t registrationType, int64_t state, const OptionalString& requestID, const QLMessageContext& context) {
  platform::assertMainQueue();
  if (!registrationControlCallerIsEntitled(context)) {
    // Answered on the set response, where the caller waits for it.
    registrationControlRespondToAction(requestID, context, registrationControlError(kRegistrationControlErrorNotEntitled));
    return;
  }
  const int64_t previous = _getCurrentRegistrationControlStatusForRegistrationTypeWithError(registrationType, nullptr);
  const hvx::Data archive = hvx::encodeRegistrationControlArchive(state);
  std::optional<HVXError> error;
  if (!QLSetKeychainData(archive, std::string(HVXRegistrationControlKeychainServiceName),
                         HVXRegistrationControlKeychainAccountForIndex(registrationType),
                         std::string(HVXRegistrationControlKeychainAccessGroup))) {
    error = registrationControlError(kRegistrationControlErrorStore);
  } else if (state == kRegistrationControlSwitchedOn && previous == kRegistrationControlSwitchedOff) {
    // Switched back on: the phone-number accounts register again.
    if (std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance()) {
      for (const std::shared_ptr<HVXDAccount>& account :
           accounts->accountsWithType(kRegistrationControlPhoneNumberAccountType)) {
        if (account) account->reregister();
      }
    }
  }
  registrationControlRespondToAction(requestID, context, error);
}

void HVXDaemonRegistrationRequests::registrationControlGetRegistrationStateForRegistrationTypeRequestIDMessageContext(
    int64_t registrationType, const OptionalString& requestID, const QLMessageContext& context) {
  platform::assertMainQueue();
  if (!registrationControlCallerIsEntitled(context)) {
    registrationControlRespondWithStatus(requestID, kRegistrationControlNotStored, context,
                                         registrationControlError(kRegistrationControlErrorNotEntitled));
    return;
  }
  std::optional<HVXError> error;
  const int64_t state = _getCurrentRegistrationControlStatusForRegistrationTypeWithError(registrationType, &error);
  registrationControlRespondWithStatus(requestID, state, context, error);
}

}  // namespace hvx::requests
