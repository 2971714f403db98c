#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace hvx::test {

// A loopback server from tools/ started by a test: started with its output (stdout and stderr)
// read line by line, ended with SIGKILL or SIGTERM, its output kept after it ended.
class ServerProcess {
 public:
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Ends it with SIGKILL (nothing it holds is flushed) and reaps it.
  void kill9();
  // Ends it with SIGTERM; its exit code (-1 on a time-out or a signal).
  int terminate();
  bool running() const { return process_ != nullptr; }
  const std::vector<std::string>& output() const;

 protected:
  ServerProcess() = default;
  // Runs `arguments` (the program first) and waits until `ready` holds on its output lines.
  // False when it was running already, did not start or did not come up in time.
  bool launch(const std::vector<std::string>& arguments,
              const std::function<bool(const std::vector<std::string>& lines)>& ready);

 private:
  std::unique_ptr<ChildProcess> process_;
  std::vector<std::string> lastOutput_;
};

}  // namespace hvx::test
