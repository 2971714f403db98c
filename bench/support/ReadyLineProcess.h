#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/Clock.h"

namespace hvx::bench {

// A program forked and executed here with its standard output and error on one pipe, timed from
// just before the fork to the moment a line containing `readyText` has been read. The wait is
// bounded (`limitSeconds`); the program is stopped with SIGTERM (SIGKILL after 5 s) when the object
// goes, and reaped. Once the line has come, a thread reads (and drops) what the program writes,
// so that it never blocks on a full pipe.
class ReadyLineProcess {
 public:
  ReadyLineProcess(std::vector<std::string> arguments, const std::string& readyText, double limitSeconds = 30) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const double start = platform::Clock::monotonicNow();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    fd_ = out[0];
    if (pid_ < 0) return;
    std::string pending;
    char buffer[65536];
    while (platform::Clock::monotonicNow() - start < limitSeconds) {
      pollfd watched{fd_, POLLIN, 0};
      if (::poll(&watched, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      if (pending.find(readyText) != std::string::npos) {
        seconds_ = platform::Clock::monotonicNow() - start;
        drainer_ = std::thread([this] { drainUntilStopped(); });
        break;
      }
      // Only a tail as long as the text can hold the start of a match.
      if (pending.size() > readyText.size()) pending.erase(0, pending.size() - readyText.size());
    }
  }

  ~ReadyLineProcess() { stop(); }
  ReadyLineProcess(const ReadyLineProcess&) = delete;
  ReadyLineProcess& operator=(const ReadyLineProcess&) = delete;

  // Seconds from the fork to the ready line; negative when it did not come in time.
  double seconds() const { return seconds_; }
  pid_t pid() const { return pid_; }

  // SIGTERM, then SIGKILL if it has not ended within 5 s; true when it exited with status 0.
  bool stop() {
    stopping_ = true;
    if (drainer_.joinable()) drainer_.join();
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool ended = false;
    const double start = platform::Clock::monotonicNow();
    while (platform::Clock::monotonicNow() - start < 5) {
      drain();
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended = true;
        break;
      }
      pollfd watched{fd_, POLLIN, 0};
      ::poll(&watched, 1, 10);
    }
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  // Reads (and drops) what the program wrote meanwhile.
  void drain() {
    char buffer[65536];
    for (int reads = 0; reads < 1024; ++reads) {
      pollfd watched{fd_, POLLIN, 0};
      if (fd_ < 0 || ::poll(&watched, 1, 0) <= 0 || ::read(fd_, buffer, sizeof buffer) <= 0) return;
    }
  }
  void drainUntilStopped() {
    char buffer[65536];
    while (!stopping_) {
      pollfd watched{fd_, POLLIN, 0};
      if (::poll(&watched, 1, 50) > 0 && ::read(fd_, buffer, sizeof buffer) <= 0) return;
    }
  }

  std::atomic<bool> stopping_{false};
  std::thread drainer_;
  pid_t pid_ = -1;
  int fd_ = -1;
  double seconds_ = -1;
};

// The proportional set size of a process in KiB (Pss of /proc/PID/smaps_rollup), or -1.
inline long long proportionalSetSizeKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::atoll(line.c_str() + 4);
  }
  return -1;
}

}  // namespace hvx::bench
