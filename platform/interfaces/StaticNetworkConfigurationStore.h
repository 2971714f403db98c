#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/interfaces/NetworkConfigurationStore.h"

namespace platform {

// A network-configuration store holding the values it is given (tests, and a root without a
// live watch). Any thread.
class StaticNetworkConfigurationStore : public NetworkConfigurationStore {
 public:
  // Sets (a value) or removes (none) the value under `key`.
  void setValue(const std::string& key, std::optional<hvx::Value> value);
  std::optional<hvx::Value> copyValue(const std::string& key) override;

 private:
  std::mutex mutex_;
  std::map<std::string, hvx::Value> values_;
};

}  // namespace platform
