#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/control/ControlCommandRegistry.h"

namespace platform {

// The daemon's control socket: a Unix stream socket run/control.sock (mode 0600) through which
// a person (hvxctl) or a process test drives the simulated device (lock, unlock, sleep, ...).
// Every request runs the registry's command on the main queue. Peers whose uid is neither the
// daemon's nor 0 are refused at accept (SO_PEERCRED); at most ControlProtocol::kMaxConnections
// clients are served at once, further ones are closed at accept.
class ControlServer {
 public:
  // Binds and listens in `runDirectory`. A socket file left by a daemon that has gone is
  // replaced; one that a live daemon still answers on is not. Success: the server. Failure:
  // null with a reason. Main queue.
  static std::unique_ptr<ControlServer> start(const std::filesystem::path& runDirectory,
                                              std::shared_ptr<const ControlCommandRegistry> registry,
                                              std::string* error = nullptr);

  // Closes every connection and the listening socket and removes the socket file (when it is
  // still the one this server made). Main queue.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  const std::filesystem::path& socketPath() const;
  size_t connectionCount() const;

 private:
  struct Core;
  explicit ControlServer(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace platform
