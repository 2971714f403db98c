#include "platform/device/QLMobileNetworkManager.h"

#include "platform/instances/Instances.h"

std::shared_ptr<QLMobileNetworkManager> QLMobileNetworkManager::sharedInstance() {
  return hvx::Instances::sharedInstance<QLMobileNetworkManager>();
}

std::shared_ptr<QLMobileNetworkManager> QLMobileNetworkManager::overSharedFacts() {
  std::shared_ptr<platform::DeviceFactsStore> store = platform::DeviceFactsStore::shared();
  if (!store) return nullptr;
  return std::make_shared<QLMobileNetworkManager>(std::move(store));
}

QLMobileNetworkManager::QLMobileNetworkManager(std::shared_ptr<platform::DeviceFactsStore> store)
    : store_(std::move(store)) {}

void QLMobileNetworkManager::addFastDormancyDisableToken(const std::string& token) {
  std::lock_guard lock(tokensMutex_);
  fastDormancyTokens_.insert(token);
}

void QLMobileNetworkManager::removeFastDormancyDisableToken(const std::string& token) {
  std::lock_guard lock(tokensMutex_);
  fastDormancyTokens_.erase(token);
}

bool QLMobileNetworkManager::isFastDormancyDisabled() const {
  std::lock_guard lock(tokensMutex_);
  return !fastDormancyTokens_.empty();
}
