#include "platform/interfaces/SystemNetworkConfigurationStore.h"

#include <arpa/inet.h>

#include <string_view>

namespace platform {
namespace {

constexpr std::string_view kInterfaceStatePrefix = "State:/Network/Interface/";

std::string addressText(const HVXSockAddrWrapper& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.family() == AF_INET6) {
    inet_ntop(AF_INET6, &address.sa6()->sin6_addr, text, sizeof text);
  } else {
    inet_ntop(AF_INET, &address.sa4()->sin_addr, text, sizeof text);
  }
  return text;
}

}  // namespace

SystemNetworkConfigurationStore::SystemNetworkConfigurationStore(std::shared_ptr<SystemInterfaceProvider> provider)
    : provider_(std::move(provider)) {}

std::shared_ptr<NetworkConfigurationStore> SystemNetworkConfigurationStore::forCurrentRoot() {
  auto provider = std::dynamic_pointer_cast<SystemInterfaceProvider>(SystemInterfaceProvider::forCurrentRoot());
  return std::make_shared<SystemNetworkConfigurationStore>(std::move(provider));
}

std::optional<hvx::Value> SystemNetworkConfigurationStore::copyValue(const std::string& key) {
  if (!provider_ || key.rfind(kInterfaceStatePrefix, 0) != 0) return std::nullopt;
  const std::string rest = key.substr(kInterfaceStatePrefix.size());
  const size_t slash = rest.find('/');
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  const std::string name = rest.substr(0, slash);
  const std::string entity = rest.substr(slash + 1);

  if (entity == kNetworkEntityWiFi) {
    auto kinds = provider_->kinds().find(name);
    if (kinds == provider_->kinds().end() || !kinds->second.bssid) return std::nullopt;
    hvx::ValueDictionary wifi;
    wifi.set(std::string(kNetworkBSSIDKey), hvx::Value(*kinds->second.bssid));
    return hvx::Value(std::move(wifi));
  }
  if (entity != kNetworkEntityIPv4 && entity != kNetworkEntityIPv6) return std::nullopt;
  const sa_family_t family = entity == kNetworkEntityIPv4 ? AF_INET : AF_INET6;
  std::optional<std::vector<InterfaceEntry>> entries = provider_->interfaceList(nullptr);
  if (!entries) return std::nullopt;
  hvx::Value::Array addresses;
  for (const InterfaceEntry& entry : *entries) {
    if (entry.name == name && entry.address && entry.address->family() == family) {
      addresses.push_back(hvx::Value(addressText(*entry.address)));
    }
  }
  if (addresses.empty()) return std::nullopt;
  hvx::ValueDictionary state;
  state.set(std::string(kNetworkAddressesKey), hvx::Value(std::move(addresses)));
  return hvx::Value(std::move(state));
}

}  // namespace platform
