#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/interfaces/HVXInterfaceAddress.h"
#include "platform/interfaces/InterfaceEntry.h"

using HVXInterfaceAddressList = std::vector<std::shared_ptr<HVXInterfaceAddress>>;

// The per-interface queries of the enumeration, over the installed platform::InterfaceProvider;
// each answers 0 on any failure. Any thread.
uint32_t getFunctionalType(const platform::InterfaceEntry& entry);
uint64_t getExtendedFlags(const std::string& interfaceName, int family);
uint32_t getIPv6Flags(const std::string& interfaceName, const sockaddr_in6& address);

namespace platform {

struct LocalInterfaceOptions {
  uint32_t ipVersion = 0;  // 0 IPv4, 1 IPv6, any other value both
  bool wantsQuidl = false;
  bool wantsWiFi = false;
  bool wantsCellular = false;
  uint16_t port = 0;       // host byte order; written into every record's address
};

// The local interface addresses usable for the link layer, in the interface list's order: only
// up, non-loopback Wi-Fi interfaces (when wanted), the cellular data interface named
// `cellularDataInterfaceName` (when cellular is wanted; with none, logged and no cellular
// interface), the Quidl interface only when wanted; no tentative, duplicated, detached or
// deprecated IPv6 address, only the temporary IPv6 addresses of an interface that has any, and
// no IPv4 address in 209.0.0.0/8. None when the interface list cannot be read or no entry got
// past the tests; an empty list when entries did but no record could be built. Any thread.
std::optional<HVXInterfaceAddressList> createLocalInterfaceAddressList(
    const LocalInterfaceOptions& options, const std::optional<std::string>& cellularDataInterfaceName);

}  // namespace platform
