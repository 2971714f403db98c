#pragma once

#include <memory>

#include "platform/interfaces/NetworkConfigurationStore.h"
#include "platform/interfaces/SystemInterfaceProvider.h"

namespace platform {

// The store over the host: each interface's "IPv4" and "IPv6" entities list the addresses the
// provider lists for it (read at each call), and its "WiFi" entity holds the BSSID the interface
// file gives it. Any thread.
class SystemNetworkConfigurationStore : public NetworkConfigurationStore {
 public:
  explicit SystemNetworkConfigurationStore(std::shared_ptr<SystemInterfaceProvider> provider);
  // The store over the current root's interface provider.
  static std::shared_ptr<NetworkConfigurationStore> forCurrentRoot();

  std::optional<hvx::Value> copyValue(const std::string& key) override;

 private:
  std::shared_ptr<SystemInterfaceProvider> provider_;
};

}  // namespace platform
