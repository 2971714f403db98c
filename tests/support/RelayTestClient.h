#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/base/UniqueFd.h"
#include "platform/value/Data.h"

namespace hvx::test {

// A raw relay client on 127.0.0.1 for tests against a started hvx-relayd: UDP datagrams, or a
// TCP connection with the relay stream framing (channel data padded with 0x14 to 4 bytes), plain
// or in record mode after the TCP link's own client flights. Its reads are cut independently of
// the server's code; every wait is bounded.
class RelayTestClient {
 public:
  enum class Transport { udp, tcp, tls };

  // Connects to `port` of 127.0.0.1 (record mode: through the whole pseudo-handshake). Null with
  // `error` set.
  static std::unique_ptr<RelayTestClient> connect(Transport transport, uint16_t port, std::string* error);

  // Sends one packet, framed for the transport; `channelData` pads it on the streams.
  bool send(std::span<const uint8_t> packet, bool channelData = false);
  // The next packet within `seconds`; none when nothing came (or the stream ended).
  std::optional<hvx::Data> receive(double seconds = 2.0);
  // The stream bytes of the last packet received (padding included; record mode: the record).
  const hvx::Data& lastStreamBytes() const { return lastStreamBytes_; }
  const sockaddr_in& localAddress() const { return local_; }
  Transport transport() const { return transport_; }

 private:
  RelayTestClient(Transport transport, hvx::UniqueFd fd) : transport_(transport), fd_(std::move(fd)) {}
  bool writeAll(std::span<const uint8_t> bytes);
  // Reads more stream bytes within `seconds`; false on a time-out or the stream's end.
  bool readMore(double seconds);
  // The next whole record within `seconds` (record mode).
  std::optional<hvx::Data> nextRecord(double seconds);
  bool handshake(std::string* error);

  Transport transport_;
  hvx::UniqueFd fd_;
  sockaddr_in local_{};
  hvx::Data input_;
  hvx::Data lastStreamBytes_;
};

}  // namespace hvx::test
