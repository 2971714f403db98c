/*
 * Carries whole byte strings over a non-blocking socket, driven by a read source on the owner's
 * queue. Incoming bytes pass from readable() through deliver() to the delegate, and on a stream
 * they are first cut into frames. Outgoing stream frames gather in outgoing_, which writable()
 * empties as the kernel takes them. A descriptor of -1 marks the connection as ended, and the
 * loops test for it because a delegate may end the session from inside a callback.
 */
#include "platform/basesocketpair/HVXBaseSocketPairConnection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>

#include "platform/log/LogHandle.h"
#include "platform/log/StructuredLog.h"

namespace {

constexpr hvx::LogHandle kBaseSocketPairLog = OSLogHandleForHVXCategory("HVXBaseSocketPairConnection");
constexpr int kBaseSocketPairReadsPerTurn = 64;
// The most a stream connection holds unwritten before it refuses more.
constexpr size_t kBaseSocketPairMaxPending = 1024 * 1024;

// Needs at least 8 readable bytes. Each byte is widened before its shift, since a plain byte would
// be promoted to int, where 0x80 << 24 does not fit. Length bytes 00 01 00 00 give 65536, the
// largest body accepted.
uint32_t baseSocketPairBodyLength(const uint8_t* header) {
  return (uint32_t{header[4]} << 24) | (uint32_t{header[5]} << 16) | (uint32_t{header[6]} << 8) | uint32_t{header[7]};
}

}  // namespace

std::shared_ptr<HVXBaseSocketPairConnection> HVXBaseSocketPairConnection::initWithSocketQueueDelegate(
    int socket, platform::Queue queue, std::weak_ptr<HVXBaseSocketPairConnectionDelegate> delegate) {
  if (socket < 0) return nullptr;
  int type = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &length) != 0) {
    ::close(socket);
    return nullptr;
  }
  ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
  std::shared_ptr<HVXBaseSocketPairConnection> connection(
      new HVXBaseSocketPairConnection(socket, type == SOCK_STREAM, std::move(delegate)));
  // The handlers hold a weak reference, because the connection owns the source and a strong one
  // would keep both alive in a cycle.
  std::weak_ptr<HVXBaseSocketPairConnection> weak = connection;
  connection->source_ = platform::ReadSource::createWatchedByQueue(
      socket, queue,
      [weak]() {
        if (std::shared_ptr<HVXBaseSocketPairConnection> self = weak.lock()) self->readable();
      },
      [weak]() {
        if (std::shared_ptr<HVXBaseSocketPairConnection> self = weak.lock()) self->writable();
      });
  if (!connection->source_) {
    connection->endSession();
    return nullptr;
  }
  // An idle socket is usually writable, so write events stay off until bytes are left waiting.
  connection->source_->setWriting(false);
  return connection;
}

HVXBaseSocketPairConnection::HVXBaseSocketPairConnection(int socket, bool stream,
                                                         std::weak_ptr<HVXBaseSocketPairConnectionDelegate> delegate)
    : socket_(socket), stream_(stream), delegate_(std::move(delegate)) {}

HVXBaseSocketPairConnection::~HVXBaseSocketPairConnection() { endSession(); }

void HVXBaseSocketPairConnection::endSession() {
  if (source_) source_->cancel();
  source_.reset();
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
  outgoing_.clear();
  incoming_.clear();
}

void HVXBaseSocketPairConnection::closeForPeer() {
  // Ending first means the delegate finds isConnected() false in its callback. The destructor
  // calls endSession() directly, as shared_from_this() cannot work there.
  endSession();
  if (std::shared_ptr<HVXBaseSocketPairConnectionDelegate> delegate = delegate_.lock())
    delegate->connectionDidClose(shared_from_this());
}

void HVXBaseSocketPairConnection::deliver(const hvx::Data& data) {
  if (std::shared_ptr<HVXBaseSocketPairConnectionDelegate> delegate = delegate_.lock())
    delegate->connectionDidReceiveData(shared_from_this(), data);
}

void HVXBaseSocketPairConnection::readable() {
  // The delegate may drop the last outside reference during a callback; this one keeps the members
  // valid until the method returns.
  std::shared_ptr<HVXBaseSocketPairConnection> keep = shared_from_this();
  uint8_t buffer[kMaxBodyLength + kHeaderLength];
  for (int i = 0; i < kBaseSocketPairReadsPerTurn && socket_ >= 0; ++i) {
    const ssize_t got = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (got < 0 || (got == 0 && stream_)) {
      closeForPeer();
      return;
    }
    if (!stream_) {
      deliver(hvx::Data(buffer, buffer + got));
      continue;
    }
    incoming_.insert(incoming_.end(), buffer, buffer + got);
    while (incoming_.size() >= kHeaderLength && socket_ >= 0) {
      const uint32_t bodyLength = baseSocketPairBodyLength(incoming_.data());
      if (bodyLength > kMaxBodyLength) {
        hvx::logWarning(kBaseSocketPairLog, "A frame of %u bytes is too long, closing socket %d",
                        static_cast<uint64_t>(bodyLength), socket_);
        closeForPeer();
        return;
      }
      if (incoming_.size() < kHeaderLength + bodyLength) break;
      // The body is copied out and its frame erased before delivery, since endSession() inside the
      // callback clears incoming_.
      hvx::Data body(incoming_.begin() + kHeaderLength, incoming_.begin() + kHeaderLength + bodyLength);
      incoming_.erase(incoming_.begin(), incoming_.begin() + kHeaderLength + bodyLength);
      deliver(body);
    }
  }
}

bool HVXBaseSocketPairConnection::sendData(const hvx::Data& data) {
  if (socket_ < 0 || data.size() > kMaxBodyLength) return false;
  if (!stream_) {
    if (::send(socket_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
      hvx::logWarning(kBaseSocketPairLog, "Dropped %u bytes for socket %d (errno %d)",
                      static_cast<uint64_t>(data.size()), socket_, errno);
      return false;
    }
    return true;
  }
  // Checked before anything is appended, so a frame is queued whole or not at all. A full frame
  // takes 65544 bytes: fifteen (983160) fit into an empty buffer of 1048576, and a sixteenth is
  // refused.
  if (outgoing_.size() + kHeaderLength + data.size() > kBaseSocketPairMaxPending) return false;
  const uint32_t length = static_cast<uint32_t>(data.size());
  const uint8_t header[kHeaderLength] = {0, 0, 0, 0, static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                                         static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  outgoing_.insert(outgoing_.end(), header, header + kHeaderLength);
  outgoing_.insert(outgoing_.end(), data.begin(), data.end());
  writable();
  return true;
}

void HVXBaseSocketPairConnection::writable() {
  while (!outgoing_.empty() && socket_ >= 0) {
    const ssize_t wrote = ::send(socket_, outgoing_.data(), outgoing_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    if (wrote < 0) {
      closeForPeer();
      return;
    }
    // After a short write the unsent rest moves to the front, so the bytes keep their order.
    outgoing_.erase(outgoing_.begin(), outgoing_.begin() + wrote);
  }
  if (source_) source_->setWriting(!outgoing_.empty());
}
