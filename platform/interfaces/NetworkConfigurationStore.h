#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/instances/SharedInstance.h"
#include "platform/value/Value.h"

namespace platform {

// The state domain of the platform's network-configuration store, as the link layer reads it:
//   "State:/Network/Interface/<if>/IPv4" and ".../IPv6": {"Addresses": [text, ...]}
//   "State:/Network/Interface/<if>/WiFi": {"BSSID": data} for an interface the root's interface
//   file names as Wi-Fi with a BSSID.
// Any thread.
class NetworkConfigurationStore : public hvx::SharedInstance<NetworkConfigurationStore> {
 public:
  virtual ~NetworkConfigurationStore() = default;

  // The value under `key`, or none.
  virtual std::optional<hvx::Value> copyValue(const std::string& key) = 0;

  using ChangeHandler = std::function<void(const std::vector<std::string>& changedKeys)>;
  // Calls `handler` on the main queue with the keys that changed and match `pattern` (a shell
  // pattern over the whole key, fnmatch without flags: "*" also spans "/"), as often as they
  // change. Returns a token for removeChangeObserver; 0 when the store cannot watch (the
  // default: a store without changes) or the pattern is empty.
  virtual uint64_t addChangeObserver(const std::string& /*pattern*/, ChangeHandler /*handler*/) { return 0; }
  virtual void removeChangeObserver(uint64_t /*token*/) {}
};

// "State:/Network/Interface/<interfaceName>/<entity>".
std::string networkInterfaceStateKey(std::string_view interfaceName, std::string_view entity);

inline constexpr std::string_view kNetworkEntityIPv4 = "IPv4";
inline constexpr std::string_view kNetworkEntityIPv6 = "IPv6";
inline constexpr std::string_view kNetworkEntityWiFi = "WiFi";
inline constexpr std::string_view kNetworkAddressesKey = "Addresses";
inline constexpr std::string_view kNetworkBSSIDKey = "BSSID";

}  // namespace platform
