/*
 * Moves packets between the relay server and its sockets: two UDP sockets and two stream
 * listeners, one plain and one in record mode. Read sources on one queue call back here. Datagrams
 * go straight to the server, while stream bytes pass through the connection's reader first.
 * Answers return through send(), which picks the socket or connection from the endpoint the packet
 * came from. Connections are known by ID, so a callback or answer for one that has closed finds
 * nothing and is ignored.
 */
#include "tools/hvx-relayd/RelayTransports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/log/QLLog.h"
#include "tools/hvx-relayd/RelayServer.h"
#include "tools/hvx-relayd/RelayStreamFraming.h"
#include "tools/hvx-relayd/RelayStreamReader.h"

namespace hvx::relayd {
namespace {

// Limits the datagrams or accepts handled in one callback, so that a busy socket leaves the queue
// to the others.
constexpr int kRelayReadsPerTurn = 64;
constexpr size_t kRelayDatagramCapacity = 65536;
constexpr size_t kRelayStreamOutputLimit = size_t{1} << 20;

// Accepts numeric addresses only, since inet_pton resolves no names. The port stays zero until
// relaySetPort.
bool relayParseAddress(const std::string& text, sockaddr_storage* out) {
  std::memset(out, 0, sizeof *out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    return true;
  }
  return false;
}

socklen_t relayAddressLength(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

void relaySetPort(sockaddr_storage* address, uint16_t port) {
  if (address->ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(address)->sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in*>(address)->sin_port = htons(port);
  }
}

// A non-blocking socket bound to `address`:`port`; its port, or 0 with `error` set.
uint16_t relayBind(const sockaddr_storage& address, int type, uint16_t port, hvx::UniqueFd* out, std::string* error) {
  hvx::UniqueFd fd(::socket(address.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_storage bound = address;
  relaySetPort(&bound, port);
  const int one = 1;
  // Lets a restarted server bind its port while old connections are still in TIME_WAIT.
  if (type == SOCK_STREAM) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t length = relayAddressLength(bound);
  // The chain stops at the first failure, so errno belongs to the failed step. getsockname writes
  // the actual port into `bound`, which matters when port 0 was asked and the system chose one.
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&bound), length) != 0 ||
      (type == SOCK_STREAM && ::listen(fd.get(), 64) != 0) ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    *error = std::string("cannot listen on ") + relayAddressText(bound) + " (" +
             (type == SOCK_STREAM ? "tcp" : "udp") + "): " + std::strerror(errno);
    return 0;
  }
  *out = std::move(fd);
  return ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

}  // namespace

// Sources are cancelled before the members are destroyed, while their descriptors are still open.
// The four socket sources may be null if open() failed; a stored connection always has one.
RelayTransports::~RelayTransports() {
  for (auto& [id, connection] : connections_) connection->source->cancel();
  for (auto* source : {&udpSource_, &reallocSource_, &tcpSource_, &tlsSource_}) {
    if (*source) (*source)->cancel();
  }
}

bool RelayTransports::open(const std::string& address, Ports asked, std::string* error) {
  if (!relayParseAddress(address, &address_)) {
    *error = "--address " + address + " is no numeric IPv4 or IPv6 address";
    return false;
  }
  // Each port is replaced by the one really bound, and 0 means failure. Sockets opened before a
  // failure stay in their members until the object goes.
  ports_.udp = relayBind(address_, SOCK_DGRAM, asked.udp, &udp_, error);
  if (ports_.udp == 0) return false;
  ports_.tcp = relayBind(address_, SOCK_STREAM, asked.tcp, &tcpListener_, error);
  if (ports_.tcp == 0) return false;
  ports_.tls = relayBind(address_, SOCK_STREAM, asked.tls, &tlsListener_, error);
  if (ports_.tls == 0) return false;
  ports_.realloc = relayBind(address_, SOCK_DGRAM, asked.realloc, &reallocUdp_, error);
  if (ports_.realloc == 0) return false;
  udpSource_ = platform::ReadSource::createWatchedByQueue(
      udp_.get(), queue_, [this] { readDatagrams(udp_.get(), RelayTransport::udp); }, nullptr, error);
  reallocSource_ = platform::ReadSource::createWatchedByQueue(
      reallocUdp_.get(), queue_, [this] { readDatagrams(reallocUdp_.get(), RelayTransport::udpRealloc); }, nullptr,
      error);
  tcpSource_ = platform::ReadSource::createWatchedByQueue(
      tcpListener_.get(), queue_, [this] { accept(tcpListener_.get(), RelayTransport::tcp); }, nullptr, error);
  tlsSource_ = platform::ReadSource::createWatchedByQueue(
      tlsListener_.get(), queue_, [this] { accept(tlsListener_.get(), RelayTransport::tls); }, nullptr, error);
  return udpSource_ && reallocSource_ && tcpSource_ && tlsSource_;
}

// Only meaningful after open() has succeeded, as the port comes from the bound socket.
sockaddr_storage RelayTransports::reallocAddress() const {
  sockaddr_storage address = address_;
  relaySetPort(&address, ports_.realloc);
  return address;
}

void RelayTransports::readDatagrams(int fd, RelayTransport transport) {
  hvx::Data buffer(kRelayDatagramCapacity);
  for (int i = 0; i < kRelayReadsPerTurn; ++i) {
    RelayEndpoint from;
    from.transport = transport;
    socklen_t length = sizeof from.peer;
    const ssize_t got = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from.peer), &length);
    // Ends the turn on any error, including the usual one when nothing is left to read. An empty
    // datagram gives 0 and is still passed on.
    if (got < 0) return;
    server_->handlePacket(from, std::span<const uint8_t>(buffer.data(), static_cast<size_t>(got)));
  }
}

void RelayTransports::accept(int listener, RelayTransport transport) {
  for (int i = 0; i < kRelayReadsPerTurn; ++i) {
    auto connection = std::make_unique<Connection>();
    socklen_t length = sizeof connection->endpoint.peer;
    connection->fd = hvx::UniqueFd(::accept4(listener, reinterpret_cast<sockaddr*>(&connection->endpoint.peer),
                                             &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!connection->fd.valid()) return;
    // IDs are not reused, so a late callback cannot reach a newer connection.
    const uint64_t id = nextConnection_++;
    connection->endpoint.transport = transport;
    connection->endpoint.connection = id;
    connection->reader = std::make_unique<RelayStreamReader>(transport == RelayTransport::tls);
    // The callbacks capture the ID and not the connection, which may be gone when they run.
    connection->source = platform::ReadSource::createWatchedByQueue(
        connection->fd.get(), queue_, [this, id] { readConnection(id); }, [this, id] { writeConnection(id); });
    // Dropping the unique_ptr closes the accepted socket.
    if (!connection->source) continue;
    // An idle socket is almost always writable, so write events stay off until output is waiting.
    connection->source->setWriting(false);
    QLLog("stream client %@ connected", connection->endpoint.text());
    connections_.emplace(id, std::move(connection));
  }
}

void RelayTransports::readConnection(uint64_t id) {
  auto found = connections_.find(id);
  if (found == connections_.end()) return;
  Connection& connection = *found->second;
  uint8_t buffer[16384];
  const ssize_t got = ::recv(connection.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  // Nothing to read or an interrupted call is no failure. Of the rest, 0 means that the peer ended
  // its stream and a negative result is an error; both close the connection.
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got <= 0) return close(id);
  const RelayEndpoint endpoint = connection.endpoint;
  // `connection` is still used by the callbacks after a packet has been handled. That holds even
  // if handling closes it, because close() puts off freeing the record.
  const bool keep = connection.reader->take(
      std::span<const uint8_t>(buffer, static_cast<size_t>(got)),
      [this, &endpoint](std::span<const uint8_t> packet) { server_->handlePacket(endpoint, packet); },
      [this, &connection](std::span<const uint8_t> flight) { write(connection, flight); });
  if (!keep) close(id);
}

void RelayTransports::send(const RelayEndpoint& to, std::span<const uint8_t> packet, bool channelData) {
  // Answers leave by the socket the client wrote to, so they come from the port it expects.
  // Datagrams need no framing, and one that cannot be sent is simply lost.
  if (to.transport == RelayTransport::udp || to.transport == RelayTransport::udpRealloc) {
    ::sendto(to.transport == RelayTransport::udp ? udp_.get() : reallocUdp_.get(), packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&to.peer), relayAddressLength(to.peer));
    return;
  }
  auto found = connections_.find(to.connection);
  if (found == connections_.end()) return;
  hvx::Data framed = frameRelayStreamPacket(packet, channelData, to.transport == RelayTransport::tls);
  write(*found->second, framed);
}

void RelayTransports::write(Connection& connection, std::span<const uint8_t> bytes) {
  // Sends directly only when nothing is queued; otherwise these bytes would overtake earlier ones
  // and break the stream. If 60 of 100 bytes are taken, the other 40 are queued.
  if (connection.output.empty()) {
    const ssize_t sent = ::send(connection.fd.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // A failed send counts as nothing taken. A lasting error shows up again in writeConnection,
    // which closes the connection.
    const size_t taken = sent > 0 ? static_cast<size_t>(sent) : 0;
    if (taken == bytes.size()) return;
    bytes = bytes.subspan(taken);
  }
  // With output already pending, a framed packet is queued whole or dropped whole, so packet
  // boundaries survive. At 1,048,000 bytes pending, 500 more fit under the limit of 1,048,576, but
  // 1,000 do not.
  if (connection.output.size() + bytes.size() > kRelayStreamOutputLimit) return;  // a client that reads nothing
  connection.output.insert(connection.output.end(), bytes.begin(), bytes.end());
  connection.source->setWriting(true);
}

void RelayTransports::writeConnection(uint64_t id) {
  auto found = connections_.find(id);
  if (found == connections_.end()) return;
  Connection& connection = *found->second;
  const ssize_t sent =
      ::send(connection.fd.get(), connection.output.data(), connection.output.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0 && errno != EAGAIN && errno != EINTR) return close(id);
  if (sent > 0) connection.output.erase(connection.output.begin(), connection.output.begin() + sent);
  // Without this the source would keep firing on a writable socket with nothing to send.
  if (connection.output.empty()) connection.source->setWriting(false);
}

// Harmless to call twice: the second call no longer finds the ID.
void RelayTransports::close(uint64_t id) {
  auto found = connections_.find(id);
  if (found == connections_.end()) return;
  QLLog("stream client %@ closed", found->second->endpoint.text());
  found->second->source->cancel();
  // Must come before the move below, which leaves the map entry null.
  server_->endpointClosed(found->second->endpoint);
  // Its source may be running this very call: the record goes in a later turn.
  std::shared_ptr<Connection> ended(std::move(found->second));
  connections_.erase(found);
  // The empty task holds the last reference, so the record, its source and its descriptor are
  // released when the queue drops the task.
  queue_.async([ended] {});
}

}  // namespace hvx::relayd
