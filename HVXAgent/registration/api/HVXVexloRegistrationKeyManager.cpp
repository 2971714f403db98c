/*
 * Hands key loading to a global queue, so the caller does not wait for it.
 */
#include "HVXAgent/registration/api/HVXVexloRegistrationKeyManager.h"

#include <memory>

#include "platform/runtime/Queue.h"

bool HVXVexloRegistrationKeyManager::setupKeys() {
  platform::Queue::global(platform::QualityOfService::UserInitiated).async([] {
    // Looked up when the block runs; with no manager installed by then, nothing is loaded,
    // although the caller already received true.
    if (std::shared_ptr<HVXVexloRegistrationKeyManager> manager = sharedInstance()) manager->loadKeysForSetup();
  });
  return true;
}
