#pragma once

#include <cstdint>
#include <optional>

#include "platform/interfaces/LocalInterfaceEnumeration.h"

namespace hvx {

// The local interface addresses a UDP link, the global link and the relay links may talk
// through (platform::createLocalInterfaceAddressList), with the cellular data interface that the
// shared HVXCellularLinkMonitor names. `ipVersion` 0 IPv4, 1 IPv6, other values both; `port` in
// host byte order. Any thread.
std::optional<HVXInterfaceAddressList> _createNetworkInterfaceArrayWithOptions(uint32_t ipVersion, bool wantsQuidl,
                                                                              bool wantsWiFi, bool wantsCellular,
                                                                              uint16_t port);

}  // namespace hvx
