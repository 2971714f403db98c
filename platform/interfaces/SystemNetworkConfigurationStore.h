#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "platform/interfaces/NetworkConfigurationStore.h"
#include "platform/interfaces/SystemInterfaceProvider.h"

namespace platform {

// The store over the host: each interface's "IPv4" and "IPv6" entities list the addresses the
// provider lists for it (read at each call), and its "WiFi" entity holds the BSSID the interface
// file gives it. Changes of the address entities come from an rtnetlink watch of the host's
// address groups, opened by the first observer and read on the main queue. Any thread.
class SystemNetworkConfigurationStore : public NetworkConfigurationStore {
 public:
  explicit SystemNetworkConfigurationStore(std::shared_ptr<SystemInterfaceProvider> provider);
  // The store over the current root's interface provider.
  static std::shared_ptr<NetworkConfigurationStore> forCurrentRoot();

  ~SystemNetworkConfigurationStore() override;

  std::optional<hvx::Value> copyValue(const std::string& key) override;
  uint64_t addChangeObserver(const std::string& pattern, ChangeHandler handler) override;
  void removeChangeObserver(uint64_t token) override;

 private:
  struct Observer {
    std::string pattern;
    ChangeHandler handler;
  };
  bool startWatchLocked();
  void readAddressChanges();

  std::shared_ptr<SystemInterfaceProvider> provider_;
  std::mutex mutex_;
  std::map<uint64_t, Observer> observers_;
  uint64_t nextToken_ = 1;
  int watchFd_ = -1;
  std::unique_ptr<class ReadSource> watch_;
};

}  // namespace platform
