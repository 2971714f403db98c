#include "platform/device/NetworkChangeNotifier.h"

#include <utility>

#include "platform/instances/Instances.h"

std::shared_ptr<NetworkChangeNotifier> NetworkChangeNotifier::sharedInstance() {
  return hvx::Instances::sharedInstance<NetworkChangeNotifier>();
}

NetworkChangeNotifier::NetworkChangeNotifier(std::shared_ptr<platform::DeviceFactsStore> store)
    : store_(std::move(store)) {}

int64_t NetworkChangeNotifier::linkQualityForInterfaceType(int64_t interfaceType) const {
  const std::shared_ptr<const platform::DeviceFacts> facts = store_->snapshot();
  switch (interfaceType) {
    case kInterfaceTypeWiFi:
      // A Wi-Fi that cannot be used has no quality to speak of, whatever the file says of it.
      return facts->flag(platform::DeviceFlag::isWiFiUsable) ? facts->wiFiLinkQuality() : kLinkQualityUnusable;
    case kInterfaceTypeCellular: return facts->cellularLinkQuality();
    default: return kLinkQualityUnusable;
  }
}
