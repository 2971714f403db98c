/*
 * Turns numeric address text into a socket address without any name lookup, trying IPv4 before
 * IPv6; inet_pton takes no "%eth0" suffix, so the scope id of an IPv6 result stays 0.
 */
#include "platform/interfaces/SockAddrText.h"

#include <arpa/inet.h>

namespace platform {

std::optional<HVXSockAddrWrapper> sockAddrFromText(const std::string& text, uint16_t port) {
  sockaddr_in in{};
  if (inet_pton(AF_INET, text.c_str(), &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    return HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&in));
  }
  sockaddr_in6 in6{};
  if (inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    return HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&in6));
  }
  return std::nullopt;
}

}  // namespace platform
