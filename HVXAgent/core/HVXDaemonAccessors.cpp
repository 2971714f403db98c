// The daemon's accessors of the controllers and its event proxies.
#include <memory>

#include "HVXAgent/accounts/api/HVXCurrentDevice.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/accounts/api/HVXDRegistrationListener.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/core/HVXDaemon.h"
#include "HVXAgent/core/broadcast/HVXDaemonBroadcastQueues.h"
#include "HVXAgent/core/clients/HVXDaemonClientRegistry.h"
#include "HVXAgent/core/HVXDaemonCapabilities.h"
#include "HVXAgent/core/api/HVXDaemonMIGQueryInterface.h"
#include "HVXAgent/core/api/HVXRestrictions.h"
#include "HVXAgent/core/ipc/HVXDaemonMIGInterface.h"
#include "HVXAgent/core/clients/DaemonAccountGuard.h"
#include "HVXAgent/core/messaging/DaemonAcknowledgements.h"
#include "HVXAgent/encryption/api/HVXEncryptionController.h"
#include "HVXAgent/encryption/api/HVXIDStatusQueryController.h"
#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "HVXAgent/regcontroller/api/HVXDRegistrationPushManager.h"
#include "HVXAgent/regcontroller/api/HVXDeviceHeartbeatCenter.h"
#include "HVXAgent/regcontroller/api/HVXVexloRegistrationController.h"
#include "HVXAgent/sessions/api/HVXDSessionController.h"
#include "HVXAgent/store/api/HVXDMessageStore.h"
#include "HVXAgent/store/api/HVXDMessageStoreMigrator.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/system/QLSystemMonitor.h"

namespace hvx::core {

// The shared instance comes from the class at global scope and is cast to this namespace's type.
// The result is null when there is no instance or when it is of another type, so callers must test
// it before use. A non-null result shares ownership with the instance it was cast from.
std::shared_ptr<HVXDaemon> HVXDaemon::daemon() {
  return std::dynamic_pointer_cast<HVXDaemon>(::HVXDaemon::sharedInstance());
}
// The plain accessors from here down to centralRegListener() read no field of the daemon. Each
// asks the class concerned for its shared instance on every call and keeps no copy, so they do not
// depend on clients_ being set, unlike the proxies further down.
std::shared_ptr<HVXUTunDeliveryController> HVXDaemon::uTunDeliveryController() {
  return HVXUTunDeliveryController::sharedInstance();
}
// The value goes through unchecked and is the only thing that selects the store here, so two
// callers who mean the same store must pass the same class.
std::shared_ptr<HVXDMessageStore> HVXDaemon::messageStoreForDataProtectionClass(uint64_t dataProtectionClass) {
  return HVXDMessageStore::sharedInstanceForDataProtectionClass(dataProtectionClass);
}
// The leading :: is needed in a file like this one, where lookup of a bare name starts in the
// class and in hvx::core. As with HVXDaemon in daemon(), a type of the same name found there would
// win over the global one.
std::shared_ptr<::HVXDServiceController> HVXDaemon::serviceController() {
  return ::HVXDServiceController::sharedInstance();
}
std::shared_ptr<HVXDAccountController> HVXDaemon::accountController() { return HVXDAccountController::sharedInstance(); }
std::shared_ptr<HVXPairingManager> HVXDaemon::pairingManager() { return HVXPairingManager::sharedInstance(); }

// The first call can do more than read: sharedInstance() may create the publisher, and that
// registers its notify names and posts the carrier's setting at once. It therefore belongs on the
// main queue. The const covers the daemon only, and the object handed out can be changed.
std::shared_ptr<HVXDaemonCapabilities> HVXDaemon::daemonCapabilities() const {
  return HVXDaemonCapabilities::sharedInstance();
}
std::shared_ptr<HVXRestrictions> HVXDaemon::restrictions() const { return HVXRestrictions::sharedInstance(); }
std::shared_ptr<HVXUTunController> HVXDaemon::uTunController() const { return HVXUTunController::sharedInstance(); }
std::shared_ptr<HVXVexloRegistrationController> HVXDaemon::registrationController() const {
  return HVXVexloRegistrationController::sharedInstance();
}
std::shared_ptr<HVXDeviceHeartbeatCenter> HVXDaemon::deviceHeartbeatCenter() const {
  return HVXDeviceHeartbeatCenter::sharedInstance();
}
std::shared_ptr<HVXEncryptionController> HVXDaemon::encryptionController() const {
  return HVXEncryptionController::sharedInstance();
}
std::shared_ptr<HVXDSessionController> HVXDaemon::sessionController() const {
  return HVXDSessionController::sharedInstance();
}
std::shared_ptr<HVXCurrentDevice> HVXDaemon::currentDevice() const { return HVXCurrentDevice::sharedInstance(); }
std::shared_ptr<HVXDaemonMIGInterface> HVXDaemon::daemonMIGInterface() const {
  return HVXDaemonMIGInterface::sharedInstance();
}
std::shared_ptr<HVXDaemonMIGQueryInterface> HVXDaemon::daemonMIGQueryInterface() const {
  return HVXDaemonMIGQueryInterface::sharedInstance();
}
std::shared_ptr<HVXIDStatusQueryController> HVXDaemon::idStatusQueryController() const {
  return HVXIDStatusQueryController::sharedInstance();
}
std::shared_ptr<HVXDMessageStoreMigrator> HVXDaemon::messageStoreMigrator() const {
  return HVXDMessageStoreMigrator::sharedInstance();
}
std::shared_ptr<QLSystemMonitor> HVXDaemon::systemMonitor() const { return QLSystemMonitor::sharedInstance(); }
std::shared_ptr<HVXDRegistrationPushManager> HVXDaemon::registrationPushManager() const {
  return HVXDRegistrationPushManager::sharedInstance();
}
std::shared_ptr<HVXDRegistrationListener> HVXDaemon::centralRegListener() const {
  return HVXDRegistrationListener::sharedInstance();
}

// ---- event proxies: the client registry gives them once it is connected ----

HVXDaemon::EventProxy HVXDaemon::broadcasterWithMessageContext(const std::shared_ptr<QLMessageContext>& context) {
  // While clients_ is null the caller gets a null proxy, not one that swallows events, so the
  // result must be tested before an event is sent through it. The other broadcaster methods below
  // keep the same rule.
  return clients_ ? clients_->broadcasterWithMessageContext(context) : nullptr;
}
HVXDaemon::EventProxy HVXDaemon::broadcasterForTargetMessageContext(const std::shared_ptr<QLRemoteObject>& target,
                                                                    const std::shared_ptr<QLMessageContext>& context) {
  // Both the target and the context are handed on untested, so a null in either reaches the
  // registry as it is.
  return clients_ ? clients_->broadcasterForTargetMessageContext(target, context) : nullptr;
}
bool HVXDaemon::validateListenerForLocalObjectAndCheckEntitlementForAccessToServiceWithIdentifier(
    const std::shared_ptr<QLLocalObject>& localObject, std::string_view entitlement,
    const std::optional<std::string>& serviceIdentifier) {
  // The && stops at a null registry, so without one the answer is false and access is refused.
  // Keep the null test on the left: it also guards the call through clients_. The other validation
  // methods below follow the same pattern.
  return clients_ && clients_->validateListenerForLocalObjectAndCheckEntitlementForAccessToServiceWithIdentifier(
                         localObject, entitlement, serviceIdentifier);
}
std::shared_ptr<HVXDAccount> HVXDaemon::accountWithIdentifierLocalObjectRequiredEntitlement(
    const std::optional<std::string>& uniqueID, const std::shared_ptr<QLLocalObject>& localObject,
    std::string_view entitlement) {
  // Unlike its neighbours, this method passes clients_ on even when it is null and leaves that
  // case to the free function. The hvx::core:: prefix is required, because inside the class the
  // bare name finds this member first and hides the free function.
  return hvx::core::accountWithIdentifierLocalObjectRequiredEntitlement(clients_, uniqueID, localObject, entitlement);
}
HVXDaemon::EventProxy HVXDaemon::listenerForLocalObject(const std::shared_ptr<QLLocalObject>& localObject) {
  // A null proxy may simply mean that no registry is set yet, so it does not prove that the local
  // object has no listener.
  return clients_ ? clients_->listenerProxyForLocalObject(localObject) : nullptr;
}
bool HVXDaemon::validateListenerForLocalObject(const std::shared_ptr<QLLocalObject>& localObject) {
  return clients_ && clients_->validateListenerForLocalObject(localObject);
}
bool HVXDaemon::validateListenerForLocalObjectAndCheckEntitlement(const std::shared_ptr<QLLocalObject>& localObject,
                                                                  std::string_view entitlement) {
  return clients_ && clients_->validateListenerForLocalObjectAndCheckEntitlement(localObject, entitlement);
}
bool HVXDaemon::validateListenerForLocalObjectAndPerformBlock(const std::shared_ptr<QLLocalObject>& localObject,
                                                              const ValidatedBlock& block) {
  // Without a registry the block is neither run nor kept for later, and the caller gets false.
  // Work that must happen in any case cannot be left to the block alone.
  return clients_ && clients_->validateListenerForLocalObjectAndPerformBlock(localObject, block);
}
bool HVXDaemon::clientAtIndexIsEntitledToAccessServiceForEntitlementShouldWarn(size_t index,
                                                                              const std::optional<std::string>& service,
                                                                              std::string_view entitlement,
                                                                              bool shouldWarn) {
  // The index has a meaning only inside the registry, so no range is checked here. With no
  // registry the answer is false and nothing is logged at this level, even when shouldWarn is
  // true.
  return clients_ &&
         clients_->clientAtIndexIsEntitledToAccessServiceForEntitlementShouldWarn(index, service, entitlement, shouldWarn);
}
std::optional<hvx::Data> HVXDaemon::pushToken() const {
  // The local copy keeps the handler alive through the call and makes sure that the pointer tested
  // is the pointer used. Without a handler the result is nullopt, which callers must treat as
  // having no token.
  std::shared_ptr<HVXPushHandler> handler = pushHandler();
  return handler ? handler->pushToken() : std::nullopt;
}

void HVXDaemon::dropQueuedBroadcastsForServices(const std::vector<std::shared_ptr<::HVXDService>>& services) {
  // With no queues there is nothing to drop. The enqueue method in HVXDaemonIncoming.cpp tests the
  // same pointer and queues nothing while it is null, so the two agree.
  if (broadcastQueues_) broadcastQueues_->dropQueuedBroadcastsForServices(services);
}
HVXDaemon::EventProxy HVXDaemon::broadcasterForLocalObjectMessageContext(
    const std::shared_ptr<QLLocalObject>& localObject, const std::shared_ptr<QLMessageContext>& context) {
  return clients_ ? clients_->broadcasterForLocalObjectMessageContext(localObject, context) : nullptr;
}
HVXDaemon::EventProxy HVXDaemon::broadcasterForEntitlementMessageContext(
    const std::optional<std::string>& entitlement, const std::shared_ptr<QLMessageContext>& context) {
  // An absent entitlement is passed on as nullopt and is not turned into an empty string, so the
  // registry can still tell the two apart.
  return clients_ ? clients_->broadcasterForEntitlementMessageContext(entitlement, context) : nullptr;
}
HVXDaemon::EventProxy HVXDaemon::broadcasterForTopicEntitlementCommandMessageContext(
    const std::optional<std::string>& topic, const std::optional<std::string>& entitlement,
    std::optional<int64_t> command, const std::shared_ptr<QLMessageContext>& context) {
  // The command is optional so that "no command" stays distinct from command 0: nullopt and 0
  // arrive at the registry as different values.
  return clients_ ? clients_->broadcasterForTopicEntitlementCommandMessageContext(topic, entitlement, command, context)
                  : nullptr;
}
HVXDaemon::EventProxy HVXDaemon::broadcasterForTopicEntitlementMessageContext(
    const std::optional<std::string>& topic, const std::optional<std::string>& entitlement,
    const std::shared_ptr<QLMessageContext>& context) {
  // This does not go through the variant above with a nullopt command. It calls the registry's own
  // method, so how a missing command is treated is decided there and not here.
  return clients_ ? clients_->broadcasterForTopicEntitlementMessageContext(topic, entitlement, context) : nullptr;
}
HVXDaemon::EventProxy HVXDaemon::registrationBroadcasterForTopicMessageContext(
    const std::optional<std::string>& topic, const std::shared_ptr<QLMessageContext>& context) {
  return clients_ ? clients_->registrationBroadcasterForTopicMessageContext(topic, context) : nullptr;
}
HVXDaemon::EventProxy HVXDaemon::broadcasterForTopicMessageContext(const std::optional<std::string>& topic,
                                                                   const std::shared_ptr<QLMessageContext>& context) {
  // The same holds for this short form: it picks no value for ignoreServiceListener, and a caller
  // who cares about that flag has to use the method below.
  return clients_ ? clients_->broadcasterForTopicMessageContext(topic, context) : nullptr;
}
HVXDaemon::EventProxy HVXDaemon::broadcasterForTopicIgnoreServiceListenerMessageContext(
    const std::optional<std::string>& topic, bool ignoreServiceListener,
    const std::shared_ptr<QLMessageContext>& context) {
  return clients_ ? clients_->broadcasterForTopicIgnoreServiceListenerMessageContext(topic, ignoreServiceListener,
                                                                                      context)
                  : nullptr;
}

}  // namespace hvx::core
