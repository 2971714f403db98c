#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hvx::lifecycle {

// The server a URL names: the host of its authority and, when written, its port.
struct ServerAddress {
  std::string host;
  std::optional<int64_t> port;
};

// "scheme://host[:port][/...]" (an IPv6 host in brackets, without them here); none for a URL
// without a host (a file: URL of a local bag), an unparsable one or a port that is not a
// number in 1..65535. Pure.
std::optional<ServerAddress> serverAddressOfURL(std::string_view url);

}  // namespace hvx::lifecycle
