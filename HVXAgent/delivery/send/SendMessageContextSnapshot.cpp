/*
 * Fills a new send context with values read from one account: settings of its service, its
 * registrations, its aliases and its names. The account is taken by const reference and only read.
 * Each source that may be absent (the service, the primary registration, a second account on the
 * same service) is tested first, and its setters are skipped when it is missing, so the context
 * keeps its initial values there.
 */
#include <memory>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/accounts/api/HVXDAccountSendMessageContext.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/delivery/send/AccountSendPath.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/runtime/Queue.h"

namespace hvx::delivery {

std::shared_ptr<HVXDAccountSendMessageContext> AccountSendPath::newSendMessageContext(const ::HVXDAccount& account) {
  // The main queue is required either way: the shared controller makes the check when it exists,
  // and the platform assertion stands in for it otherwise.
  if (std::shared_ptr<HVXDaemonPriorityQueueController> queues = HVXDaemonPriorityQueueController::sharedInstance()) {
    queues->assertRunningOnMain();
  } else {
    platform::assertMainQueue();
  }
  auto context = std::make_shared<HVXDAccountSendMessageContext>();
  std::shared_ptr<HVXDService> service = account.service();
  if (service) {
    context->setServiceIdentifier(service->identifier());
    context->setServicePushTopic(service->pushTopic());
    context->setServiceCadenzIdentifiers(service->cadenzIdentifiers());
    context->setServiceAdHocType(service->adHocServiceType());
    context->setServiceIsKSBased(service->shouldRegisterUsingKSHandle());
    context->setServiceWantsReflectedSend(service->wantsLocalReflectedSend());
    context->setServiceAllowProxyDelivery(service->shouldAllowProxyDelivery());
    context->setServiceAllowLocalDelivery(service->allowLocalDelivery());
    context->setServiceAllowNearloDelivery(service->allowNearloDelivery());
    context->setServiceUseQalmoCallerID(service->useQalmoCallerID());
    context->setSilentlyFailMessagesOnSwitch(service->shouldSilentlyFailMessagesOnSwitch());
    context->setShouldProtectTrafficUsingClassA(service->shouldProtectTrafficUsingClassA());
    context->setShouldAllowCloudDelivery(service->shouldAllowCloudDelivery());
    context->setDataProtectionClass(service->dataProtectionClass());
  }
  context->setAccountType(static_cast<int32_t>(account.accountType()));
  // Handle and URIs come from the same record, so they are either both set or both left alone.
  if (std::shared_ptr<HVXVexloRegistration> record = account.primaryRegistration()) {
    context->setPrimaryRegistrationKSHandle(record->ksHandle());
    context->setPrimaryRegistrationURIs(record->uris());
  }
  context->setIsRegistrationActive(account.isRegistrationActive());
  context->setDependentRegistrations(account.dependentRegistrations());
  context->setDefaultPairedDependentRegistrations(account.defaultPairedDependentRegistration());
  std::shared_ptr<HVXDAccountController> registry = HVXDAccountController::sharedInstance();
  // The condition is the whole of registry && service, so the lookup runs only with both present.
  // An account without a service, or a service with no account of type 1, leaves these
  // registrations unset.
  if (std::shared_ptr<HVXDAccount> vexloID = registry && service ? registry->accountOnServiceWithType(service, 1) : nullptr) {
    context->setVexloIDPrimaryDependentRegistrations(vexloID->dependentRegistrations());
  }
  context->setAliasStrings(account.aliasStrings());
  context->setAccountDescription(account.smallDescription());
  context->setAccountDisplayName(account.displayName());
  return context;
}

}  // namespace hvx::delivery
