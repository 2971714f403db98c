/*
 * Tells each sender of a valid request the address and port its datagram came from. open() binds
 * the socket and has the queue call readRequests() when there is input; that reads a batch, lets
 * answerFor() check each request and build its answer, and sends it back from the same socket.
 */
#include "tools/hvx-relayd/NexnatResponder.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/log/QLLog.h"

namespace hvx::relayd {
namespace {

constexpr size_t kNexnatResponderLength = 16;
// Limits one call to 64 datagrams, so that a busy socket doesn't keep the queue from other work.
constexpr int kNexnatResponderReadsPerTurn = 64;

}  // namespace

NexnatResponder::~NexnatResponder() {
  // The handler captures `this`, so the source is cancelled before the members go. It is null when
  // open() wasn't called or failed.
  if (source_) source_->cancel();
}

bool NexnatResponder::open(const std::string& address, uint16_t port, std::string* error) {
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1) {
    *error = "--nexnat-address " + address + " is no numeric IPv4 address";
    return false;
  }
  fd_ = hvx::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
    *error = "cannot listen on " + address + ":" + std::to_string(port) + " (udp): " + std::strerror(errno);
    return false;
  }
  source_ = platform::ReadSource::createWatchedByQueue(fd_.get(), queue_, [this] { readRequests(); }, nullptr, error);
  return source_ != nullptr;
}

bool NexnatResponder::answerFor(const uint8_t* request, size_t length, const sockaddr_in& from, uint8_t answer[16]) {
  static constexpr uint8_t kRequestType[4] = {0, 0, 0, 1};
  if (length != kNexnatResponderLength || std::memcmp(request, kRequestType, 4) != 0) return false;
  std::memset(answer, 0, kNexnatResponderLength);
  answer[3] = 2;
  std::memcpy(answer + 4, request + 4, 4);
  std::memcpy(answer + 8, &from.sin_addr.s_addr, 4);
  std::memcpy(answer + 12, &from.sin_port, 2);
  for (int i = 8; i < 14; ++i) answer[i] = static_cast<uint8_t>(~answer[i]);
  return true;
}

void NexnatResponder::readRequests() {
  // The extra byte reveals datagrams that are too long: they arrive as 17 bytes and are refused,
  // where a 16-byte buffer would cut them to a valid length.
  uint8_t request[kNexnatResponderLength + 1];
  for (int i = 0; i < kNexnatResponderReadsPerTurn; ++i) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t got = ::recvfrom(fd_.get(), request, sizeof request, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
    // An empty socket ends the batch this way, and so does any other receive error.
    if (got < 0) return;
    uint8_t answer[kNexnatResponderLength];
    if (from.sin_family != AF_INET || !answerFor(request, static_cast<size_t>(got), from, answer)) continue;
    // An answer that can't be sent is dropped without a retry and isn't counted.
    if (::sendto(fd_.get(), answer, sizeof answer, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&from),
                 sizeof from) == static_cast<ssize_t>(sizeof answer)) {
      ++answered_;
    }
  }
}

}  // namespace hvx::relayd
