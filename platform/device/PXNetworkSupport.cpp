#include "platform/device/PXNetworkSupport.h"

#include <mutex>
#include <utility>

#include "platform/device/NetworkChangeNotifier.h"
#include "platform/instances/Instances.h"

std::shared_ptr<PXNetworkSupport> PXNetworkSupport::sharedInstance() {
  static std::once_flag factoryInstalled;
  std::call_once(factoryInstalled, [] {
    hvx::Instances::setFactory<PXNetworkSupport>([]() -> std::shared_ptr<PXNetworkSupport> {
      std::shared_ptr<platform::DeviceFactsStore> store = platform::DeviceFactsStore::shared();
      if (!store) return nullptr;
      return std::make_shared<PXNetworkSupport>(std::move(store));
    });
  });
  return hvx::Instances::sharedInstance<PXNetworkSupport>();
}

PXNetworkSupport::PXNetworkSupport(std::shared_ptr<platform::DeviceFactsStore> store) : store_(std::move(store)) {}

bool PXNetworkSupport::allowAnyNetwork() const { return store_->snapshot()->flag(platform::DeviceFlag::allowAnyNetwork); }

bool PXNetworkSupport::wiFiActiveAndReachable() const {
  return NetworkChangeNotifier(store_).linkQualityForInterfaceType(NetworkChangeNotifier::kInterfaceTypeWiFi) >
         NetworkChangeNotifier::kLinkQualityUnusable;
}
