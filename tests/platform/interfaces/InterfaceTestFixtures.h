#pragma once

#include <memory>
#include <string>

#include "platform/instances/Instances.h"
#include "platform/interfaces/StaticNetworkConfigurationStore.h"
#include "platform/interfaces/fake/FakeInterfaceProvider.h"

namespace hvx::test {

// A fake interface provider and a static network-configuration store installed as the
// process's, removed again when the object goes.
class InstalledInterfaceFakes {
 public:
  InstalledInterfaceFakes() {
    hvx::Instances::installForTesting<platform::InterfaceProvider>(provider);
    hvx::Instances::installForTesting<platform::NetworkConfigurationStore>(store);
  }
  ~InstalledInterfaceFakes() { hvx::Instances::resetForTesting(); }
  InstalledInterfaceFakes(const InstalledInterfaceFakes&) = delete;
  InstalledInterfaceFakes& operator=(const InstalledInterfaceFakes&) = delete;

  // Gives the interface a Wi-Fi entity with this BSSID in the store.
  void setBSSID(const std::string& interfaceName, hvx::Data bssid) {
    hvx::ValueDictionary entity;
    entity.set(std::string(platform::kNetworkBSSIDKey), hvx::Value(std::move(bssid)));
    store->setValue(platform::networkInterfaceStateKey(interfaceName, platform::kNetworkEntityWiFi),
                    hvx::Value(std::move(entity)));
  }

  std::shared_ptr<platform::FakeInterfaceProvider> provider = std::make_shared<platform::FakeInterfaceProvider>();
  std::shared_ptr<platform::StaticNetworkConfigurationStore> store =
      std::make_shared<platform::StaticNetworkConfigurationStore>();
};

}  // namespace hvx::test
