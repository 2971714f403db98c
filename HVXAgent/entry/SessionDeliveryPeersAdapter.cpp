#include "HVXAgent/entry/SessionDeliveryPeersAdapter.h"

#include <memory>

#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"

namespace hvx::entry {

void SessionDeliveryPeersAdapter::velithSessionEnded(const std::string& sessionID) {
  std::shared_ptr<HVXUTunDeliveryController> delivery = HVXUTunDeliveryController::sharedInstance();
  if (!delivery) return;
  delivery->removeUTunPeerWithSessionIDReason(sessionID, 0);
  delivery->unlockVelithPeer(sessionID);
}

void SessionDeliveryPeersAdapter::defaultPeerSetLinkPreferences(const std::string& serviceName) {
  if (std::shared_ptr<HVXUTunDeliveryController> delivery = HVXUTunDeliveryController::sharedInstance()) {
    delivery->defaultPeerSetLinkPreferences(serviceName);
  }
}

}  // namespace hvx::entry
