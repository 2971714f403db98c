/*
 * Gets an unbound channel from the shared manager, or null when there is no manager.
 */
#include "HVXAgent/pairing/api/HVXClientChannel.h"
#include "HVXAgent/pairing/api/HVXClientChannelManager.h"

std::shared_ptr<HVXClientChannel> HVXClientChannel::init() {
  std::shared_ptr<HVXClientChannelManager> manager = HVXClientChannelManager::sharedInstance();
  return manager ? manager->newClientChannel() : nullptr;
}
