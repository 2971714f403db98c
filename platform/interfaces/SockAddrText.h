#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/HVXSockAddr.h"

namespace platform {

// An address text ("192.0.2.1", "fe80::1") as a socket address with port 0; none when it does
// not parse.
std::optional<HVXSockAddrWrapper> sockAddrFromText(const std::string& text, uint16_t port = 0);

}  // namespace platform
