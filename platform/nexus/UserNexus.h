#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/nexus/FrameChannel.h"
#include "platform/runtime/Queue.h"

namespace platform {

// A named user-space nexus: every channel opened to it gets an instance of its own, one
// SOCK_SEQPACKET socketpair (both ends non-blocking and close-on-exec) with a fresh random
// instance UUID and binding key. The opener holds the channel (FrameChannel); the instance's
// client port is bound to a client and its end handed over. Any thread.
class UserNexus {
 public:
  // Null for an empty name.
  static std::shared_ptr<UserNexus> create(std::string name);

  const std::string& name() const { return name_; }
  // A channel to a new instance, its protocol callbacks run on `deliveryQueue` → the channel, or
  // null with the errno in `error` (the socketpair or its watch could not be made).
  std::shared_ptr<FrameChannel> openChannel(Queue deliveryQueue, int* error);
  uint64_t openedChannels() const { return opened_.load(); }

 private:
  explicit UserNexus(std::string name) : name_(std::move(name)) {}

  const std::string name_;
  std::atomic<uint64_t> opened_{0};
};

}  // namespace platform
