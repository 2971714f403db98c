#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// A TCP socket's state as the kernel's TCP information gives it (TCP_INFO).
struct TcpSocketInfo {
  uint8_t state = 0;  // TCP_ESTABLISHED (1) ... TCP_CLOSING (11)
  uint8_t retransmits = 0;
  uint32_t rttMicroseconds = 0;
  uint32_t rttVarianceMicroseconds = 0;
  uint32_t sendCongestionWindow = 0;  // in segments
  uint32_t sendMss = 0;
  uint32_t unacknowledged = 0;        // segments sent and not yet acknowledged
  uint32_t totalRetransmits = 0;
  uint32_t receiveSpace = 0;                  // bytes the receive window may grow to
  uint32_t lastDataReceivedMilliseconds = 0;  // since the last data came

  // "tcp <state name> rtt <µs>/<µs> cwnd <n> mss <n> unacked <n> retrans <n>/<n> rcv_space <n>
  // last_data_recv <ms>".
  std::string description() const;
};

// The TCP information of `fd`. None (with the errno in `error`) for a descriptor that is not a
// TCP socket. Needs no right. Any thread; does not block.
std::optional<TcpSocketInfo> tcpSocketInfo(int fd, int* error = nullptr);

// The sequence numbers of a TCP socket's next byte to send (after every byte the socket took,
// sent or not) and next byte expected from its peer (after every byte it received, read or not).
struct TcpSequenceNumbers {
  uint32_t nextToSend = 0;
  uint32_t nextToReceive = 0;
};

// Reads both by putting the socket in repair mode for the two reads (TCP_REPAIR, TCP_REPAIR_QUEUE,
// TCP_QUEUE_SEQ) and taking it out again without a window probe, so nothing is sent and the
// connection goes on as before. Needs CAP_NET_ADMIN in the socket's network namespace. None
// (with the errno in `error`: EPERM without the right, ENOPROTOOPT or EINVAL for a socket that
// is not TCP or listening) otherwise. Any thread; does not block.
std::optional<TcpSequenceNumbers> tcpSocketSequenceNumbers(int fd, int* error = nullptr);

}  // namespace platform
