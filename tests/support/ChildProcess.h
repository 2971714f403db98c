#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace hvx::test {

// A started program with its output read line by line. Every wait is bounded: polls of at most
// 100 ms, 200 of them (about 20 s).
class ChildProcess {
 public:
  struct Options {
    bool ignoreInterrupt = false;  // start with SIGINT ignored, as a background shell would
    bool readErrors = false;       // read stderr with stdout
    const std::vector<std::string>* environment = nullptr;  // the child's whole environment, "NAME=value"; null: ours
    const char* errorsTo = nullptr;  // a file that receives stderr (created or emptied), unless readErrors
  };

  // arguments[0] is the program's path.
  ChildProcess(std::vector<std::string> arguments, Options options) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = options.environment ? *options.environment : std::vector<std::string>();
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (options.ignoreInterrupt) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGINT, &ignore, nullptr);
      }
      ::dup2(out[1], STDOUT_FILENO);
      if (options.readErrors) {
        ::dup2(out[1], STDERR_FILENO);
      } else if (options.errorsTo) {
        const int errors = ::open(options.errorsTo, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (errors < 0 || ::dup2(errors, STDERR_FILENO) < 0) ::_exit(127);
      }
      if (options.environment) {
        ::execve(argv[0], argv.data(), envp.data());
      } else {
        ::execv(argv[0], argv.data());
      }
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  explicit ChildProcess(std::vector<std::string> arguments) : ChildProcess(std::move(arguments), Options{}) {}

  ~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0 && out_ >= 0; }
  void deliver(int signal) const { ::kill(pid_, signal); }

  // Reads until `line` has been printed (or end of output, or the bound).
  bool waitForLine(const std::string& line) {
    for (int polls = 0; polls < 200; ++polls) {
      for (const std::string& l : lines_) {
        if (l == line) return true;
      }
      if (!readSome()) return false;
    }
    return false;
  }

  // Reads until a line ending with `text` has been printed (log lines carry a prefix).
  bool waitForLineEndingWith(const std::string& text) {
    return waitUntil([&] { return countLinesEndingWith(text) > 0; });
  }

  // Reads output, checking `predicate` between polls, until it holds (or end of output, or the
  // bound).
  template <typename Predicate>
  bool waitUntil(Predicate predicate) {
    for (int polls = 0; polls < 200; ++polls) {
      if (predicate()) return true;
      if (!readSome()) return predicate();
    }
    return predicate();
  }

  size_t countLinesEndingWith(const std::string& text) const {
    size_t count = 0;
    for (const std::string& l : lines_) {
      if (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0) ++count;
    }
    return count;
  }

  pid_t pid() const { return pid_; }

  // Reads to the end of output, then reaps the child. The wait status, or -1 on a time-out.
  int waitForExit() {
    for (int polls = 0; polls < 200 && !eof_; ++polls) readSome();
    if (!eof_) return -1;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return status;
  }

  // Like waitForExit, but the exit code; -1 on a time-out or an end by a signal.
  int waitForExitCode() {
    const int status = waitForExit();
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::vector<std::string>& lines() const { return lines_; }
  std::string output() const {
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all;
  }

 private:
  // False at end of output.
  bool readSome() {
    if (eof_) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) return true;
    char buffer[512];
    ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    partial_.append(buffer, static_cast<size_t>(n));
    for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool eof_ = false;
  bool reaped_ = false;
  std::string partial_;
  std::vector<std::string> lines_;
};

}  // namespace hvx::test
