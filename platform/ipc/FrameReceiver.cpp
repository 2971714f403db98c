/*
 * Performs one recvmsg straight into the decoder's buffer and turns the outcome into a Step.
 * Control data is sorted first, descriptors into owning handles and credentials into a sender pid;
 * then the refusals are tested, and only after them does commit() count the bytes. ended() just
 * builds the Step, so closing the socket and dropping a half-read frame are left to the caller.
 */
#include "platform/ipc/FrameReceiver.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/ipc/IpcLimits.h"

namespace platform {

FrameReceiver::Step FrameReceiver::ended(std::string reason, bool warn, bool reset) {
  Step step;
  step.status = Step::Status::ended;
  step.reason = std::move(reason);
  step.warn = warn;
  step.reset = reset;
  return step;
}

FrameReceiver::Step FrameReceiver::readOnce(int fd) {
  std::span<uint8_t> target = decoder_.nextReadBuffer();
  // Caught before the call, because a zero-length read would return 0 and look like the peer's end
  // of stream.
  if (target.empty()) return ended(decoder_.failureReason(), true);
  iovec part = {target.data(), target.size()};
  // Room for one credentials record and a full set of descriptors. When no credentials arrive, the
  // spare room can let in more descriptors than the limit, and commit() refuses those.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) +
                                CMSG_SPACE(sizeof(int) * IpcLimits::kMaxDescriptorsPerFrame)];
  msghdr header = {};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(fd, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Step{Step::Status::wouldBlock, std::nullopt, {}, false, false};
    const bool reset = errno == ECONNRESET;
    return ended(std::string("receive failed: ") + std::strerror(errno), false, reset);
  }
  // Take every descriptor first, so that each is closed on any error below.
  std::vector<hvx::UniqueFd> descriptors;
  std::optional<pid_t> sender;
  bool foreignControl = false;
  for (cmsghdr* message = CMSG_FIRSTHDR(&header); message; message = CMSG_NXTHDR(&header, message)) {
    if (message->cmsg_level == SOL_SOCKET && message->cmsg_type == SCM_RIGHTS) {
      // cmsg_len includes the header, which CMSG_LEN(0) measures. On 64-bit Linux two descriptors
      // give 24 - 16 = 8 bytes, so 8 / 4 = 2.
      const size_t count = (message->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      const int* fds = reinterpret_cast<const int*>(CMSG_DATA(message));
      for (size_t i = 0; i < count; ++i) descriptors.emplace_back(fds[i]);
    } else if (senderPid_ && message->cmsg_level == SOL_SOCKET && message->cmsg_type == SCM_CREDENTIALS &&
               message->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred credentials;
      std::memcpy(&credentials, CMSG_DATA(message), sizeof credentials);
      sender = credentials.pid;
    } else {
      // Credentials land here too when no senderPid_ was given.
      foreignControl = true;
    }
  }
  if (header.msg_flags & MSG_CTRUNC) return ended("truncated control message (more than 8 descriptors?)", false);
  if (foreignControl) return ended("control message other than descriptors", false);
  // The buffer was not empty, so 0 means end of stream; the decoder's state tells whether a frame
  // was cut off.
  if (got == 0) {
    return ended(decoder_.atFrameBoundary() ? "peer closed the connection" : "peer closed the connection inside a frame",
                 false);
  }
  // Missing credentials count as a mismatch. The bytes are already in the decoder's buffer, but
  // returning before commit() leaves them uncounted.
  if (senderPid_ && !(sender && *sender == *senderPid_)) {
    return ended(sender ? "bytes sent by pid " + std::to_string(*sender) + ", not by the process identified at accept"
                        : std::string("bytes without their sender's credentials"),
                 true);
  }
  FrameDecoder::Result result = decoder_.commit(static_cast<size_t>(got), std::move(descriptors));
  switch (result.status) {
    case FrameDecoder::Result::Status::error:
      return ended(std::move(result.error), true);
    case FrameDecoder::Result::Status::frame:
      return Step{Step::Status::frame, std::move(result.message), {}, false, false};
    case FrameDecoder::Result::Status::needMore:
      break;
  }
  return Step{};
}

}  // namespace platform
