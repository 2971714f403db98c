// Both forms of HVXDAccount's local send: each settles the topic, the data-protection class and
// how a fall-back finds the account, and hands the request to LocalSendRequest.
#include <memory>
#include <utility>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/accounts/api/HVXDAccountSendMessageContext.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/delivery/localsend/LocalSendRequest.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/runtime/Queue.h"

namespace {

// Asked just by the form that takes a thread context. The other form leaves localAdHocService
// false, so there forced local delivery alone makes the request withhold its fall-back block.
bool isLocalAdHocType(uint32_t adHocType) { return adHocType == 2 || adHocType == 5; }

// The registered account of that unique ID, looked up when a device falls back, and its remote
// send with the local send's own payload.
hvx::delivery::FallbackAccountLookup fallbackThroughAccount(const std::optional<std::string>& accountUniqueID,
                                                            const std::optional<hvx::Data>& data,
                                                            const std::optional<HVXProtobuf>& protobuf) {
  // Captures copies, because the lookup is stored in the request's settings and runs after the
  // caller's references may have gone. The registry is read at that later moment, so an account
  // removed in the meantime gives no route.
  return [accountUniqueID, data, protobuf]() -> std::optional<hvx::delivery::FallbackAccount> {
    std::shared_ptr<HVXDAccountController> registry = HVXDAccountController::sharedInstance();
    std::shared_ptr<HVXDAccount> account =
        registry && accountUniqueID ? registry->accountWithUniqueID(*accountUniqueID) : nullptr;
    // A missing registry, an unset ID and an unknown ID all end here; LocalSendRequest then
    // records code 2 for the device.
    if (!account) return std::nullopt;
    hvx::delivery::FallbackAccount route;
    // Without a service the route keeps an empty identifier and type 0, and the traffic monitor is
    // still asked with those.
    if (std::shared_ptr<HVXDService> service = account->service()) {
      route.serviceIdentifier = service->identifier();
      route.adHocServiceType = service->adHocServiceType();
    }
    // Held weakly so that a stored route does not keep the account alive.
    std::weak_ptr<HVXDAccount> weakAccount = account;
    route.sendRemotely = [weakAccount, data, protobuf](const HVXSendParameters& parameters,
                                                       hvx::accounts::AccountMessageSend::Completion completion) {
      std::shared_ptr<HVXDAccount> sender = weakAccount.lock();
      if (!sender) {
        // The true marks the last call. fallbackCompleted skips calls without it, so the device
        // would stay in its running state and the whole request would wait on it. The caller sees
        // this failure as code 1 with an error of code 2.
        if (completion) completion(2, HVXError(std::string(HVXSendErrorDomain), 2), true);
        return;
      }
      sender->_sendRemotelyWithSendParametersDataProtobufWillSendBlockCompletionBlock(
          std::make_shared<HVXSendParameters>(parameters), data, protobuf, nullptr, std::move(completion));
    };
    return route;
  };
}

}  // namespace

void HVXDAccount::_sendLocallyWithSendParametersUriToLocalDestinationDataProtobufCompletionBlock(
    const HVXSendParameters& sendParameters, const LocalDestinationMap& uriToLocalDestination,
    const std::optional<hvx::Data>& data, const std::optional<HVXProtobuf>& protobuf,
    hvx::accounts::AccountMessageSend::Completion completionBlock) {
  // This form has to be called on the main queue; the form below takes its service and account ID
  // from the arguments and makes no such check.
  platform::Queue::main().assertCurrent();
  const std::shared_ptr<HVXDService> ownService = service();
  hvx::delivery::LocalSendSettings settings;
  // With no service the topic stays empty and the class 0, and the null service is still handed to
  // the request.
  if (ownService) {
    settings.topic = ownService->pushTopic();
    settings.dataProtectionClass = ownService->dataProtectionClass();
  }
  settings.accountLabel = uniqueID();
  settings.fallbackAccount = fallbackThroughAccount(uniqueID(), data, protobuf);
  hvx::delivery::LocalSendRequest::start(sendParameters, ownService, uriToLocalDestination, data, protobuf,
                                         std::move(settings), std::move(completionBlock));
}

void HVXDAccount::_sendLocallyWithSendParametersServiceUriToLocalDestinationDataProtobufThreadContextCompletionBlock(
    const HVXSendParameters& sendParameters, const std::shared_ptr<HVXDService>& service,
    const LocalDestinationMap& uriToLocalDestination, const std::optional<hvx::Data>& data,
    const std::optional<HVXProtobuf>& protobuf, const std::shared_ptr<const HVXDAccountSendMessageContext>& threadContext,
    hvx::accounts::AccountMessageSend::Completion completionBlock) {
  hvx::delivery::LocalSendSettings settings;
  if (threadContext) {
    const std::optional<std::string>& subService = threadContext->subService();
    // A non-empty sub-service wins over the push topic: sub-service "a.b" with push topic "a"
    // gives "a.b", an empty or unset one gives "a", and with neither the topic is empty.
    settings.topic = subService && !subService->empty() ? *subService : threadContext->servicePushTopic().value_or("");
    settings.dataProtectionClass = threadContext->dataProtectionClass();
    settings.localAdHocService = isLocalAdHocType(threadContext->serviceAdHocType());
  }
  // The "(null)" text is for log lines alone; the lookup below receives the unset ID itself and so
  // finds no account.
  settings.accountLabel = sendParameters.accountUUID().value_or("(null)");
  settings.fallbackAccount = fallbackThroughAccount(sendParameters.accountUUID(), data, protobuf);
  hvx::delivery::LocalSendRequest::start(sendParameters, service, uriToLocalDestination, data, protobuf,
                                         std::move(settings), std::move(completionBlock));
}
