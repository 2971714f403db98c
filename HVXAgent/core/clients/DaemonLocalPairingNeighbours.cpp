/*
 * Carries the calls of the local-pairing requests to the rest of the daemon. Apart from the trace
 * point, each method looks up the object it needs when called, holds it through a local shared_ptr
 * until the call returns, and passes the arguments on. Without that object it returns false, null
 * or an empty value, or does nothing. The only state is two weak pointers, so a lookup can succeed
 * in one call and fail in the next. Methods with a completion still run it when the object is
 * missing, since a caller waiting for it would otherwise never go on.
 */
#include "HVXAgent/core/clients/DaemonLocalPairingNeighbours.h"

#include <utility>

#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/DaemonMessagePipeline.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/core/broadcast/HVXDaemonBroadcastQueues.h"
#include "HVXAgent/core/clients/HVXDaemonClientRegistry.h"
#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "HVXAgent/pairing/api/HVXSwapletHelper.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "platform/foundation/HVXKernelTrace.h"

namespace {

// The ad hoc service type of the services that exist only for the paired device.
constexpr uint32_t kLocalPairingLocalOnlyAdHocType = 2;

}  // namespace

namespace hvx::core {

// A registry that is gone or a null caller counts as not entitled, so a missing piece denies the
// request instead of granting it.
bool DaemonLocalPairingNeighbours::callerHoldsEntitlement(const std::shared_ptr<QLLocalObject>& caller,
                                                          std::string_view entitlement) {
  std::shared_ptr<HVXDaemonClientRegistry> clients = clients_.lock();
  return clients && caller && clients->validateListenerForLocalObjectAndCheckEntitlement(caller, entitlement);
}

// The proxy is asked for without a message context. The result must be tested before use, as it is
// null when the registry is gone or there is no caller.
LocalPairingNeighbours::EventProxy DaemonLocalPairingNeighbours::callerProxy(
    const std::shared_ptr<QLLocalObject>& caller) {
  std::shared_ptr<HVXDaemonClientRegistry> clients = clients_.lock();
  if (!clients || !caller) return nullptr;
  return clients->broadcasterForLocalObjectMessageContext(caller, nullptr);
}

// Null when the registry is gone and also after a hard reset, so callers have to test for both
// with the one check.
LocalPairingNeighbours::EventProxy DaemonLocalPairingNeighbours::everyClientProxy() {
  std::shared_ptr<HVXDaemonClientRegistry> clients = clients_.lock();
  return clients ? clients->broadcasterWithMessageContext(nullptr) : nullptr;
}

// ---- the pairing manager ----

std::optional<std::string> DaemonLocalPairingNeighbours::pairedDeviceUUIDString() {
  // A missing manager and a manager that has no UUID to give both end in nullopt; callers cannot
  // tell them apart.
  std::shared_ptr<HVXPairingManager> pairing = HVXPairingManager::sharedInstance();
  return pairing ? pairing->pairedDeviceUUIDString() : std::nullopt;
}

// False covers a missing manager as well as a manager that did not add the device.
bool DaemonLocalPairingNeighbours::addLocalPairedDevice(const std::string& cbuuid) {
  std::shared_ptr<HVXPairingManager> pairing = HVXPairingManager::sharedInstance();
  return pairing && pairing->addLocalPairedDevice(cbuuid);
}

bool DaemonLocalPairingNeighbours::removeLocalPairedDevice(const std::string& cbuuid) {
  std::shared_ptr<HVXPairingManager> pairing = HVXPairingManager::sharedInstance();
  return pairing && pairing->removeLocalPairedDevice(cbuuid);
}

bool DaemonLocalPairingNeighbours::isCurrentDevicePairedOrPairing() {
  std::shared_ptr<HVXPairingManager> pairing = HVXPairingManager::sharedInstance();
  return pairing && pairing->isCurrentDevicePairedOrPairing();
}

// An empty set can mean that no device is pairing or that there is no manager to ask.
std::set<std::string> DaemonLocalPairingNeighbours::cbuuidsOfPairingDevices() {
  std::shared_ptr<HVXPairingManager> pairing = HVXPairingManager::sharedInstance();
  return pairing ? pairing->cbuuidsOfPairingDevices() : std::set<std::string>();
}

std::set<std::string> DaemonLocalPairingNeighbours::cbuuidsOfPairedDevices() {
  std::shared_ptr<HVXPairingManager> pairing = HVXPairingManager::sharedInstance();
  return pairing ? pairing->cbuuidsOfPairedDevices() : std::set<std::string>();
}

bool DaemonLocalPairingNeighbours::setPairedDeviceInfo(const std::optional<hvx::ValueDictionary>& payload) {
  std::shared_ptr<HVXPairingManager> pairing = HVXPairingManager::sharedInstance();
  return pairing && pairing->setPairedDeviceInfo(payload);
}

std::optional<hvx::ValueDictionary> DaemonLocalPairingNeighbours::pairedDevice() {
  std::shared_ptr<HVXPairingManager> pairing = HVXPairingManager::sharedInstance();
  return pairing ? pairing->pairedDevice() : std::nullopt;
}

void DaemonLocalPairingNeighbours::gatherLocalDeviceInfo(
    std::function<void(const std::optional<hvx::ValueDictionary>&)> completion) {
  std::shared_ptr<HVXPairingManager> pairing = HVXPairingManager::sharedInstance();
  if (!pairing) {
    // Runs on the caller's stack, before this method returns. Code that calls
    // gatherLocalDeviceInfo() must therefore be ready for its completion at once, and should not
    // hold a lock that the completion takes.
    if (completion) completion(std::nullopt);
    return;
  }
  pairing->gatherLocalDeviceInfoWithCompletionBlock(
      [completion = std::move(completion)](std::optional<hvx::ValueDictionary> localDevice) {
        // Calling an empty std::function throws std::bad_function_call, hence the test here too.
        // The reference passed on is valid only during this call, so a completion that needs the
        // data later must copy it.
        if (completion) completion(localDevice);
      });
}

// ---- the switch ----

void DaemonLocalPairingNeighbours::initiateSwaplet(const std::string& cbuuid,
                                                   std::function<void(const std::optional<std::string>&)> announce,
                                                   Completion completion) {
  std::shared_ptr<HVXSwapletHelper> helper = HVXSwapletHelper::sharedInstance();
  if (!helper) {
    // Completes at once with nullopt and without calling `announce`, so a caller that chains its
    // next step to the completion goes on although no switch was started.
    if (completion) completion(std::nullopt);
    return;
  }
  helper->initiateSwapletToDeviceWithCBUUIDBroadcasterCompletionBlock(cbuuid, std::move(announce),
                                                                      std::move(completion));
}

// Follows the same rule as initiateSwaplet(): with no helper the completion runs inside this call,
// so a sequence driven by completions does not stall here.
void DaemonLocalPairingNeighbours::resetCommunicationStateBeforeSwaplet(Completion completion) {
  std::shared_ptr<HVXSwapletHelper> helper = HVXSwapletHelper::sharedInstance();
  if (!helper) {
    if (completion) completion(std::nullopt);
    return;
  }
  helper->resetCommunicationStateBeforeSwapletWithCompletionBlock(std::move(completion));
}

// ---- the tunnel controller ----

void DaemonLocalPairingNeighbours::tunnelStartLocalSetup() {
  // The condition both finds the controller and limits how long it is held: the reference ends
  // with the statement. The tunnel calls return nothing, so the caller does not learn that no
  // controller was there.
  if (std::shared_ptr<HVXUTunController> tunnel = HVXUTunController::sharedInstance()) tunnel->startLocalSetup();
}

void DaemonLocalPairingNeighbours::tunnelAddPairedDevice(const std::string& cbuuid) {
  if (std::shared_ptr<HVXUTunController> tunnel = HVXUTunController::sharedInstance()) tunnel->addPairedDevice(cbuuid);
}

void DaemonLocalPairingNeighbours::tunnelConnectPairedDevice(const std::string& cbuuid) {
  if (std::shared_ptr<HVXUTunController> tunnel = HVXUTunController::sharedInstance()) {
    tunnel->connectPairedDevice(cbuuid);
  }
}

void DaemonLocalPairingNeighbours::tunnelDeletePairedDevice(const std::string& cbuuid) {
  if (std::shared_ptr<HVXUTunController> tunnel = HVXUTunController::sharedInstance()) {
    tunnel->deletePairedDevice(cbuuid);
  }
}

// Takes no device, unlike tunnelDeletePairedDevice(), so a caller cannot limit it to one peer.
void DaemonLocalPairingNeighbours::tunnelObliterateConnectionInfo() {
  if (std::shared_ptr<HVXUTunController> tunnel = HVXUTunController::sharedInstance()) tunnel->obliterateConnectionInfo();
}

// ---- the paired-device delivery controller ----

void DaemonLocalPairingNeighbours::addUTunPeerWithDeviceUniqueIDBtuuid(const std::string& deviceUniqueID,
                                                                       const std::string& btuuid) {
  // Both identifiers are plain strings, so the compiler will not notice if they are swapped: the
  // device's unique ID goes first, the btuuid second.
  if (std::shared_ptr<HVXUTunDeliveryController> delivery = HVXUTunDeliveryController::sharedInstance()) {
    delivery->addUTunPeerWithDeviceUniqueIDBtuuid(deviceUniqueID, btuuid);
  }
}

void DaemonLocalPairingNeighbours::prepareForSwaplet() {
  if (std::shared_ptr<HVXUTunDeliveryController> delivery = HVXUTunDeliveryController::sharedInstance()) {
    delivery->prepareForSwaplet();
  }
}

// This class does not remember that a set-up has started; matching this call with
// deliveryLocalSetupCompleted() is left to the caller.
void DaemonLocalPairingNeighbours::deliveryLocalSetupStarted() {
  if (std::shared_ptr<HVXUTunDeliveryController> delivery = HVXUTunDeliveryController::sharedInstance()) {
    delivery->localSetupStarted();
  }
}

void DaemonLocalPairingNeighbours::deliveryLocalSetupCompleted() {
  if (std::shared_ptr<HVXUTunDeliveryController> delivery = HVXUTunDeliveryController::sharedInstance()) {
    delivery->localSetupCompleted();
  }
}

void DaemonLocalPairingNeighbours::defaultPeerUnpairStart() {
  if (std::shared_ptr<HVXUTunDeliveryController> delivery = HVXUTunDeliveryController::sharedInstance()) {
    delivery->defaultPeerUnpairStart();
  }
}

// Passes on the set and nothing more. Dealing with messages that are no longer allowed takes
// separate calls, defaultPeerDropDisallowedMessages() for the delivery controller and
// processDisallowedMessages() for the message pipeline.
void DaemonLocalPairingNeighbours::setAllowedTrafficClasses(const std::set<std::string>& classes) {
  if (std::shared_ptr<HVXUTunDeliveryController> delivery = HVXUTunDeliveryController::sharedInstance()) {
    delivery->setAllowedTrafficClasses(classes);
  }
}

void DaemonLocalPairingNeighbours::defaultPeerDropDisallowedMessages() {
  if (std::shared_ptr<HVXUTunDeliveryController> delivery = HVXUTunDeliveryController::sharedInstance()) {
    delivery->defaultPeerDropDisallowedMessages();
  }
}

// ---- the account registry ----

void DaemonLocalPairingNeighbours::accountsStartLocalSetup() {
  // The tunnel, the delivery controller and the account registry are each told of a local set-up
  // by their own method here, and none of these methods calls another.
  if (std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance()) {
    accounts->startLocalSetup();
  }
}

void DaemonLocalPairingNeighbours::accountsStopLocalSetup() {
  if (std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance()) {
    accounts->stopLocalSetup();
  }
}

// ---- the daemon's queued broadcasts and stored messages ----

void DaemonLocalPairingNeighbours::dropQueuedBroadcastsForLocalOnlyServices() {
  std::shared_ptr<HVXDaemonBroadcastQueues> queues = queues_.lock();
  std::shared_ptr<HVXDServiceController> services = HVXDServiceController::sharedInstance();
  // Both are needed: the service registry says which services are meant, and the queues do the
  // dropping. Until setBroadcastQueues() has been called queues_ is empty, and this method does
  // nothing.
  if (!queues || !services) return;
  // The services are picked by their ad hoc type on each call and not from a kept list, so a
  // change in the service registry is seen the next time.
  queues->dropQueuedBroadcastsForServices(services->allServicesWithAdHocServiceType(kLocalPairingLocalOnlyAdHocType));
}

// Reaches the message pipeline and not the broadcast queues, so it does not replace
// dropQueuedBroadcastsForLocalOnlyServices().
void DaemonLocalPairingNeighbours::processMessagesUponUnpairing() {
  if (std::shared_ptr<DaemonMessagePipeline> pipeline = DaemonMessagePipeline::sharedInstance()) {
    pipeline->_processMessagesUponUnpairing();
  }
}

void DaemonLocalPairingNeighbours::processDisallowedMessages() {
  if (std::shared_ptr<DaemonMessagePipeline> pipeline = DaemonMessagePipeline::sharedInstance()) {
    pipeline->_processDisallowedMessages();
  }
}

// A free function that needs no instance, so trace points are passed on even when the other
// neighbours are missing.
void DaemonLocalPairingNeighbours::tracePoint(uint32_t code) { hvx::kernelTracePoint(code); }

}  // namespace hvx::core
