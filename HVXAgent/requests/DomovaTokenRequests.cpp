// The home-automation client's accessory relay token requests: each is sent to the directory
// server through the daemon's own HTTP delivery, signed with the device identity for the user's
// multiplex account, and the server's result is answered to the calling client alone.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/delivery/api/messages/HVXDomovaCloudRelayAdminAccessTokenMessage.h"
#include "HVXAgent/delivery/api/messages/HVXDomovaCloudRelayConsentTokensMessage.h"
#include "HVXAgent/delivery/api/messages/HVXDomovaCloudRelayServiceUserIDsMessage.h"
#include "HVXAgent/delivery/api/messages/HVXDomovaCloudRelayUserAccessTokensMessage.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/api/HVXVexloRegistrationKeyManager.h"
#include "HVXAgent/requests/DomovaTokenResults.h"
#include "HVXAgent/requests/HVXDaemonCompanionRequests.h"
#include "HVXAgent/requests/RegistrationRequestsSupport.h"
#include "platform/delivery/PXMessageDelivery.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"
#include "platform/runtime/Queue.h"

namespace hvx::requests {

namespace {

constexpr hvx::LogHandle kDomovaLog = OSLogHandleForHVXCategory("HVXDaemon");
// Used both for the entitlement test and for finding the account, so a caller is tested for the
// same service whose account the request is sent with. Change one use and the other must follow.
constexpr const char* kDomovaMultiplexService = "com.vexlo.private.ferrix.multiplex1";
// Goes into the common fields of each message; the entitlement test and the account lookup use the
// multiplex service instead.
constexpr const char* kDomovaRelaySubService = "com.vexlo.private.ferrix.tamrix";
constexpr int64_t kDomovaAccountBasedType = 1;
// HVXSendErrorDomain: no account to send for.
constexpr int64_t kDomovaNoAccountCode = 2;

using DomovaProxy = hvx::core::DaemonRequestFrame::EventProxy;
// Sends one answer event to the caller's proxy.
using DomovaAnswer = std::function<void(const DomovaProxy& proxy, const std::optional<hvx::Value::Array>& result,
                                        const std::optional<HVXError>& error)>;

// The caller's proxy looked up now; null when it has gone (its answer is dropped).
DomovaProxy domovaCallerProxy(const std::weak_ptr<QLLocalObject>& caller) {
  // A caller gone by now is null here, which no registered client matches.
  std::shared_ptr<hvx::core::DaemonRequestFrame> frame = registrationRequestsFrame();
  // The proxy is looked up at the moment of answering and not kept from the start, so a client
  // that went away while the server was working is simply not found. Callers must test the result
  // for null.
  return frame ? frame->listenerForLocalObject(caller.lock()) : nullptr;
}

// Fails closed when there is no frame. Both domovaSend and the refresh request return on false
// without sending the client an event, so a refused caller gets no error either.
bool domovaCallerIsEntitled(const QLMessageContext& context) {
  std::shared_ptr<hvx::core::DaemonRequestFrame> frame = registrationRequestsFrame();
  return frame && frame->validateListenerForLocalObjectAndCheckEntitlementForAccessToServiceWithIdentifier(
                      context.localObject(), kHVXDomovaAccessoryTokensEntitlement, std::string(kDomovaMultiplexService));
}

// The first enabled account-based account of the multiplex service; null when none.
std::shared_ptr<HVXDAccount> domovaAccount() {
  std::shared_ptr<HVXDServiceController> services = HVXDServiceController::sharedInstance();
  std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
  // A missing controller, service or account all end as null, and domovaSend answers each of them
  // with the same no-account error.
  if (!services || !accounts) return nullptr;
  std::shared_ptr<HVXDService> service = services->serviceWithIdentifier(kDomovaMultiplexService);
  return service ? accounts->accountOnServiceWithType(service, kDomovaAccountBasedType) : nullptr;
}

// Fills what every request carries: the device identity with the account's certificate and URI,
// the relay sub-service and the push token.
void domovaFillCommonFields(PXHVXMessage& message, const HVXDAccount& account) {
  // Each source below is optional: when one is missing its fields stay unset and the remaining
  // fields are still filled.
  if (std::shared_ptr<HVXVexloRegistrationKeyManager> keys = HVXVexloRegistrationKeyManager::sharedInstance()) {
    message.setIdentityPrivateKey(keys->identityPrivateKey());
  }
  if (std::shared_ptr<HVXVexloRegistration> registration = account.registration()) {
    // The certificate and the URI are taken from the same registration, so they belong together.
    // Both stay unset for an account without one.
    message.setIDCertificate(registration->registrationCert());
    // The identity signs for a URI of the account: its first registered one, else its handle.
    const std::optional<std::vector<std::string>>& uris = registration->uris();
    // With registered URIs "u1" and "u2" this picks "u1". With a missing or empty list it falls
    // back to the handle, which may itself be nullopt. The emptiness test must come first, because
    // front() on an empty vector is undefined.
    message.setSelfURI(uris && !uris->empty() ? std::optional<std::string>(uris->front()) : registration->ksHandle());
  }
  message.setSubService(std::string(kDomovaRelaySubService));
  if (std::shared_ptr<hvx::core::DaemonRequestFrame> frame = registrationRequestsFrame()) {
    // Read from the frame for each request, so a message carries the token the frame holds at that
    // time.
    message.setPushToken(frame->pushToken());
  }
}

// The shared steps: the caller test, the account, the common fields, the completion and the
// send. `fill` sets the request's own fields; `result` reads the answer from the finished
// message; `answer` sends the event.
template <typename Message>
void domovaSend(const QLMessageContext& context, const char* completedLine,
                const std::function<void(Message&, const HVXDAccount&)>& fill,
                const std::function<std::optional<hvx::Value::Array>(const Message&)>& result,
                const DomovaAnswer& answer) {
  // Comes before any lookup, so a caller without the entitlement learns nothing, not even whether
  // an account exists.
  if (!domovaCallerIsEntitled(context)) return;
  // Held weakly so that a request waiting for the server does not keep the client's connection
  // object alive.
  const std::weak_ptr<QLLocalObject> caller = context.localObject();
  std::shared_ptr<HVXDAccount> account = domovaAccount();
  if (!account) {
    if (DomovaProxy proxy = domovaCallerProxy(caller)) {
      // Answered directly on the caller's path, with no hop to the main queue, because nothing was
      // sent and no completion will run. The result is nullopt and the code is 2.
      answer(proxy, std::nullopt, HVXError(std::string(HVXSendErrorDomain), kDomovaNoAccountCode));
    }
    return;
  }
  auto message = std::make_shared<Message>();
  // The common fields go in first and the request's own after them, so a `fill` that set the same
  // field would win. The fills in the handlers below touch other fields.
  domovaFillCommonFields(*message, *account);
  fill(*message, *account);
  // The completion can run after this function has returned, so the callables are copied although
  // they came in by reference. `completedLine` is copied only as a pointer and must outlive the
  // request, which the string literals passed below do. The new message is not captured, since a
  // message holding a block that holds the message would never be freed.
  message->setCompletionBlock([caller, completedLine, result, answer](
                                  const std::shared_ptr<HVXBaseMessage>& finished, const std::optional<HVXError>& error,
                                  int64_t, const std::optional<hvx::ValueDictionary>&) {
    // A null message or one of another type gives a null pointer here. The value is then nullopt,
    // but the client is still answered, with whatever error the delivery reported.
    std::shared_ptr<Message> typed = std::dynamic_pointer_cast<Message>(finished);
    std::optional<hvx::Value::Array> value = typed ? result(*typed) : std::nullopt;
    // The message's description carries no token values.
    hvx::logDebug(kDomovaLog, completedLine, typed ? std::string(typed->className()) : std::string("(null)"));
    // The value is taken out of the message before the hop, so the block needs only the value, the
    // error and the weak caller. The proxy is looked up inside the block, on the main queue, so a
    // client lost in between is noticed.
    platform::Queue::main().async([caller, answer, value = std::move(value), error]() {
      if (DomovaProxy proxy = domovaCallerProxy(caller)) answer(proxy, value, error);
    });
  });
  std::shared_ptr<hvx::core::DaemonRequestFrame> frame = registrationRequestsFrame();
  // A missing frame and a frame without this delivery are handled alike by the test below.
  std::shared_ptr<PXMessageDelivery> delivery = frame ? frame->domovaMessageDelivery() : nullptr;
  if (!delivery) {
    QLLog(kDomovaLog, "No accessory relay delivery: dropping the request");
    return;
  }
  // Comes last because the message must have its fields and its completion before the delivery
  // takes it.
  delivery->sendMessage(message);
}

}  // namespace

void HVXDaemonCompanionRequests::domovaGetServiceUserIDsWithMessageContext(const QLMessageContext& context) {
  platform::assertMainQueue();
  domovaSend<HVXDomovaCloudRelayServiceUserIDsMessage>(
      context, "Get Service User ID's Completed with response %@",
      // The user ID is the account's own, never the client's.
      [](HVXDomovaCloudRelayServiceUserIDsMessage& message, const HVXDAccount& account) {
        std::shared_ptr<HVXVexloRegistration> registration = account.registration();
        message.setUserID(registration ? registration->ksHandle() : std::nullopt);
      },
      [](const HVXDomovaCloudRelayServiceUserIDsMessage& message) { return message.responseServiceUserIDs(); },
      [](const DomovaProxy& proxy, const std::optional<hvx::Value::Array>& value, const std::optional<HVXError>& error) {
        proxy->serviceUserIDsError(value, error);
      });
}

void HVXDaemonCompanionRequests::domovaGetAdminAccessTokensWithServiceUserIDAccessoryIDPairingTokenMessageContext(
    const std::optional<std::string>& serviceUserID, const std::optional<std::string>& accessoryID,
    const std::optional<hvx::Data>& pairingToken, const QLMessageContext& context) {
  platform::assertMainQueue();
  domovaSend<HVXDomovaCloudRelayAdminAccessTokenMessage>(
      context, "Get Admin Access Tokens Completed with response %@",
      [serviceUserID, accessoryID, pairingToken](HVXDomovaCloudRelayAdminAccessTokenMessage& message,
                                                 const HVXDAccount&) {
        message.setServiceUserID(serviceUserID);
        message.setAccessoryID(accessoryID);
        message.setPairingToken(pairingToken);
      },
      [](const HVXDomovaCloudRelayAdminAccessTokenMessage& message) -> std::optional<hvx::Value::Array> {
        return domovaAdminAccessTokensResult(message.responseAccessoryID(), message.responseAdminAcccessToken(),
                                             message.responseExpiry());
      },
      [](const DomovaProxy& proxy, const std::optional<hvx::Value::Array>& value, const std::optional<HVXError>& error) {
        proxy->adminAccessTokensError(value, error);
      });
}

void HVXDaemonCompanionRequests::domovaGetConsentTokensWithServiceUserIDAccessoryIDsAdminIDMessageContext(
    const std::optional<std::string>& serviceUserID, const std::optional<hvx::Value::Array>& accessoryIDs,
    const std::optional<std::string>& adminID, const QLMessageContext& context) {
  platform::assertMainQueue();
  domovaSend<HVXDomovaCloudRelayConsentTokensMessage>(
      context, "Get Consent Tokens Completed with response %@",
      [serviceUserID, accessoryIDs, adminID](HVXDomovaCloudRelayConsentTokensMessage& message, const HVXDAccount&) {
        message.setServiceUserID(serviceUserID);
        message.setAdminID(adminID);
        message.setAccessoryIDs(accessoryIDs);
      },
      [](const HVXDomovaCloudRelayConsentTokensMessage& message) { return message.responseConsentTokens(); },
      [](const DomovaProxy& proxy, const std::optional<hvx::Value::Array>& value, const std::optional<HVXError>& error) {
        proxy->consentTokensError(value, error);
      });
}

void HVXDaemonCompanionRequests::domovaGetUserAccessTokensWithServiceUserIDUserIDUserHandleAccessoryRequestsMessageContext(
    const std::optional<std::string>& serviceUserID, const std::optional<std::string>& userID,
    const std::optional<std::string>& userHandle, const std::optional<hvx::Value::Array>& accessoryRequests,
    const QLMessageContext& context) {
  platform::assertMainQueue();
  domovaSend<HVXDomovaCloudRelayUserAccessTokensMessage>(
      context, "Get User Access Tokens Completed with response %@",
      [serviceUserID, userID, userHandle, accessoryRequests](HVXDomovaCloudRelayUserAccessTokensMessage& message,
                                                             const HVXDAccount&) {
        message.setServiceUserID(serviceUserID);
        message.setUserID(userID);
        message.setUserHandle(userHandle);
        message.setAccessoryRequests(accessoryRequests);
      },
      [](const HVXDomovaCloudRelayUserAccessTokensMessage& message) { return message.responseAccessTokens(); },
      [](const DomovaProxy& proxy, const std::optional<hvx::Value::Array>& value, const std::optional<HVXError>& error) {
        proxy->userAccessTokensError(value, error);
      });
}

// Not supported: an entitled caller is told so at once, rather than waiting for an answer that
// never comes.
void HVXDaemonCompanionRequests::domovaRefreshUserAccessTokensWithServiceUserIDUserIDAccessoryRequestsMessageContext(
    const std::optional<std::string>& /*serviceUserID*/, const std::optional<std::string>& /*userID*/,
    const std::optional<hvx::Value::Array>& /*accessoryRequests*/, const QLMessageContext& context) {
  platform::assertMainQueue();
  if (!domovaCallerIsEntitled(context)) return;
  if (DomovaProxy proxy = domovaCallerProxy(context.localObject())) {
    hvx::ValueDictionary info;
    info.set("NSLocalizedDescription", hvx::Value("Refreshing user access tokens is not supported"));
    proxy->refreshUserAccessTokensError(
        std::nullopt, HVXError(std::string(HVXDomovaAccessoryTokensErrorDomain), kDomovaRefreshUnsupported, info));
  }
}

}  // namespace hvx::requests
