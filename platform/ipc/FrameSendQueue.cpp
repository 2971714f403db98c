/*
 * Keeps encoded frames in order and writes them to a socket as far as it will take them. flush()
 * gathers several frames into one sendmsg, then spreads the sent count over the queue, dropping
 * finished frames and recording an offset in a partly sent one. A true result means no error, not
 * an empty queue: what a full socket leaves behind waits for another flush().
 */
#include "platform/ipc/FrameSendQueue.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/ipc/IpcLimits.h"

namespace platform {

void FrameSendQueue::push(hvx::Data bytes, std::vector<hvx::UniqueFd> descriptors) {
  // Counts whole frames: a partly sent one stays in the total at full size until flush() removes
  // it.
  bytes_ += bytes.size();
  frames_.push_back(Frame{std::move(bytes), 0, std::move(descriptors)});
}

void FrameSendQueue::clear() {
  frames_.clear();
  bytes_ = 0;
}

bool FrameSendQueue::flush(int fd, std::string* error) {
  constexpr size_t kFramesPerWrite = 16;
  while (!frames_.empty()) {
    // The first frame (the rest of it, or all of it with its descriptors) and the whole frames
    // after it that carry no descriptors go in one write.
    iovec parts[kFramesPerWrite];
    size_t count = 0;
    for (auto it = frames_.begin(); it != frames_.end() && count < kFramesPerWrite; ++it) {
      // Control data attaches to the start of a write, so a frame with descriptors must be first
      // in its own. With A, B and C queued and descriptors only on C, A and B go together and C
      // waits for the next round.
      if (count > 0 && !it->descriptors.empty()) break;
      parts[count++] = iovec{it->bytes.data() + it->offset, it->bytes.size() - it->offset};
    }
    Frame& first = frames_.front();
    msghdr header = {};
    header.msg_iov = parts;
    header.msg_iovlen = count;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * IpcLimits::kMaxDescriptorsPerFrame)];
    // The control buffer has room for kMaxDescriptorsPerFrame, so a pushed frame must not carry
    // more; FrameEncoder::encode() refuses such a message.
    if (first.offset == 0 && !first.descriptors.empty()) {
      // The descriptors ride with the frame's first byte.
      const size_t payload = sizeof(int) * first.descriptors.size();
      std::memset(control, 0, sizeof control);
      header.msg_control = control;
      header.msg_controllen = CMSG_SPACE(payload);
      cmsghdr* message = CMSG_FIRSTHDR(&header);
      message->cmsg_level = SOL_SOCKET;
      message->cmsg_type = SCM_RIGHTS;
      message->cmsg_len = CMSG_LEN(payload);
      int* fds = reinterpret_cast<int*>(CMSG_DATA(message));
      for (size_t i = 0; i < first.descriptors.size(); ++i) fds[i] = first.descriptors[i].get();
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE signal.
    const ssize_t sent = ::sendmsg(fd, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (error) *error = std::string("send failed: ") + std::strerror(errno);
      return false;
    }
    first.descriptors.clear();  // the kernel holds its own references now
    size_t left = static_cast<size_t>(sent);
    while (left > 0 && !frames_.empty()) {
      Frame& frame = frames_.front();
      // With 10 and 20 bytes left in two frames and 15 sent, the first is removed and the second
      // ends with its offset advanced by 5.
      const size_t take = std::min(left, frame.bytes.size() - frame.offset);
      frame.offset += take;
      left -= take;
      if (frame.offset < frame.bytes.size()) break;
      bytes_ -= frame.bytes.size();
      frames_.pop_front();
    }
  }
  return true;
}

}  // namespace platform
