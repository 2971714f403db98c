#include "HVXAgent/entry/SwapletHelperNeighboursAdapter.h"

#include <memory>
#include <utility>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/core/api/HVXDaemonListenerProtocol.h"
#include "HVXAgent/lifecycle/api/HVXAccountSync.h"
#include "HVXAgent/store/api/HVXDMessageStore.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "HVXAgent/tunneldelivery/api/HVXOTRController.h"
#include "HVXAgent/tunneldelivery/api/HVXOTRKeyStorage.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "platform/runtime/Queue.h"

namespace {

// The ad hoc service type of the services that exist only for the paired device.
constexpr uint32_t kSwapletLocalOnlyAdHocType = 2;

}  // namespace

namespace hvx::entry {

// Lists the accounts of ad hoc type 2 in the order the controller gives their identifiers. An
// identifier that resolves to no account, or to an account without a service, still gets an entry,
// with its flag false. Three identifiers of which one no longer resolves therefore give three
// entries, not two. An empty list can mean no such accounts or no controller.
std::vector<hvx::pairing::LocalOnlyAccount> SwapletHelperNeighboursAdapter::localOnlyAccounts() {
  std::vector<hvx::pairing::LocalOnlyAccount> accounts;
  std::shared_ptr<HVXDAccountController> controller = HVXDAccountController::sharedInstance();
  if (!controller) return accounts;
  for (const std::string& uniqueID : controller->accountsOfAdHocType(kSwapletLocalOnlyAdHocType)) {
    std::shared_ptr<HVXDAccount> account = controller->accountWithUniqueID(uniqueID);
    std::shared_ptr<HVXDService> service = account ? account->service() : nullptr;
    accounts.push_back({uniqueID, service && service->allowPendingMessagesForInactiveDevice()});
  }
  return accounts;
}

// A static function does the work, so there is no instance to look up and no null case here. An
// empty account list is passed on as it is.
void SwapletHelperNeighboursAdapter::markAllMessagesAsPendingDeleteForAccountsWithDestinationDevice(
    const std::vector<std::string>& accounts, const std::string& deviceUniqueID) {
  HVXDMessageStore::AllStores::markAllMessageAsPendingDeleteForAccountsWithDestinationDevice(accounts, deviceUniqueID);
}

// The shared_ptr declared in the condition holds the sync object until the call returns, even if
// the shared instance is replaced in the meantime. The other forwarding methods here rely on the
// same pattern.
void SwapletHelperNeighboursAdapter::synchronizeAccounts() {
  if (std::shared_ptr<HVXAccountSync> sync = HVXAccountSync::sharedInstance()) sync->synchronizeAccounts();
}

void SwapletHelperNeighboursAdapter::synchronizePreferredAccount() {
  if (std::shared_ptr<HVXAccountSync> sync = HVXAccountSync::sharedInstance()) sync->synchronizePreferredAccount();
}

// Both the daemon and the proxy it returns are tested, because an existing daemon may still hand
// back an empty broadcaster; in either case no client is told.
void SwapletHelperNeighboursAdapter::broadcastDeactivatePairedDevices() {
  std::shared_ptr<::HVXDaemon> daemon = ::HVXDaemon::sharedInstance();
  if (!daemon) return;
  if (::HVXDaemon::EventProxy proxy = daemon->broadcasterWithMessageContext(nullptr)) proxy->deactivatePairedDevices();
}

// This call goes to the key storage, while the cached sessions are reached through the OTR
// controller in the next method. A caller that wants both cleared has to make both calls. Neither
// method hops to another queue, so the caller must already be on the main one, as the names say.
void SwapletHelperNeighboursAdapter::removeSessionKeyForAllTokenFromMainQueue() {
  if (std::shared_ptr<HVXOTRKeyStorage> keys = HVXOTRKeyStorage::sharedInstance()) {
    keys->removeSessionKeyForAllTokenFromMainQueue();
  }
}

void SwapletHelperNeighboursAdapter::removeAllCachedSessionsFromMainQueue() {
  if (std::shared_ptr<HVXOTRController> otr = HVXOTRController::sharedInstance()) {
    otr->removeAllCachedSessionsFromMainQueue();
  }
}

void SwapletHelperNeighboursAdapter::resetAllSessions() {
  if (std::shared_ptr<HVXOTRController> otr = HVXOTRController::sharedInstance()) otr->resetAllSessions();
}

// An absent btuuid is handed on as absent, not replaced by an empty string, so the delivery
// controller can tell the two apart.
void SwapletHelperNeighboursAdapter::addUTunPeerWithDeviceUniqueIDBtuuid(const std::string& deviceUniqueID,
                                                                         const std::optional<std::string>& btuuid) {
  if (std::shared_ptr<HVXUTunDeliveryController> delivery = HVXUTunDeliveryController::sharedInstance()) {
    delivery->addUTunPeerWithDeviceUniqueIDBtuuid(deviceUniqueID, btuuid);
  }
}

// The reason is passed through without being interpreted or range-checked here.
void SwapletHelperNeighboursAdapter::removeUTunPeerWithDeviceUniqueIDBtuuidReason(
    const std::string& deviceUniqueID, const std::optional<std::string>& btuuid, int64_t reason) {
  if (std::shared_ptr<HVXUTunDeliveryController> delivery = HVXUTunDeliveryController::sharedInstance()) {
    delivery->removeUTunPeerWithDeviceUniqueIDBtuuidReason(deviceUniqueID, btuuid, reason);
  }
}

void SwapletHelperNeighboursAdapter::prepareForSwaplet() {
  if (std::shared_ptr<HVXUTunDeliveryController> delivery = HVXUTunDeliveryController::sharedInstance()) {
    delivery->prepareForSwaplet();
  }
}

void SwapletHelperNeighboursAdapter::updatecloudDeliveryStateOnDefaultPeer() {
  if (std::shared_ptr<HVXUTunDeliveryController> delivery = HVXUTunDeliveryController::sharedInstance()) {
    delivery->updatecloudDeliveryStateOnDefaultPeer();
  }
}

// This goes to the tunnel controller and names the device by cbuuid alone, whereas
// addUTunPeerWithDeviceUniqueIDBtuuid goes to the delivery controller with the device identifier
// and btuuid. Neither method calls the other.
void SwapletHelperNeighboursAdapter::addPairedDevice(const std::string& cbuuid) {
  if (std::shared_ptr<HVXUTunController> tunnel = HVXUTunController::sharedInstance()) tunnel->addPairedDevice(cbuuid);
}

void SwapletHelperNeighboursAdapter::tearDownEncryptionForDeviceUniqueIDCbuuid(const std::string& deviceUniqueID,
                                                                               const std::optional<std::string>& cbuuid) {
  if (std::shared_ptr<HVXUTunController> tunnel = HVXUTunController::sharedInstance()) {
    tunnel->tearDownEncryptionForDeviceUniqueIDCbuuid(deviceUniqueID, cbuuid);
  }
}

void SwapletHelperNeighboursAdapter::obliterateConnectionInfoWithCompletionOnMainQueue(
    std::function<void(bool obliterated)> completion) {
  if (std::shared_ptr<HVXUTunController> tunnel = HVXUTunController::sharedInstance()) {
    tunnel->obliterateConnectionInfoWithCompletionBlockCompletionQueue(std::move(completion), platform::Queue::main());
    return;
  }
  // Without a tunnel controller there is nothing to forget; the switch still ends.
  if (completion) platform::Queue::main().async([completion = std::move(completion)] { completion(true); });
}

}  // namespace hvx::entry
