/*
 * Joins the fixed prefix, interface name and entity into a store key: "wlan0" and "IPv4" give
 * "State:/Network/Interface/wlan0/IPv4".
 */
#include "platform/interfaces/NetworkConfigurationStore.h"

namespace platform {

std::string networkInterfaceStateKey(std::string_view interfaceName, std::string_view entity) {
  std::string key = "State:/Network/Interface/";
  key.append(interfaceName);
  key += '/';
  key.append(entity);
  return key;
}

}  // namespace platform
