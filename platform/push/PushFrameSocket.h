#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/UniqueFd.h"
#include "platform/push/PushFrameCodec.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/ReadSource.h"
#include "platform/value/ValueDictionary.h"

namespace platform {

// One connected socket of the push service, either side's: reads frames from it and writes
// frames to it, on one queue (the push server's accepted connections, the daemon's push
// connection). Writes never block: bytes the socket does not take wait in a send buffer,
// and a peer that lets more than kMaxQueuedBytes pile up is disconnected.
class PushFrameSocket : public std::enable_shared_from_this<PushFrameSocket> {
 public:
  static constexpr size_t kMaxQueuedBytes = size_t{16} << 20;
  static constexpr size_t kReadChunk = size_t{64} << 10;
  static constexpr int kReadsPerWake = 16;

  struct Handlers {
    // A frame arrived (its body length in bytes beside it).
    std::function<void(uint64_t id, const hvx::ValueDictionary& frame, size_t length)> onFrame;
    // The connection ended by itself (the peer closed or reset it, a frame did not decode, a
    // send failed or overran the buffer) or after closeAfterFlush. Called once, never after close().
    std::function<void(uint64_t id, const std::string& reason)> onClosed;
    // The frames of one wake have all been handed to onFrame (called at the end of every wake
    // that read, however it ended, so that what onFrame gathered can go on together).
    std::function<void(uint64_t id)> onReadDone;
  };

  // Starts reading `fd` (a connected non-blocking socket) on `queue`. Null when it cannot be
  // watched.
  static std::shared_ptr<PushFrameSocket> start(hvx::UniqueFd fd, uint64_t id, Queue queue,
                                               Handlers handlers);
  ~PushFrameSocket();

  uint64_t id() const { return id_; }
  bool isOpen() const { return fd_.valid(); }

  // Queues one encoded frame. False (and the connection closed, with onClosed) when the buffer
  // would overrun; false without a call when already closed.
  bool send(const hvx::Data& frame);
  // Closes at once; nothing more is read or written, and onClosed is not called.
  void close();
  // Closes once every queued byte has been written (at once when none waits); reads nothing
  // more meanwhile.
  void closeAfterFlush();

  PushFrameSocket(hvx::UniqueFd fd, uint64_t id, Handlers handlers) : fd_(std::move(fd)), id_(id), handlers_(std::move(handlers)) {}

 private:
  void readable();
  void writable();
  bool flush();  // false when the socket failed (the connection is then ended)
  void end(const std::string& reason);

  hvx::UniqueFd fd_;
  uint64_t id_;
  Handlers handlers_;
  std::unique_ptr<ReadSource> source_;
  PushFrameReader reader_;
  hvx::Data outgoing_;
  size_t outgoingSent_ = 0;
  bool closeWhenFlushed_ = false;
};

}  // namespace platform
