#include "HVXAgent/entry/LinkDeliveryAdapter.h"

#include <memory>

#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"

namespace hvx::entry {
namespace {

template <class Call>
void tell(Call call) {
  if (std::shared_ptr<HVXUTunDeliveryController> controller = HVXUTunDeliveryController::sharedInstance()) {
    call(*controller);
  }
}

hvx::ValueDictionary statistics(hvx::ValueDictionary (HVXUTunDeliveryController::*read)() const) {
  std::shared_ptr<HVXUTunDeliveryController> controller = HVXUTunDeliveryController::sharedInstance();
  return controller ? (controller.get()->*read)() : hvx::ValueDictionary{};
}

}  // namespace

void LinkDeliveryAdapter::defaultPeerConnectivityChanged(bool connected) {
  tell([connected](HVXUTunDeliveryController& controller) { controller.defaultPeerConnectivityChanged(connected); });
}

void LinkDeliveryAdapter::defaultPeerCloudConnectivityChanged(bool connected) {
  tell([connected](HVXUTunDeliveryController& controller) {
    controller.defaultPeerCloudConnectivityChanged(connected);
  });
}

void LinkDeliveryAdapter::defaultPeerNearbyChanged(bool nearby) {
  tell([nearby](HVXUTunDeliveryController& controller) { controller.defaultPeerNearbyChanged(nearby); });
}

void LinkDeliveryAdapter::defaultPeerAwakeStateChanged(bool awake) {
  tell([awake](HVXUTunDeliveryController& controller) { controller.defaultPeerAwakeStateChanged(awake); });
}

void LinkDeliveryAdapter::enableConnectionForDefaultPairedDevice(bool enabled) {
  tell([enabled](HVXUTunDeliveryController& controller) {
    controller.enableConnectionForDefaultPairedDevice(enabled);
  });
}

bool LinkDeliveryAdapter::isPeerForPhoneVelithLocalMessage(const std::string& cbUUID) const {
  std::shared_ptr<HVXUTunDeliveryController> controller = HVXUTunDeliveryController::sharedInstance();
  return controller && controller->isPeerForPhoneVelithLocalMessage(cbUUID);
}

void LinkDeliveryAdapter::unlockVelithPeer(const std::string& cbUUID) {
  tell([&cbUUID](HVXUTunDeliveryController& controller) { controller.unlockVelithPeer(cbUUID); });
}

void LinkDeliveryAdapter::unlockAllVelithPeers() {
  tell([](HVXUTunDeliveryController& controller) { controller.unlockAllVelithPeers(); });
}

bool LinkDeliveryAdapter::isPresent() const {
  std::shared_ptr<HVXUTunDeliveryController> controller = HVXUTunDeliveryController::sharedInstance();
  return controller && controller->isPresent();
}

hvx::ValueDictionary LinkDeliveryAdapter::syncPriorityMessageStatistics() const {
  return statistics(&HVXUTunDeliveryController::syncPriorityMessageStatistics);
}

hvx::ValueDictionary LinkDeliveryAdapter::defaultPriorityMessageStatistics() const {
  return statistics(&HVXUTunDeliveryController::defaultPriorityMessageStatistics);
}

hvx::ValueDictionary LinkDeliveryAdapter::urgentPriorityMessageStatistics() const {
  return statistics(&HVXUTunDeliveryController::urgentPriorityMessageStatistics);
}

hvx::ValueDictionary LinkDeliveryAdapter::urgentCloudPriorityMessageStatistics() const {
  return statistics(&HVXUTunDeliveryController::urgentCloudPriorityMessageStatistics);
}

hvx::ValueDictionary LinkDeliveryAdapter::sendingMessageStatistics() const {
  return statistics(&HVXUTunDeliveryController::sendingMessageStatistics);
}

hvx::ValueDictionary LinkDeliveryAdapter::queuedIncomingMessageDictionary() const {
  return statistics(&HVXUTunDeliveryController::queuedIncomingMessageDictionary);
}

}  // namespace hvx::entry
