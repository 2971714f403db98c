/*
 * Opens a TCP listening socket on the loopback address and passes each connection it accepts to a
 * callback. start() builds the object step by step and returns it only once the socket is
 * listening and a read source watches it; an early return destroys the partly built listener. From
 * then on the read source drives acceptSome(), which takes a bounded batch per wake and pauses the
 * same source through a timer when descriptors or memory run out.
 */
#include "tools/hvx-pushd/LoopbackListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace hvx::pushd {

std::unique_ptr<LoopbackListener> LoopbackListener::start(uint16_t port, platform::Queue queue,
                                                          std::function<void(hvx::UniqueFd)> onAccept,
                                                          std::string* error) {
  std::unique_ptr<LoopbackListener> listener(new LoopbackListener());
  // Non-blocking matters here: acceptSome() calls accept4 until it fails, and on a blocking socket
  // the last call would stall the queue.
  listener->fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int fd = listener->fd_.get();
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // SO_REUSEADDR has to be set before bind to let a restart reuse a port with old connections in
  // TIME_WAIT. getsockname then overwrites `address`, so a request for port 0 reports the port the
  // kernel picked.
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    return nullptr;
  }
  listener->port_ = ntohs(address.sin_port);
  listener->queue_ = queue;
  listener->onAccept_ = std::move(onAccept);
  // The handler holds a bare pointer, so it does not keep the listener alive; the destructor
  // cancels the source.
  LoopbackListener* raw = listener.get();
  listener->source_ = platform::ReadSource::create(fd, std::move(queue), [raw] { raw->acceptSome(); }, nullptr, error);
  if (!listener->source_) return nullptr;
  return listener;
}

LoopbackListener::~LoopbackListener() {
  // The timer goes first because its callback holds a bare pointer to the source.
  if (resume_) resume_->invalidate();
  if (source_) source_->cancel();
}

void LoopbackListener::acceptSome() {
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      // Each frame is written whole; the answers to a send (accepted, responses, result) must not
      // wait for the device's delayed acknowledgement of the one before.
      const int on = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      onAccept_(hvx::UniqueFd(fd));
      continue;
    }
    // These concern one attempt only, an interrupted call or a peer that left before being
    // accepted, so the loop goes on; the attempt still counts toward the batch.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // A connection that could not be accepted stays in the backlog and keeps the socket readable,
    // so without the pause the source would wake again at once.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      source_->setReading(false);
      platform::ReadSource* source = source_.get();
      resume_ = platform::Timer::start(queue_, 0.1, 0, [source] { source->setReading(true); });
    }
    // Reached as well when the backlog is empty (EAGAIN), the normal end of a batch.
    return;
  }
}

}  // namespace hvx::pushd
