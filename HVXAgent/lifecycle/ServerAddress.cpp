#include "HVXAgent/lifecycle/ServerAddress.h"

#include <algorithm>
#include <cctype>

namespace hvx::lifecycle {

std::optional<ServerAddress> serverAddressOfURL(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, std::min(authority.find_first_of("/?#"), authority.size()));
  // User information ends at the last '@', so an earlier '@' inside it doesn't end up in the host.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
    // Splitting at the first colon means an IPv6 host without brackets fails: "a::1" gives port
    // ":1", which isn't all digits.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  ServerAddress address{std::string(host), std::nullopt};
  // An empty port, as in "h:", counts as not written.
  if (!port.empty()) {
    // At most five digits reach stoll, so it can't overflow or throw; "99999" passes here and
    // fails the range check below.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      return std::nullopt;
    }
    const int64_t number = std::stoll(std::string(port));
    if (number < 1 || number > 65535) return std::nullopt;
    address.port = number;
  }
  return address;
}

}  // namespace hvx::lifecycle
