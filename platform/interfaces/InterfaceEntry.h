#pragma once

#include <net/if.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/HVXSockAddrWrapper.h"

namespace platform {

// One entry of the platform's interface list: an interface's name, its flags word (IFF_UP,
// IFF_LOOPBACK, IFF_POINTOPOINT, ...) and one address of it with its netmask and, on a
// point-to-point interface, the far end.
struct InterfaceEntry {
  std::optional<std::string> name;
  uint32_t flags = 0;
  std::optional<HVXSockAddrWrapper> address;
  std::optional<HVXSockAddrWrapper> netmask;
  std::optional<HVXSockAddrWrapper> destination;
};

// The per-interface values the enumeration reads, as the interface provider reports them.
inline constexpr uint32_t kInterfaceFunctionalTypeWiFi = 3;
inline constexpr uint32_t kInterfaceFunctionalTypeCellular = 5;
inline constexpr uint64_t kInterfaceExtendedFlagExpensive = 0x4000;
inline constexpr uint64_t kInterfaceExtendedFlagQuidlAllowed = 0x20000;  // what a Quidl wish demands
inline constexpr uint64_t kInterfaceExtendedFlagQuidl = 0x100000;
inline constexpr uint32_t kIPv6AddressFlagTentative = 0x02;
inline constexpr uint32_t kIPv6AddressFlagDuplicated = 0x04;
inline constexpr uint32_t kIPv6AddressFlagDetached = 0x08;
inline constexpr uint32_t kIPv6AddressFlagDeprecated = 0x10;
inline constexpr uint32_t kIPv6AddressFlagTemporary = 0x80;

}  // namespace platform
