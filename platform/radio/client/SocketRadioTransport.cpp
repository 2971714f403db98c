/*
 * Connects to the radio's unix socket and moves framed messages both ways on the start queue. A
 * read wake goes through readable() to deliverBytes(), which calls the message handler; send()
 * encodes into sendQueue_, and writable() flushes it. Failures while running meet in end(), which
 * closes the transport and then reports the reason. closed_ is the state they share: once it is
 * set, later reads, sends and ends do nothing.
 */
#include "platform/radio/client/SocketRadioTransport.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/log/QLLog.h"
#include "platform/radio/client/RadioLog.h"
#include "platform/unixsocket/DirectorySocketAddress.h"

namespace platform {

SocketRadioTransport::~SocketRadioTransport() {
  if (source_) source_->cancel();
}

// Each failure returns before source_ is watching, so no handler is called for it. The object must
// be owned by a shared_ptr, since the callbacks reach it through weak_from_this().
bool SocketRadioTransport::start(Queue queue, Handlers handlers, std::string* error) {
  const DirectorySocketAddress address(socketPath_.parent_path().empty() ? "." : socketPath_.parent_path(),
                                       socketPath_.filename().string());
  if (!address.valid()) {
    if (error) *error = address.error();
    return false;
  }
  hvx::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    if (error) *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  int connected;
  // A signal can interrupt connect(), so EINTR alone is retried; other errors, such as a missing
  // socket file, fail the start.
  do {
    connected = ::connect(fd.get(), address.address(), address.length());
  } while (connected < 0 && errno == EINTR);
  if (connected < 0) {
    if (error) *error = socketPath_.string() + ": " + std::strerror(errno);
    return false;
  }
  fd_ = std::move(fd);
  handlers_ = std::move(handlers);
  // The transport owns source_, so strong captures would form a cycle and keep both alive.
  std::weak_ptr<SocketRadioTransport> weak = weak_from_this();
  source_ = ReadSource::createWatchedByQueue(
      fd_.get(), queue,
      [weak] {
        if (const auto self = weak.lock()) self->readable();
      },
      [weak] {
        if (const auto self = weak.lock()) self->writable();
      },
      error);
  if (!source_) {
    fd_.reset();
    return false;
  }
  // An idle socket is nearly always writable, so write wakes stay off until writable() finds that
  // a flush would block.
  source_->setWriting(false);
  return true;
}

bool SocketRadioTransport::deliverBytes(radio::RadioMessageReader& reader, std::span<const uint8_t> bytes,
                                        std::vector<hvx::UniqueFd> descriptors, const Handlers& handlers,
                                        std::string* error) {
  reader.append(bytes, std::move(descriptors));
  for (;;) {
    radio::RadioMessage message;
    hvx::UniqueFd descriptor;
    std::string reason;
    switch (reader.next(message, descriptor, &reason)) {
      case radio::RadioMessageReader::Status::needMore:
        return true;
      // An undecodable message costs only itself, as the reader can go on to the next one. A
      // malformed stream has no next message to find, so it ends the loop.
      case radio::RadioMessageReader::Status::undecodable:
        QLWarn(kRadioLog, "Radio: a message from the radio did not decode, dropped: %@", reason);
        continue;
      case radio::RadioMessageReader::Status::malformed:
        if (error) *error = reason;
        return false;
      case radio::RadioMessageReader::Status::message:
        if (radio::radioMessageFromDevice(message)) {
          QLWarn(kRadioLog, "Radio: the radio sent a device's message (%@), dropped", radio::radioMessageOp(message));
          continue;
        }
        // readable() passes handlers_ itself, which close() empties, so messages left in the chunk
        // after a close are parsed but not delivered.
        if (handlers.onMessage) handlers.onMessage(std::move(message), std::move(descriptor));
        continue;
    }
  }
}

void SocketRadioTransport::readable() {
  // Handlers may close this transport: keep it alive for the loop.
  const auto keep = shared_from_this();
  std::vector<uint8_t> buffer(kReadChunk);
  // One wake reads at most 16 chunks of 64 KiB, 1 MiB in all, so a busy radio cannot hold the
  // queue indefinitely. closed_ is tested on each pass because a handler may have closed the
  // transport.
  for (int i = 0; i < kReadsPerWake && !closed_; ++i) {
    radio::RadioSocketRead read = radio::readRadioSocket(fd_.get(), buffer);
    switch (read.status) {
      case radio::RadioSocketRead::Status::wouldBlock:
        return;
      case radio::RadioSocketRead::Status::ended:
      case radio::RadioSocketRead::Status::failed:
        end(read.reason);
        return;
      case radio::RadioSocketRead::Status::bytes: {
        std::string error;
        if (!deliverBytes(reader_, std::span<const uint8_t>(buffer.data(), read.count), std::move(read.descriptors),
                          handlers_, &error)) {
          end("malformed stream: " + error);
          return;
        }
        break;
      }
    }
  }
}

void SocketRadioTransport::send(const radio::RadioMessage& message) {
  if (closed_ || !fd_.valid()) return;
  std::string error;
  std::optional<hvx::Data> frame = radio::encodeRadioFrame(message, &error);
  if (!frame) {
    QLWarn(kRadioLog, "Radio: %@ not sent: %@", radio::radioMessageOp(message), error);
    return;
  }
  // A full queue ends the transport instead of dropping one message, so onEnded can run inside
  // send().
  if (!sendQueue_.push(std::move(*frame))) {
    end("the send queue overran");
    return;
  }
  writable();
}

void SocketRadioTransport::writable() {
  if (closed_ || !fd_.valid()) return;
  std::string error;
  switch (sendQueue_.flush(fd_.get(), &error)) {
    case radio::RadioSendQueue::Flush::done:
      source_->setWriting(false);
      return;
    case radio::RadioSendQueue::Flush::wouldBlock:
      source_->setWriting(true);
      return;
    case radio::RadioSendQueue::Flush::failed:
      end("send failed: " + error);
      return;
  }
}

void SocketRadioTransport::end(const std::string& reason) {
  if (closed_) return;
  // close() clears handlers_, so they are moved out first; otherwise onEnded would be gone before
  // it could be called.
  Handlers handlers = std::move(handlers_);
  close();
  if (handlers.onEnded) handlers.onEnded(reason);
}

void SocketRadioTransport::close() {
  if (closed_) return;
  closed_ = true;
  // Cancelled before the descriptor is closed, so the source does not go on watching a number the
  // system may reuse.
  if (source_) source_->cancel();
  fd_.reset();
  handlers_ = {};
}

}  // namespace platform
