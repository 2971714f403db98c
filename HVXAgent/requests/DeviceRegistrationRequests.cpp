// The requests on the whole device's registration: hard and final deregistration, the
// get-dependent kick, the simulated registration push and key rolling. None answers the client.
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/regcontroller/api/HVXDRegistrationPushManager.h"
#include "HVXAgent/registration/api/HVXVexloRegistrationKeyManager.h"
#include "HVXAgent/requests/AccountRequestsLog.h"
#include "HVXAgent/requests/HVXDaemonRegistrationRequests.h"
#include "HVXAgent/requests/RegistrationRequestsSupport.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"

namespace hvx::requests {

namespace {

// Key rolling logs to its own category, while the deregistration and get-dependent lines in these
// handlers go to kAccountRequestsLog.
constexpr hvx::LogHandle kDeviceRegistrationKeyRollLog = OSLogHandleForRegistrationCategory("KeyRoll");

std::string deviceRegistrationCaller(const QLMessageContext& context) {
  return accountRequestsCallerDescription(context.localObject());
}

}  // namespace

// Shared with the other request files. The frame can be null, so the users test the pointer before
// calling through it. It is fetched again for each use rather than kept.
std::shared_ptr<hvx::core::DaemonRequestFrame> registrationRequestsFrame() {
  return hvx::core::DaemonRequestFrame::sharedInstance();
}

// Fails closed: with no frame the answer is false, and the handlers that use this test return
// without acting or telling the client.
bool registrationRequestsCallerHoldsBoolean(const QLMessageContext& context, std::string_view entitlement) {
  std::shared_ptr<hvx::core::DaemonRequestFrame> frame = registrationRequestsFrame();
  return frame && frame->validateListenerForLocalObjectAndCheckEntitlement(context.localObject(), entitlement);
}

// Readings are tried in a fixed order: integer, boolean, then double. A value that reads only as a
// boolean gives 1 for true and 0 for false. One that reads only as a double is cut toward zero, so
// 3.9 gives 3 and -3.9 gives -3, while 1e19 gives nullopt. A missing number also gives nullopt,
// which callers can tell from a real 0.
std::optional<int64_t> registrationRequestsInteger(const std::optional<hvx::Value>& number) {
  if (!number) return std::nullopt;
  if (std::optional<int64_t> integer = number->int64Value()) return integer;
  if (std::optional<bool> boolean = number->boolValue()) return *boolean ? 1 : 0;
  // The cast is undefined for a double that int64 cannot hold, so the range is tested first. The
  // limits sit a little inside the real ones of about 9.223e18, which means 9.21e18 is refused
  // although it would fit.
  if (std::optional<double> real = number->doubleValue()) {
    // Outside int64's range (or not a number) a double has no integer reading.
    if (std::isfinite(*real) && *real > -9.2e18 && *real < 9.2e18) return static_cast<int64_t>(*real);
  }
  return std::nullopt;
}

void HVXDaemonRegistrationRequests::hardDeregisterWithMessageContext(const QLMessageContext& context) {
  platform::assertMainQueue();
  QLLog(kAccountRequestsLog, "hard deregister localObject %@", deviceRegistrationCaller(context));
  if (!registrationRequestsCallerHoldsBoolean(context, kHVXRegistrationResetEntitlement)) return;
  // Before anything else: every later request fails its guard and broadcasts stop.
  if (std::shared_ptr<hvx::core::DaemonRequestFrame> frame = registrationRequestsFrame()) frame->setIsHardReset(true);
  // The registry's hard deregistration shuts the daemon down when it completes.
  if (std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance()) {
    accounts->hardDeregister();
  }
}

void HVXDaemonRegistrationRequests::triggerFinalDeregisterWithMessageContext(const QLMessageContext& context) {
  platform::assertMainQueue();
  QLLog(kAccountRequestsLog, "Trigger final deregister localObject %@", deviceRegistrationCaller(context));
  if (!registrationRequestsCallerHoldsBoolean(context, kHVXRegistrationResetEntitlement)) return;
  if (std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance()) {
    accounts->triggerFinalDeregister();
  }
}

void HVXDaemonRegistrationRequests::kickGetDependentForAccountMessageContext(const OptionalString& uniqueID,
                                                                             const QLMessageContext& context) {
  platform::assertMainQueue();
  QLLog(kAccountRequestsLog, "Kicking get dependent for account %@ localObject %@", uniqueID.value_or("(null)"),
        deviceRegistrationCaller(context));
  std::shared_ptr<hvx::core::DaemonRequestFrame> frame = registrationRequestsFrame();
  std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
  if (!frame || !accounts) return;
  std::shared_ptr<HVXDAccount> account;
  if (uniqueID && !uniqueID->empty()) {
    account = frame->accountWithIdentifierLocalObjectRequiredEntitlement(uniqueID, context.localObject(),
                                                                         kHVXNimbroSignInHackEntitlement);
  }
  if (account) {
    accounts->issueGetDependentRequestForAccount(account);
    return;
  }
  // No account the caller may name: every checked account, for a boolean grant only.
  if (frame->validateListenerForLocalObjectAndCheckEntitlement(context.localObject(),
                                                               kHVXNimbroSignInHackEntitlement)) {
    accounts->issueGetDependentRequest();
  }
}

void HVXDaemonRegistrationRequests::reRegisterWithUserIDActionServiceMessageContext(const OptionalString& userID,
                                                                                   const OptionalNumber& action,
                                                                                   const OptionalString& service,
                                                                                   const QLMessageContext& context) {
  platform::assertMainQueue();
  if (!registrationRequestsCallerHoldsBoolean(context, kHVXNimbroSignInHackEntitlement)) return;
  if (std::shared_ptr<HVXDRegistrationPushManager> pushes = HVXDRegistrationPushManager::sharedInstance()) {
    // The action is the push's style, unchanged.
    pushes->fakeIncomingPushForUserIDStyleService(userID, registrationRequestsInteger(action), service);
  }
}

void HVXDaemonRegistrationRequests::rollKeysWithMessageContext(const QLMessageContext& context) {
  // Written before the entitlement test, so a refused request leaves this line as well.
  QLLog(kDeviceRegistrationKeyRollLog, "Received request to roll keys");
  if (!registrationRequestsCallerHoldsBoolean(context, kHVXKeyRollingEntitlement)) return;
  if (std::shared_ptr<HVXVexloRegistrationKeyManager> keys = HVXVexloRegistrationKeyManager::sharedInstance()) {
    keys->regenerateRegistrationIdentity();
  }
}

}  // namespace hvx::requests
