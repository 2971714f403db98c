#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace hvx::test {

// A loopback server from tools/ started by a test: what it prints (stdout) is read line by line,
// and its log (stderr) goes to a file, so that however much it logs it never waits for the test
// to read a pipe (a test busy on the server's sockets reads none of its output). Ended with
// SIGKILL or SIGTERM, its output kept after it ended.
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
  // The process id of the run going on, or -1.
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // The lines it printed, then its log's, of the run going on or else the last one.
  std::vector<std::string> output() const;

 protected:
  ServerProcess() = default;
  // Runs `arguments` (the program first) with its log in `logFile` (created or emptied) and
  // waits until `ready` holds on the lines it prints. False when it was running already, did
  // not start or did not come up in time.
  bool launch(const std::vector<std::string>& arguments, const std::filesystem::path& logFile,
              const std::function<bool(const std::vector<std::string>& lines)>& ready);

 private:
  std::vector<std::string> currentOutput() const;

  std::unique_ptr<ChildProcess> process_;
  std::filesystem::path logFile_;
  std::vector<std::string> lastOutput_;
};

}  // namespace hvx::test
