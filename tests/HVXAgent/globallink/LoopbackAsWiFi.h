#pragma once

#include <net/if.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/instances/Instances.h"
#include "platform/interfaces/NetworkConfigurationStore.h"
#include "platform/interfaces/StaticNetworkConfigurationStore.h"
#include "platform/interfaces/fake/FakeInterfaceProvider.h"
#include "platform/value/Value.h"

namespace hvx::globallink_test {

// Lists loopback as the Wi-Fi interface "wlan0" at 127.0.0.1/8 with a BSSID, under loopback's
// real index so that datagrams of a link bound to it leave through it, and installs the provider
// and the store: a global link over the real sub-links then sends to loopback servers.
inline void installLoopbackAsWiFi(const std::shared_ptr<platform::FakeInterfaceProvider>& provider,
                                  const std::shared_ptr<platform::StaticNetworkConfigurationStore>& store) {
  provider->addInterface({.name = "wlan0", .index = if_nametoindex("lo"), .functionalType = 3});
  provider->addAddress("wlan0", "127.0.0.1", "255.0.0.0");
  hvx::ValueDictionary entity;
  entity.set(std::string(platform::kNetworkBSSIDKey), hvx::Value(hvx::Data{2, 0, 0, 0, 0, 1}));
  store->setValue(platform::networkInterfaceStateKey("wlan0", platform::kNetworkEntityWiFi),
                  hvx::Value(std::move(entity)));
  hvx::Instances::installForTesting<platform::InterfaceProvider>(provider);
  hvx::Instances::installForTesting<platform::NetworkConfigurationStore>(store);
}

}  // namespace hvx::globallink_test
