#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/base/UniqueFd.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/ReadSource.h"
#include "platform/value/Data.h"
#include "tools/hvx-relayd/RelayEndpoint.h"
#include "tools/hvx-relayd/RelayStreamReader.h"

namespace hvx::relayd {

class RelayServer;

// The relay server's sockets on one address: a UDP socket, a TCP listener in plain stream
// framing and one in record mode, each connection cut into packets for the server and its
// answers framed back (docs/formats.md, "Relay server"). Everything on one queue.
class RelayTransports {
 public:
  struct Ports {
    uint16_t udp = 0;
    uint16_t tcp = 0;
    uint16_t tls = 0;
    uint16_t realloc = 0;  // the UDP port relay sessions are moved to
  };

  // `server` gets every packet read; it may be set later, before open().
  RelayTransports(platform::Queue queue, RelayServer* server) : queue_(std::move(queue)), server_(server) {}
  void setServer(RelayServer* server) { server_ = server; }
  ~RelayTransports();
  RelayTransports(const RelayTransports&) = delete;
  RelayTransports& operator=(const RelayTransports&) = delete;

  // Binds `address` (numeric IPv4 or IPv6) with the ports asked for (0: any free one) and starts
  // reading. False with `error` set.
  bool open(const std::string& address, Ports asked, std::string* error);
  const Ports& ports() const { return ports_; }
  // The address with the realloc port.
  sockaddr_storage reallocAddress() const;

  // The server's sender: a datagram, or the framed packet on the endpoint's connection.
  void send(const RelayEndpoint& to, std::span<const uint8_t> packet, bool channelData);

 private:
  struct Connection {
    RelayEndpoint endpoint;
    hvx::UniqueFd fd;
    std::unique_ptr<platform::ReadSource> source;
    std::unique_ptr<RelayStreamReader> reader;
    hvx::Data output;  // bytes the socket has not taken yet
  };

  void readDatagrams(int fd, RelayTransport transport);
  void accept(int listener, RelayTransport transport);
  void readConnection(uint64_t id);
  void writeConnection(uint64_t id);
  void write(Connection& connection, std::span<const uint8_t> bytes);
  void close(uint64_t id);

  platform::Queue queue_;
  RelayServer* server_;
  sockaddr_storage address_{};
  Ports ports_;
  hvx::UniqueFd udp_;
  hvx::UniqueFd reallocUdp_;
  hvx::UniqueFd tcpListener_;
  hvx::UniqueFd tlsListener_;
  std::unique_ptr<platform::ReadSource> udpSource_;
  std::unique_ptr<platform::ReadSource> reallocSource_;
  std::unique_ptr<platform::ReadSource> tcpSource_;
  std::unique_ptr<platform::ReadSource> tlsSource_;
  std::map<uint64_t, std::unique_ptr<Connection>> connections_;
  uint64_t nextConnection_ = 1;
};

}  // namespace hvx::relayd
