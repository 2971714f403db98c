/*
 * Moves protocol bytes, and the descriptors that travel with them, across a Unix stream socket
 * without blocking. Reading collects the descriptors before it judges the message, so a refused
 * message leaves none of them open. Sending works from the front of a queue: push() adds a frame
 * and counts its bytes, and flush() sends until the queue is empty, the socket takes no more or an
 * error ends it. A partly sent frame stays at the front with its offset, which is where the next
 * flush() resumes.
 */
#include "platform/radio/wire/RadioWireSocket.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/radio/wire/RadioMessages.h"

namespace platform::radio {

RadioSocketRead readRadioSocket(int fd, std::span<uint8_t> into) {
  RadioSocketRead result;
  iovec part = {into.data(), into.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * RadioWireLimits::kMaxHeldDescriptors)];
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
    if (errno == EAGAIN || errno == EWOULDBLOCK) return result;
    result.status = RadioSocketRead::Status::failed;
    result.reason = std::string("receive failed: ") + std::strerror(errno);
    return result;
  }
  // Take every descriptor first, so that each is closed on any refusal below.
  bool foreign = false;
  for (cmsghdr* message = CMSG_FIRSTHDR(&header); message; message = CMSG_NXTHDR(&header, message)) {
    if (message->cmsg_level == SOL_SOCKET && message->cmsg_type == SCM_RIGHTS) {
      // cmsg_len counts the header as well as the payload. With a 16-byte header and 4-byte ints,
      // a length of 24 gives (24 - 16) / 4 = 2 descriptors.
      const size_t count = (message->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      const unsigned char* data = CMSG_DATA(message);
      for (size_t i = 0; i < count; ++i) {
        int descriptor;
        std::memcpy(&descriptor, data + i * sizeof(int), sizeof descriptor);
        result.descriptors.emplace_back(descriptor);
      }
    } else {
      foreign = true;
    }
  }
  if ((header.msg_flags & MSG_CTRUNC) || foreign) {
    result.descriptors.clear();
    result.status = RadioSocketRead::Status::failed;
    result.reason = foreign ? "a control message other than descriptors" : "a truncated control message";
    return result;
  }
  // On a stream socket a read of 0 bytes means end of stream, provided that `into` has room for at
  // least one byte.
  if (got == 0) {
    result.status = RadioSocketRead::Status::ended;
    result.reason = "the peer closed the connection";
    return result;
  }
  result.status = RadioSocketRead::Status::bytes;
  result.count = static_cast<size_t>(got);
  return result;
}

bool RadioSendQueue::push(hvx::Data frame, hvx::UniqueFd descriptor) {
  // The bound covers unsent bytes, since flush() subtracts what went out. With a bound of 100 and
  // 90 queued, a frame of 10 fits and one of 11 is refused.
  if (frame.empty() || queuedBytes_ + frame.size() > maxQueuedBytes_) return false;
  queuedBytes_ += frame.size();
  frames_.push_back(Frame{std::move(frame), 0, std::move(descriptor)});
  return true;
}

RadioSendQueue::Flush RadioSendQueue::flush(int fd, std::string* error) {
  while (!frames_.empty()) {
    Frame& frame = frames_.front();
    iovec part = {frame.bytes.data() + frame.sent, frame.bytes.size() - frame.sent};
    msghdr header = {};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (frame.descriptor) {
      std::memset(control, 0, sizeof control);
      header.msg_control = control;
      header.msg_controllen = sizeof control;
      cmsghdr* message = CMSG_FIRSTHDR(&header);
      message->cmsg_level = SOL_SOCKET;
      message->cmsg_type = SCM_RIGHTS;
      message->cmsg_len = CMSG_LEN(sizeof(int));
      const int descriptor = frame.descriptor.get();
      std::memcpy(CMSG_DATA(message), &descriptor, sizeof descriptor);
    }
    ssize_t wrote;
    do {
      wrote = ::sendmsg(fd, &header, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (wrote < 0 && errno == EINTR);
    if (wrote < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Flush::wouldBlock;
      if (error) *error = std::string("send failed: ") + std::strerror(errno);
      return Flush::failed;
    }
    if (wrote > 0) frame.descriptor.reset();  // it went with the first byte
    // If the socket takes 60 bytes of a 100-byte frame, the loop comes round with the remaining 40
    // and no descriptor, so the peer receives the descriptor once.
    frame.sent += static_cast<size_t>(wrote);
    queuedBytes_ -= static_cast<size_t>(wrote);
    if (frame.sent == frame.bytes.size()) frames_.pop_front();
  }
  return Flush::done;
}

}  // namespace platform::radio
