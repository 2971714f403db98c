#include "platform/delivery/PXMessageDelivery.h"

#include <mutex>

#include "platform/delivery/UnavailableMessageDelivery.h"

namespace {

std::mutex classMutex;
PXMessageDelivery::DeliveryClass installedClass;

std::shared_ptr<PXMessageDelivery> newUnavailableDelivery() {
  return std::make_shared<hvx::delivery::UnavailableMessageDelivery>();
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
