#pragma once

#include <filesystem>
#include <string>

#include "platform/control/ControlReply.h"
#include "platform/control/ControlRequest.h"

namespace platform {

// A blocking client of a daemon's control socket, for hvxctl and process tests. It needs no
// queue or engine: it waits in poll() with a real-time bound.
class ControlClient {
 public:
  enum class Status {
    replied,        // `reply` holds the daemon's answer (which may itself be an error)
    cannotConnect,  // no daemon listens on the root's control socket
    failed,         // the connection broke, timed out or the reply was malformed
  };

  struct Result {
    Status status = Status::failed;
    ControlReply reply;
    std::string error;  // why, when not replied
  };

  // Sends `request` to run/control.sock of `runDirectory` and waits at most `timeoutSeconds` for
  // the reply. Any thread; blocks the caller.
  static Result send(const std::filesystem::path& runDirectory, const ControlRequest& request,
                     double timeoutSeconds = 10.0);
};

}  // namespace platform
