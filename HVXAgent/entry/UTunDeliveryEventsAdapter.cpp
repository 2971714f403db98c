#include "HVXAgent/entry/UTunDeliveryEventsAdapter.h"

#include <memory>

#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"

namespace hvx::entry {

void UTunDeliveryEventsAdapter::enableConnectionForDefaultPairedDevice(bool enabled) {
  if (std::shared_ptr<HVXUTunDeliveryController> delivery = HVXUTunDeliveryController::sharedInstance()) {
    delivery->enableConnectionForDefaultPairedDevice(enabled);
  }
}

void UTunDeliveryEventsAdapter::lockVelithPeerBtUUID(const std::string& deviceUniqueID, const std::string& cbuuid) {
  if (std::shared_ptr<HVXUTunDeliveryController> delivery = HVXUTunDeliveryController::sharedInstance()) {
    delivery->lockVelithPeerBtUUID(deviceUniqueID, cbuuid);
  }
}

void UTunDeliveryEventsAdapter::velithCandidateFailed(const std::string& cbuuid, const std::string& deviceUniqueID) {
  std::shared_ptr<HVXUTunDeliveryController> delivery = HVXUTunDeliveryController::sharedInstance();
  if (delivery && delivery->pendingVelithPeerID(cbuuid) == deviceUniqueID) delivery->tryNextVelithPeer(cbuuid);
}

}  // namespace hvx::entry
