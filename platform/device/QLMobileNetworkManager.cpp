/*
 * Keeps the fast-dormancy tokens in a mutex-guarded set, apart from the device facts, so a reload
 * leaves them alone.
 */
#include "platform/device/QLMobileNetworkManager.h"

#include "platform/instances/Instances.h"

std::shared_ptr<QLMobileNetworkManager> QLMobileNetworkManager::sharedInstance() {
  return hvx::Instances::sharedInstance<QLMobileNetworkManager>();
}

QLMobileNetworkManager::QLMobileNetworkManager(std::shared_ptr<platform::DeviceFactsStore> store)
    : store_(std::move(store)) {}

void QLMobileNetworkManager::addFastDormancyDisableToken(const std::string& token) {
  std::lock_guard lock(tokensMutex_);
  // The set holds a token once: after adding "a" twice, one removal releases it, so independent
  // holders need different tokens.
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
