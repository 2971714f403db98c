/*
 * Sends one request to a daemon over a Unix socket and waits for one reply. The request is encoded
 * before the socket is opened, then written in as many pieces as the socket takes, and received
 * bytes go through a frame decoder until it yields a whole frame. The socket never blocks; waiting
 * happens in waitFor, and a single deadline covers sending and receiving together. Each call opens
 * its own connection, which closes on return.
 */
#include "platform/control/ControlClient.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/base/UniqueFd.h"
#include "platform/control/ControlFrame.h"
#include "platform/control/ControlFrameDecoder.h"
#include "platform/control/ControlProtocol.h"
#include "platform/unixsocket/DirectorySocketAddress.h"

namespace platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

ControlClient::Result failure(ControlClient::Status status, std::string error) {
  ControlClient::Result result;
  result.status = status;
  result.error = std::move(error);
  return result;
}

// Milliseconds left until `deadline`, at least 0.
int millisecondsLeft(SteadyClock::time_point deadline) {
  // The cast drops fractions, so 0.4 ms left becomes 0 and poll only checks without waiting.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// True means that poll reported something, which may be an error or a hangup; the send or recv
// that follows finds out which. After a signal the time left is worked out anew, so interruptions
// don't extend the deadline.
bool waitFor(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, millisecondsLeft(deadline));
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

}  // namespace

ControlClient::Result ControlClient::send(const std::filesystem::path& runDirectory, const ControlRequest& request,
                                          double timeoutSeconds) {
  const auto deadline =
      SteadyClock::now() +
      std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(timeoutSeconds));
  std::string error;
  std::optional<hvx::Data> frame = ControlFrame::encode(request.toDictionary(), &error);
  if (!frame) return failure(Status::failed, "cannot encode the request: " + error);

  DirectorySocketAddress address(runDirectory, std::string(ControlProtocol::kSocketName));
  if (!address.valid()) return failure(Status::cannotConnect, address.error());
  hvx::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return failure(Status::failed, std::string("socket: ") + std::strerror(errno));
  // A connect still in progress is not a failure; the wait for POLLOUT below covers it.
  if (::connect(fd.get(), address.address(), address.length()) != 0 && errno != EINPROGRESS) {
    return failure(Status::cannotConnect, "no daemon listens on " + (runDirectory / ControlProtocol::kSocketName).string() +
                                              ": " + std::strerror(errno));
  }

  size_t sent = 0;
  while (sent < frame->size()) {
    if (!waitFor(fd.get(), POLLOUT, deadline)) return failure(Status::failed, "timed out sending the request");
    // MSG_NOSIGNAL turns a connection closed by the daemon into an EPIPE error; otherwise SIGPIPE
    // could end the process. A short write moves `sent` on, and the next pass sends the rest.
    ssize_t n = ::send(fd.get(), frame->data() + sent, frame->size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return failure(Status::failed, std::string("cannot send the request: ") + std::strerror(errno));
    sent += static_cast<size_t>(n);
  }

  ControlFrameDecoder decoder;
  for (;;) {
    hvx::Data body;
    // The decoder is asked before each read, since a reply may arrive over several reads. Any
    // status other than malformed or frame means that more bytes are needed.
    ControlFrameDecoder::Status status = decoder.next(body, &error);
    if (status == ControlFrameDecoder::Status::malformed) return failure(Status::failed, "bad reply: " + error);
    if (status == ControlFrameDecoder::Status::frame) {
      std::optional<hvx::ValueDictionary> dictionary = ControlFrame::decodeBody(body, &error);
      if (!dictionary) return failure(Status::failed, "bad reply: " + error);
      std::optional<ControlReply> reply = ControlReply::fromDictionary(*dictionary, &error);
      if (!reply) return failure(Status::failed, "bad reply: " + error);
      Result result;
      result.status = Status::replied;
      result.reply = std::move(*reply);
      return result;
    }
    if (!waitFor(fd.get(), POLLIN, deadline)) return failure(Status::failed, "timed out waiting for the reply");
    uint8_t buffer[16384];
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return failure(Status::failed, std::string("cannot read the reply: ") + std::strerror(errno));
    // Zero bytes mean that the daemon closed its end before a whole frame had arrived, even if
    // part of one was received.
    if (n == 0) return failure(Status::failed, "the daemon closed the connection without a reply");
    decoder.append(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
  }
}

}  // namespace platform
