/*
 * Carries push frames over one non-blocking socket, with all work driven by readiness callbacks on
 * a single queue. Incoming bytes pass through the frame reader to onFrame, while outgoing frames
 * join one buffer that is written at once as far as the socket allows and resumed when it becomes
 * writable. Failures, a peer's close and a finished flush all go through end, which reports
 * onClosed, whereas close stays silent.
 */
#include "platform/push/PushFrameSocket.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::shared_ptr<PushFrameSocket> PushFrameSocket::start(hvx::UniqueFd fd, uint64_t id, Queue queue,
                                                      Handlers handlers) {
  auto connection = std::make_shared<PushFrameSocket>(std::move(fd), id, std::move(handlers));
  // The source belongs to the connection, so a strong capture in its callbacks would be a cycle.
  // The caller must keep the returned pointer, or the socket closes.
  std::weak_ptr<PushFrameSocket> weak = connection;
  // Every handler runs on `queue`, so the queue's own poll set watches the socket: a frame is
  // read in the turn that saw it arrive, with no hop through the transport thread.
  connection->source_ = ReadSource::createWatchedByQueue(
      connection->fd_.get(), std::move(queue),
      [weak] {
        if (auto self = weak.lock()) self->readable();
      },
      [weak] {
        if (auto self = weak.lock()) self->writable();
      });
  if (!connection->source_) return nullptr;
  connection->source_->setWriting(false);
  return connection;
}

PushFrameSocket::~PushFrameSocket() { close(); }

void PushFrameSocket::close() {
  // Cancel the watch before closing the descriptor, whose number the system may reuse. Repeated
  // calls are harmless.
  if (source_) source_->cancel();
  source_.reset();
  fd_.reset();
  outgoing_.clear();
  outgoingSent_ = 0;
}

void PushFrameSocket::end(const std::string& reason) {
  // This check keeps onClosed to one call, and close() runs first so the handler already sees a
  // closed socket.
  if (!isOpen()) return;
  close();
  if (handlers_.onClosed) handlers_.onClosed(id_, reason);
}

void PushFrameSocket::closeAfterFlush() {
  if (!isOpen()) return;
  closeWhenFlushed_ = true;
  if (source_) source_->setReading(false);
  if (outgoing_.size() == outgoingSent_) end("closed after its last frame");
}

bool PushFrameSocket::send(const hvx::Data& frame) {
  if (!isOpen() || closeWhenFlushed_) return false;
  // Only unsent bytes count: 18 MiB buffered with 3 MiB sent leaves 15 MiB, so a frame of 1 MiB in
  // total just fits.
  if (outgoing_.size() - outgoingSent_ + frame.size() > kMaxQueuedBytes) {
    end("the peer does not read its frames");
    return false;
  }
  if (outgoingSent_ == outgoing_.size()) {
    outgoing_.clear();
    outgoingSent_ = 0;
  }
  outgoing_.insert(outgoing_.end(), frame.begin(), frame.end());
  return flush();
}

bool PushFrameSocket::flush() {
  while (outgoingSent_ < outgoing_.size()) {
    const ssize_t n = ::send(fd_.get(), outgoing_.data() + outgoingSent_, outgoing_.size() - outgoingSent_,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A full socket is not a failure: the rest waits, and writable() resumes at outgoingSent_.
      source_->setWriting(true);
      return true;
    }
    if (n <= 0) {
      end(std::string("send failed: ") + std::strerror(errno));
      return false;
    }
    outgoingSent_ += static_cast<size_t>(n);
  }
  outgoing_.clear();
  outgoingSent_ = 0;
  if (source_) source_->setWriting(false);
  if (closeWhenFlushed_) end("closed after its last frame");
  return true;
}

void PushFrameSocket::writable() {
  if (isOpen()) flush();
}

void PushFrameSocket::readable() {
  // Being declared before readDone, it is destroyed after it, so onReadDone still has a live
  // socket on every return path.
  auto self = shared_from_this();  // a handler may drop the last other reference
  struct ReadDone {
    PushFrameSocket& socket;
    ~ReadDone() {
      if (socket.handlers_.onReadDone) socket.handlers_.onReadDone(socket.id_);
    }
  } readDone{*this};
  // One wake takes at most 16 reads of 64 KiB, 1 MiB in all, so a busy peer cannot hold the queue.
  for (int reads = 0; reads < kReadsPerWake && isOpen() && !closeWhenFlushed_; ++reads) {
    uint8_t buffer[kReadChunk];
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) return end(std::string("receive failed: ") + std::strerror(errno));
    if (n == 0) {
      return end(reader_.bufferedBytes() > 0 ? "the peer closed inside a frame" : "the peer closed the connection");
    }
    reader_.append(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
    for (;;) {
      hvx::ValueDictionary frame;
      std::string error;
      const size_t before = reader_.bufferedBytes();
      const PushFrameReader::Status status = reader_.next(frame, &error);
      if (status == PushFrameReader::Status::needMore) break;
      if (status == PushFrameReader::Status::malformed) return end(error);
      if (handlers_.onFrame) handlers_.onFrame(id_, frame, before - reader_.bufferedBytes());
      // onFrame may have closed the socket; frames still buffered are then dropped.
      if (!isOpen() || closeWhenFlushed_) return;
    }
  }
}

}  // namespace platform
