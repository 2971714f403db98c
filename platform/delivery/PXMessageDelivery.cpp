#include "platform/delivery/PXMessageDelivery.h"

#include <mutex>

#include "platform/delivery/UnavailableMessageDelivery.h"

namespace {

std::mutex classMutex;
PXMessageDelivery::DeliveryClass installedClass;
PXMessageDelivery::DeliveryClass installedPushClass;

std::shared_ptr<PXMessageDelivery> newUnavailableDelivery() {
  return std::make_shared<hvx::delivery::UnavailableMessageDelivery>();
}

std::shared_ptr<PXMessageDelivery> newUnavailablePushDelivery() {
  return std::make_shared<hvx::delivery::UnavailableMessageDelivery>(hvx::delivery::UnavailableMessageDelivery::Kind::push);
}

}  // namespace

PXMessageDelivery::DeliveryClass PXMessageDelivery::HTTPMessageDeliveryClass() {
  std::lock_guard<std::mutex> lock(classMutex);
  if (installedClass) return installedClass;
  return newUnavailableDelivery;
}

void PXMessageDelivery::setHTTPMessageDeliveryClass(DeliveryClass deliveryClass) {
  std::lock_guard<std::mutex> lock(classMutex);
  installedClass = std::move(deliveryClass);
}

std::shared_ptr<PXMessageDelivery> PXMessageDelivery::newHTTPMessageDelivery() {
  std::shared_ptr<PXMessageDelivery> delivery = HTTPMessageDeliveryClass()();
  return delivery ? delivery : newUnavailableDelivery();
}

PXMessageDelivery::DeliveryClass PXMessageDelivery::VPNSMessageDeliveryClass() {
  std::lock_guard<std::mutex> lock(classMutex);
  if (installedPushClass) return installedPushClass;
  return newUnavailablePushDelivery;
}

void PXMessageDelivery::setVPNSMessageDeliveryClass(DeliveryClass deliveryClass) {
  std::lock_guard<std::mutex> lock(classMutex);
  installedPushClass = std::move(deliveryClass);
}

std::shared_ptr<PXMessageDelivery> PXMessageDelivery::newVPNSMessageDelivery() {
  std::shared_ptr<PXMessageDelivery> delivery = VPNSMessageDeliveryClass()();
  return delivery ? delivery : newUnavailablePushDelivery();
}
