#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/value/Data.h"

namespace platform::radio {

// The socket calls of the radio protocol on a non-blocking Unix stream socket. Every call is
// one system call (retrying only EINTR), uses MSG_NOSIGNAL, and receives with MSG_CMSG_CLOEXEC.

struct RadioSocketRead {
  enum class Status { bytes, wouldBlock, ended, failed };
  Status status = Status::wouldBlock;
  size_t count = 0;                          // bytes read into the buffer (Status::bytes)
  std::vector<hvx::UniqueFd> descriptors;    // the SCM_RIGHTS descriptors that came with them
  std::string reason;                        // why, for ended and failed
};

// One recvmsg into `into`. `ended`: the peer closed its end. `failed`: an error, or a control
// message that was truncated or is not SCM_RIGHTS (every descriptor that came is closed).
RadioSocketRead readRadioSocket(int fd, std::span<uint8_t> into);

// A connection's outgoing frames, bounded in bytes: a frame that carries a descriptor is sent
// with the descriptor attached to its first byte and in a send of its own, so that no other
// frame's first byte shares its message. One thread at a time.
class RadioSendQueue {
 public:
  static constexpr size_t kDefaultMaxQueuedBytes = 8 * 1024 * 1024;

  explicit RadioSendQueue(size_t maxQueuedBytes = kDefaultMaxQueuedBytes) : maxQueuedBytes_(maxQueuedBytes) {}

  // Queues a frame (and the descriptor that rides with it, when valid). False, with nothing
  // queued, when the frame would take the queue above its bound: the peer reads too slowly.
  bool push(hvx::Data frame, hvx::UniqueFd descriptor = {});

  enum class Flush { done, wouldBlock, failed };
  // Writes what the socket takes now. done: the queue is empty; wouldBlock: the socket is full
  // (wait for it to be writable); failed: an error, reason in `error` (the connection is over).
  Flush flush(int fd, std::string* error = nullptr);

  bool empty() const { return frames_.empty(); }
  size_t queuedBytes() const { return queuedBytes_; }

 private:
  struct Frame {
    hvx::Data bytes;
    size_t sent = 0;
    hvx::UniqueFd descriptor;  // closed once the first byte went out with it
  };
  size_t maxQueuedBytes_;
  size_t queuedBytes_ = 0;
  std::deque<Frame> frames_;
};

}  // namespace platform::radio
