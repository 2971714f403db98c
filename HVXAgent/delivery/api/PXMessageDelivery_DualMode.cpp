/*
 * Keeps one process-wide factory behind a mutex and makes deliveries through it.
 */
#include "HVXAgent/delivery/api/PXMessageDelivery_DualMode.h"

#include <mutex>

namespace {

std::mutex factoryMutex;
PXMessageDelivery_DualMode::Factory installedFactory;

}  // namespace

std::shared_ptr<PXMessageDelivery_DualMode> PXMessageDelivery_DualMode::initWithPreferedType(int64_t preferedType) {
  Factory factory;
  {
    std::lock_guard<std::mutex> lock(factoryMutex);
    // Copied so that the factory runs outside the lock and may itself call setFactory without
    // deadlocking.
    factory = installedFactory;
  }
  return factory ? factory(preferedType) : nullptr;
}

void PXMessageDelivery_DualMode::setFactory(Factory factory) {
  std::lock_guard<std::mutex> lock(factoryMutex);
  installedFactory = std::move(factory);
}
