#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/ipc/FrameDecoder.h"
#include "platform/ipc/IpcMessage.h"

namespace platform {

// The receiving side of one connected IPC stream socket: each readOnce is one recvmsg into the
// frame decoder, with the descriptors that arrive with the bytes (MSG_CMSG_CLOEXEC, every one
// closed on any failure). Bound to a process (`senderPid`), every read must carry that sender's
// credentials (the socket asks for them with SO_PASSCRED), or the connection ends before any
// byte of it is used. A truncated control message, a control message other than descriptors
// and credentials, a peer's end of stream and every decoder error end it too.
//
// Used by IpcConnection on its queue and by the blocking client on the thread that reads; one
// thread at a time.
class FrameReceiver {
 public:
  struct Step {
    enum class Status {
      needMore,    // bytes taken, no whole frame yet
      frame,       // `message` completed by this read
      wouldBlock,  // nothing to read now
      ended,       // the connection is over: `reason` says why
    };
    Status status = Status::needMore;
    std::optional<IpcMessage> message;
    std::string reason;
    bool reset = false;  // ended by the peer resetting the connection
    bool warn = false;   // ended by something the peer sent wrong: worth a warning
  };

  explicit FrameReceiver(std::optional<pid_t> senderPid = std::nullopt) : senderPid_(senderPid) {}

  // Reads once from the non-blocking socket `fd` (retrying only an interrupted call).
  Step readOnce(int fd);

  // The frame being read, for the idle check and the clean-up at the end.
  FrameDecoder& decoder() { return decoder_; }
  const FrameDecoder& decoder() const { return decoder_; }

 private:
  Step ended(std::string reason, bool warn, bool reset = false);

  const std::optional<pid_t> senderPid_;
  FrameDecoder decoder_;
};

}  // namespace platform
