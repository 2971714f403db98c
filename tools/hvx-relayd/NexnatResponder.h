#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/UniqueFd.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/ReadSource.h"

namespace hvx::relayd {

// The NAT-discovery ("Nexnat") responder beside the relay: a UDP socket on one IPv4 address,
// port 16384, answering each 16-byte request (type 1) with the response (type 2) that carries
// the request's transaction ID and the sender's address and port as seen here, every bit
// inverted (docs/formats.md, "Relay server"). Anything else is dropped. One queue.
class NexnatResponder {
 public:
  static constexpr uint16_t kPort = 16384;

  explicit NexnatResponder(platform::Queue queue) : queue_(std::move(queue)) {}
  ~NexnatResponder();
  NexnatResponder(const NexnatResponder&) = delete;
  NexnatResponder& operator=(const NexnatResponder&) = delete;

  // Binds `address` (numeric IPv4) at `port` and starts answering. False with `error` set.
  bool open(const std::string& address, uint16_t port, std::string* error);
  uint64_t answered() const { return answered_; }

  // The answer to `request` from `from`, or none for anything but a 16-byte request.
  static bool answerFor(const uint8_t* request, size_t length, const sockaddr_in& from, uint8_t answer[16]);

 private:
  void readRequests();

  platform::Queue queue_;
  hvx::UniqueFd fd_;
  std::unique_ptr<platform::ReadSource> source_;
  uint64_t answered_ = 0;
};

}  // namespace hvx::relayd
