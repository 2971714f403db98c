#include "HVXAgent/links/api/HVXGlobalLink.h"

std::shared_ptr<HVXGlobalLink> HVXGlobalLink::initWithDeviceUniqueIDCbuuid(
    const std::optional<std::string>& deviceUniqueID, const std::string& cbuuid) {
  std::shared_ptr<HVXGlobalLinkFactory> factory = HVXGlobalLinkFactory::sharedInstance();
  return factory ? factory->globalLinkWithDeviceUniqueIDCbuuid(deviceUniqueID, cbuuid) : nullptr;
}

std::shared_ptr<HVXUDPGlobalLink> HVXUDPGlobalLink::initWithDeviceUniqueIDCbuuid(
    const std::optional<std::string>& deviceUniqueID, const std::string& cbuuid) {
  std::shared_ptr<HVXGlobalLinkFactory> factory = HVXGlobalLinkFactory::sharedInstance();
  return factory ? factory->udpGlobalLinkWithDeviceUniqueIDCbuuid(deviceUniqueID, cbuuid) : nullptr;
}
