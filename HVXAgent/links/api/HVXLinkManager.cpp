/*
 * Obtains a link manager from the installed factory, passing the weak delegate on; without a
 * factory the result is null.
 */
#include "HVXAgent/links/api/HVXLinkManager.h"

std::shared_ptr<HVXLinkManager> HVXLinkManager::initWithDelegate(std::weak_ptr<HVXLinkDelegate> delegate) {
  std::shared_ptr<HVXLinkManagerFactory> factory = HVXLinkManagerFactory::sharedInstance();
  if (!factory) return nullptr;
  return factory->linkManagerWithDelegate(std::move(delegate));
}
