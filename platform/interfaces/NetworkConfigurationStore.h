#pragma once

#include <optional>
#include <string>
#include <string_view>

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
};

// "State:/Network/Interface/<interfaceName>/<entity>".
std::string networkInterfaceStateKey(std::string_view interfaceName, std::string_view entity);

inline constexpr std::string_view kNetworkEntityIPv4 = "IPv4";
inline constexpr std::string_view kNetworkEntityIPv6 = "IPv6";
inline constexpr std::string_view kNetworkEntityWiFi = "WiFi";
inline constexpr std::string_view kNetworkAddressesKey = "Addresses";
inline constexpr std::string_view kNetworkBSSIDKey = "BSSID";

}  // namespace platform
