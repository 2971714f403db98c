#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/value/Data.h"

namespace platform {

// The frames one connection has still to write, in order, each with the descriptors that ride
// with its first byte (SCM_RIGHTS). Not locked: its owner serialises the calls.
class FrameSendQueue {
 public:
  void push(hvx::Data bytes, std::vector<hvx::UniqueFd> descriptors);

  // Writes what the non-blocking socket `fd` takes now (MSG_NOSIGNAL, never blocking), several
  // frames in one write where descriptors allow. True when everything was written or the socket
  // is full; false with a reason on any other error.
  bool flush(int fd, std::string* error);

  // Drops every frame not yet written, closing their descriptors.
  void clear();

  bool empty() const { return frames_.empty(); }
  // The bytes not yet written.
  size_t bytes() const { return bytes_; }

 private:
  struct Frame {
    hvx::Data bytes;
    size_t offset = 0;
    std::vector<hvx::UniqueFd> descriptors;
  };
  std::deque<Frame> frames_;
  size_t bytes_ = 0;
};

}  // namespace platform
