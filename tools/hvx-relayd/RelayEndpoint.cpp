/*
 * Puts a client's endpoint into words. The text is more than display: operator== compares it, so a
 * change to the format also changes which endpoints count as the same client.
 */
#include "tools/hvx-relayd/RelayEndpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace hvx::relayd {

const char* relayTransportName(RelayTransport transport) {
  switch (transport) {
    case RelayTransport::udp:
      return "udp";
    case RelayTransport::tcp:
      return "tcp";
    case RelayTransport::tls:
      return "tls";
    case RelayTransport::udpRealloc:
      return "udp-realloc";
  }
  return "udp";
}

std::string relayAddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    // The brackets keep the address's own colons apart from the port, as in [::1]:5000.
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  // A peer that was never filled in has family 0 and ends here.
  return "?";
}

std::string RelayEndpoint::text() const {
  std::string name = relayTransportName(transport);
  // Only stream transports show the connection number, so for UDP the field has no effect on
  // equality.
  if (transport == RelayTransport::tcp || transport == RelayTransport::tls) name += "#" + std::to_string(connection);
  return name + " " + relayAddressText(peer);
}

}  // namespace hvx::relayd
