#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/control/ControlRequest.h"
#include "platform/control/ControlResponder.h"

namespace platform {

// The commands the control socket serves, by name. Each facility that a person or a process
// test drives adds its own commands (the system monitor: lock, unlock, sleep, ...); the server
// only looks them up. "help" is built in and lists every command with its summary.
class ControlCommandRegistry {
 public:
  // Called on the main queue with the request and the responder that must answer it (now or
  // later, from any thread).
  using Handler = std::function<void(const ControlRequest& request, ControlResponder responder)>;

  struct Command {
    std::string name;
    std::string usage;    // e.g. "memory-pressure on|off"
    std::string summary;  // one line
    Handler handler;
  };

  // The registry of the daemon's control socket. Any thread.
  static std::shared_ptr<ControlCommandRegistry> shared();

  // Adds a command. Success: true. Failure: false when the name is empty, "help" or taken,
  // or the handler is empty. Any thread.
  bool add(Command command);

  // Removes a command; unknown names are ignored. Any thread.
  void remove(const std::string& name);

  // Runs the request's command with `responder`; an unknown command is answered with an error
  // naming it. Main queue.
  void dispatch(const ControlRequest& request, ControlResponder responder) const;

  // Whether `name` is a command ("help" included). Any thread.
  bool has(const std::string& name) const;

  // Every command, by name. Any thread.
  std::vector<Command> commands() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Command> commands_;
};

}  // namespace platform
