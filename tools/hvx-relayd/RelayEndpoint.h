#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace hvx::relayd {

// How a client reaches the relay server: UDP datagrams (on the main port, or on the port that
// relay sessions are moved to), or one TCP connection in plain stream framing or in record mode.
enum class RelayTransport { udp, tcp, tls, udpRealloc };

const char* relayTransportName(RelayTransport transport);

// Where a client's packets come from and its answers go: the transport, the stream connection
// (0 for UDP) and the client's address as the server saw it.
struct RelayEndpoint {
  RelayTransport transport = RelayTransport::udp;
  uint64_t connection = 0;
  sockaddr_storage peer{};

  // "udp 127.0.0.1:5000", "udp-realloc 127.0.0.1:5000", "tcp#3 127.0.0.1:41000": equal for the
  // same client.
  std::string text() const;
  bool operator==(const RelayEndpoint& other) const { return text() == other.text(); }
};

// "ADDRESS:PORT" ("[ADDRESS]:PORT" for IPv6) of an IPv4 or IPv6 socket address.
std::string relayAddressText(const sockaddr_storage& address);

}  // namespace hvx::relayd
