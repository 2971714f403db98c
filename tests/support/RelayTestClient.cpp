/*
 * Opens a loopback socket and cuts what arrives into single packets. connect() fixes the peer and,
 * in record mode, runs handshake() before the client is handed out. UDP takes one datagram per
 * packet, while both stream modes collect bytes in input_ through readMore() and take whole
 * records or packets off its front, so a partial one waits there for the next call. Bytes read
 * past the end of the handshake also stay in input_, where receive() looks first.
 */
#include "tests/support/RelayTestClient.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "HVXAgent/links/tcp/HVXTCPRecordFlights.h"

namespace hvx::test {
namespace {

// Needs at + 1 to lie inside `bytes`, which the callers check first; 0x01 0x02 gives 258.
size_t relayClientBigEndian16(const hvx::Data& bytes, size_t at) { return (size_t{bytes[at]} << 8) | bytes[at + 1]; }

}  // namespace

std::unique_ptr<RelayTestClient> RelayTestClient::connect(Transport transport, uint16_t port, std::string* error) {
  hvx::UniqueFd fd(::socket(AF_INET, (transport == Transport::udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0));
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On UDP this sends nothing: it sets the peer, so send() needs no address and datagrams from
  // other senders are filtered out.
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    *error = std::string("cannot reach 127.0.0.1:") + std::to_string(port) + ": " + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<RelayTestClient> client(new RelayTestClient(transport, std::move(fd)));
  // Asked after the connect, when the kernel has chosen the local address and port.
  socklen_t length = sizeof client->local_;
  ::getsockname(client->fd_.get(), reinterpret_cast<sockaddr*>(&client->local_), &length);
  if (transport == Transport::tls && !client->handshake(error)) return nullptr;
  return client;
}

bool RelayTestClient::writeAll(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    // A stream may take only part of the bytes, so the loop goes on with the rest; MSG_NOSIGNAL
    // makes a closed peer a false result instead of a SIGPIPE.
    const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes = bytes.subspan(static_cast<size_t>(sent));
  }
  return true;
}

bool RelayTestClient::send(std::span<const uint8_t> packet, bool channelData) {
  if (transport_ == Transport::udp) return ::send(fd_.get(), packet.data(), packet.size(), 0) == ssize_t(packet.size());
  hvx::Data framed(packet.begin(), packet.end());
  // Rounds up to a multiple of 4: 9 bytes become 12, and 12 stay 12. It comes before the record
  // header is written, so the length there covers the padding.
  if (channelData) framed.resize((framed.size() + 3) & ~size_t{3}, 0x14);
  if (transport_ == Transport::tls) {
    hvx::Data header(kHVXTCPDataRecordHeaderSize);
    HVXTCPWriteDataRecordHeader(header.data(), framed.size());
    framed.insert(framed.begin(), header.begin(), header.end());
  }
  return writeAll(framed);
}

bool RelayTestClient::readMore(double seconds) {
  pollfd watched{fd_.get(), POLLIN, 0};
  // A rest under one millisecond becomes a zero time-out, which only checks for bytes already
  // there.
  if (::poll(&watched, 1, static_cast<int>(seconds * 1000)) <= 0) return false;
  uint8_t buffer[16384];
  const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
  if (got <= 0) return false;
  input_.insert(input_.end(), buffer, buffer + got);
  return true;
}

std::optional<hvx::Data> RelayTestClient::nextRecord(double seconds) {
  // One deadline covers the whole record, so bytes that trickle in do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (input_.size() >= kHVXTCPRecordHeaderSize &&
        input_.size() >= kHVXTCPRecordHeaderSize + relayClientBigEndian16(input_, 3)) {
      const size_t length = kHVXTCPRecordHeaderSize + relayClientBigEndian16(input_, 3);
      hvx::Data record(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(length));
      input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(length));
      return record;
    }
    const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !readMore(left)) return std::nullopt;
  }
}

bool RelayTestClient::handshake(std::string* error) {
  if (!writeAll(kHVXTCPClientOpeningFlight)) {
    *error = "cannot write the opening flight";
    return false;
  }
  // The server's hello and hello done, then, after the second flight, its change-cipher
  // and a handshake record.
  bool helloDone = false;
  // Passes over handshake records until the hello done, at most eight of them with up to two
  // seconds for each; a record of another type ends the attempt.
  for (int i = 0; i < 8 && !helloDone; ++i) {
    std::optional<hvx::Data> record = nextRecord(2.0);
    if (!record || (*record)[0] != kHVXTCPRecordTypeHandshake || record->size() < 6) {
      *error = "no server hello done";
      return false;
    }
    helloDone = (*record)[5] == kHVXTCPHandshakeServerHelloDone;
  }
  if (!helloDone || !writeAll(kHVXTCPClientSecondFlight)) {
    *error = "no second flight";
    return false;
  }
  std::optional<hvx::Data> change = nextRecord(2.0);
  std::optional<hvx::Data> finished = nextRecord(2.0);
  if (!change || (*change)[0] != kHVXTCPRecordTypeChangeCipherSpec || !finished ||
      (*finished)[0] != kHVXTCPRecordTypeHandshake) {
    *error = "the server did not finish the pseudo-handshake";
    return false;
  }
  return true;
}

std::optional<hvx::Data> RelayTestClient::receive(double seconds) {
  if (transport_ == Transport::udp) {
    pollfd watched{fd_.get(), POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(seconds * 1000)) <= 0) return std::nullopt;
    // Larger than any UDP payload over IPv4, so no datagram is cut short.
    hvx::Data packet(65536);
    const ssize_t got = ::recv(fd_.get(), packet.data(), packet.size(), 0);
    // Zero is an empty datagram here, not an end of stream, and is returned as an empty packet.
    if (got < 0) return std::nullopt;
    packet.resize(static_cast<size_t>(got));
    lastStreamBytes_ = packet;
    return packet;
  }
  if (transport_ == Transport::tls) {
    std::optional<hvx::Data> record = nextRecord(seconds);
    // The length field at offset 2 needs four bytes after the record header. A record refused here
    // has already left input_.
    if (!record || (*record)[0] != kHVXTCPRecordTypeData || record->size() < kHVXTCPDataRecordHeaderSize + 4) {
      return std::nullopt;
    }
    lastStreamBytes_ = *record;
    hvx::Data area(record->begin() + kHVXTCPDataRecordHeaderSize, record->end());
    // Top bits 01 mark channel data with its 4-byte header; anything else is read with the 20-byte
    // STUN header. The length field leaves out header and padding, so a field of 5 keeps 9 bytes
    // of channel data, or 25 of a message.
    const bool channelData = (area[0] & 0xC0) == 0x40;
    const size_t length = channelData ? 4 + relayClientBigEndian16(area, 2) : 20 + relayClientBigEndian16(area, 2);
    if (length > area.size()) return std::nullopt;
    area.resize(length);
    return area;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (input_.size() >= 4) {
      const bool channelData = (input_[0] & 0xC0) == 0x40;
      const size_t length = (channelData ? 4 : 20) + relayClientBigEndian16(input_, 2);
      // Padding leaves the stream with its packet but is not returned: a length of 9 takes 12
      // bytes. Leaving the other 3 in input_ would make the next call read them as a header.
      const size_t taken = channelData ? (length + 3) & ~size_t{3} : length;
      if (input_.size() >= taken) {
        lastStreamBytes_.assign(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(taken));
        hvx::Data packet(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(length));
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(taken));
        return packet;
      }
    }
    const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !readMore(left)) return std::nullopt;
  }
}

}  // namespace hvx::test
