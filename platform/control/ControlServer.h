#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/control/ControlCommandRegistry.h"
#include "platform/control/ControlProtocol.h"

namespace platform {

// The daemon's control socket: a Unix stream socket run/control.sock (mode 0600) through which
// a person (hvxctl) or a process test drives the simulated device (lock, unlock, sleep, ...).
// Every request runs the registry's command on the main queue. Peers whose uid is neither the
// daemon's nor 0 are refused at accept (SO_PEERCRED). At most ControlProtocol::kMaxConnections
// clients are served at once; one connection beyond them is answered with an error saying why
// and closed once its client has finished, and further ones are closed at accept while that
// refusal is out. Connections idle for the idle time-out are closed, and so are those that
// leave a frame unfinished for the frame time limit, so neither idle nor trickling clients can
// hold the slots for ever.
class ControlServer {
 public:
  struct Options {
    double idleTimeoutSeconds = ControlProtocol::kDefaultIdleTimeoutSeconds;
    double frameTimeLimitSeconds = ControlProtocol::kDefaultFrameTimeLimitSeconds;
  };

  // Binds and listens in `runDirectory`. A socket file left by a daemon that has gone is
  // replaced; one that a live daemon still answers on is not. Success: the server. Failure:
  // null with a reason. Main queue.
  static std::unique_ptr<ControlServer> start(const std::filesystem::path& runDirectory,
                                              std::shared_ptr<const ControlCommandRegistry> registry,
                                              std::string* error = nullptr);
  static std::unique_ptr<ControlServer> start(const std::filesystem::path& runDirectory,
                                              std::shared_ptr<const ControlCommandRegistry> registry,
                                              Options options, std::string* error = nullptr);

  // Closes every connection and the listening socket and removes the socket file (when it is
  // still the one this server made). Main queue.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  const std::filesystem::path& socketPath() const;
  // Clients served now (the one being refused not counted).
  size_t connectionCount() const;

 private:
  struct Core;
  explicit ControlServer(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace platform
