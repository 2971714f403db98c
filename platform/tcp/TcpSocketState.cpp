#include "platform/tcp/TcpSocketState.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

namespace platform {

namespace {

const char* tcpStateName(uint8_t state) {
  static const char* const kNames[] = {"(none)",    "established", "syn-sent", "syn-received", "fin-wait-1", "fin-wait-2",
                                       "time-wait", "closed",      "close-wait", "last-ack",   "listen",     "closing"};
  return state < sizeof kNames / sizeof kNames[0] ? kNames[state] : "(unknown)";
}

bool tcpSetOption(int fd, int option, int value, int* error) {
  if (::setsockopt(fd, IPPROTO_TCP, option, &value, sizeof value) == 0) return true;
  if (error) *error = errno;
  return false;
}

// One queue's next sequence number; the socket is in repair mode.
bool tcpQueueSequence(int fd, int queue, uint32_t* sequence, int* error) {
  if (!tcpSetOption(fd, TCP_REPAIR_QUEUE, queue, error)) return false;
  socklen_t length = sizeof *sequence;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_QUEUE_SEQ, sequence, &length) == 0 && length == sizeof *sequence) return true;
  if (error) *error = errno ? errno : EINVAL;
  return false;
}

}  // namespace

std::string TcpSocketInfo::description() const {
  char text[256];
  std::snprintf(text, sizeof text,
                "tcp %s rtt %u/%u cwnd %u mss %u unacked %u retrans %u/%u rcv_space %u last_data_recv %u",
                tcpStateName(state), rttMicroseconds, rttVarianceMicroseconds, sendCongestionWindow, sendMss,
                unacknowledged, static_cast<unsigned>(retransmits), totalRetransmits, receiveSpace,
                lastDataReceivedMilliseconds);
  return text;
}

std::optional<TcpSocketInfo> tcpSocketInfo(int fd, int* error) {
  tcp_info raw{};
  socklen_t length = sizeof raw;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &raw, &length) != 0) {
    if (error) *error = fd < 0 ? EBADF : errno;
    return std::nullopt;
  }
  TcpSocketInfo info;
  info.state = raw.tcpi_state;
  info.retransmits = raw.tcpi_retransmits;
  info.rttMicroseconds = raw.tcpi_rtt;
  info.rttVarianceMicroseconds = raw.tcpi_rttvar;
  info.sendCongestionWindow = raw.tcpi_snd_cwnd;
  info.sendMss = raw.tcpi_snd_mss;
  info.unacknowledged = raw.tcpi_unacked;
  info.totalRetransmits = raw.tcpi_total_retrans;
  info.receiveSpace = raw.tcpi_rcv_space;
  info.lastDataReceivedMilliseconds = raw.tcpi_last_data_recv;
  return info;
}

std::optional<TcpSequenceNumbers> tcpSocketSequenceNumbers(int fd, int* error) {
  if (fd < 0) {
    if (error) *error = EBADF;
    return std::nullopt;
  }
  if (!tcpSetOption(fd, TCP_REPAIR, TCP_REPAIR_ON, error)) return std::nullopt;
  TcpSequenceNumbers numbers;
  const bool read = tcpQueueSequence(fd, TCP_SEND_QUEUE, &numbers.nextToSend, error) &&
                    tcpQueueSequence(fd, TCP_RECV_QUEUE, &numbers.nextToReceive, error);
  // Out of repair mode on every path; no window probe, so the peer sees nothing of it.
  int ignored = 0;
  tcpSetOption(fd, TCP_REPAIR_QUEUE, TCP_NO_QUEUE, &ignored);
  tcpSetOption(fd, TCP_REPAIR, TCP_REPAIR_OFF_NO_WP, &ignored);
  if (!read) return std::nullopt;
  return numbers;
}

}  // namespace platform
