#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hvx::test {

// A started program with its output read line by line. A thread drains the output pipe all the
// time, so a chatty program never blocks on a full pipe while the test does something else; the
// test sees the lines gathered so far at each wait. Every wait is bounded: at most 200 quiet
// spells of 100 ms (about 20 s without output), and at most 100000 arrivals of output.
class ChildProcess {
 public:
  struct Options {
    bool ignoreInterrupt = false;  // start with SIGINT ignored, as a background shell would
    bool readErrors = false;       // read stderr with stdout
    const std::vector<std::string>* environment = nullptr;  // the child's whole environment, "NAME=value"; null: ours
    const char* errorsTo = nullptr;  // a file that receives stderr (created or emptied), unless readErrors
    // The most output kept, in bytes of lines; past it the oldest lines go (counted by
    // droppedLines), so a program that never stops talking cannot exhaust the test's memory.
    size_t keepBytes = size_t{16} << 20;
    // Runs in the child between fork and exec (async-signal-safe calls only), e.g. to enter a
    // private network namespace (NetworkNamespaces.h).
    void (*inChild)() = nullptr;
  };

  // arguments[0] is the program's path.
  ChildProcess(std::vector<std::string> arguments, Options options) : keepBytes_(options.keepBytes) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = options.environment ? *options.environment : std::vector<std::string>();
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (options.inChild) options.inChild();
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
    stopRead_ = stop[0];
    stopWrite_ = stop[1];
    if (pid_ > 0) {
      reader_ = std::thread([this] { drain(); });
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
  }
  explicit ChildProcess(std::vector<std::string> arguments) : ChildProcess(std::move(arguments), Options{}) {}

  ~ChildProcess() {
    if (reader_.joinable()) {
      // The reader ends on this even when a descendant still holds the output pipe open.
      const char stop = 0;
      while (::write(stopWrite_, &stop, 1) < 0 && errno == EINTR) {
      }
      reader_.join();
    }
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (const int fd : {out_, stopRead_, stopWrite_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0 && out_ >= 0; }
  void deliver(int signal) const { ::kill(pid_, signal); }

  // Waits until `line` has been printed (or end of output, or the bound).
  bool waitForLine(const std::string& line) {
    size_t checked = 0;  // counted from the first line ever printed, dropped ones too
    return waitUntil([&] {
      for (size_t i = checked > dropped_ ? checked - dropped_ : 0; i < lines_.size(); ++i) {
        if (lines_[i] == line) return true;
      }
      checked = dropped_ + lines_.size();
      return false;
    });
  }

  // Waits until a line ending with `text` has been printed (log lines carry a prefix).
  bool waitForLineEndingWith(const std::string& text) {
    return waitUntil([&] { return countLinesEndingWith(text) > 0; });
  }

  // Takes in the output gathered so far, checking `predicate` after each arrival, until it holds
  // (or end of output, or the bound). lines() changes only here.
  template <typename Predicate>
  bool waitUntil(Predicate predicate) {
    int quietSpells = 0;
    int arrivals = 0;
    for (;;) {
      const bool ended = takeArrivals();
      if (predicate()) return true;
      if (ended || quietSpells >= kMaxQuietSpells || arrivals >= kMaxArrivals) return false;
      ++(awaitArrival() ? arrivals : quietSpells);
    }
  }

  size_t countLinesEndingWith(const std::string& text) const {
    size_t count = 0;
    for (const std::string& l : lines_) {
      if (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0) ++count;
    }
    return count;
  }

  pid_t pid() const { return pid_; }

  // Waits for the end of output, then reaps the child. The wait status, or -1 on a time-out.
  int waitForExit() {
    if (!waitUntil([&] { return outputEnded_; })) return -1;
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
  // Lines that went to keep within Options::keepBytes, oldest first.
  size_t droppedLines() const { return dropped_; }
  std::string output() const {
    std::string all;
    if (dropped_ > 0) all += "(" + std::to_string(dropped_) + " earlier lines dropped)\n";
    for (const std::string& line : lines_) all += line + "\n";
    return all;
  }

 private:
  static constexpr int kMaxQuietSpells = 200;
  static constexpr int kMaxArrivals = 100000;

  // Lines with the bytes they hold, trimmed from the front past a cap.
  struct Lines {
    std::vector<std::string> lines;
    size_t bytes = 0;
    size_t dropped = 0;

    void add(std::string line) {
      bytes += line.size() + 1;
      lines.push_back(std::move(line));
    }
    // Over `cap`, keeps the newest half of it: one erase pays for many added lines.
    void trim(size_t cap) {
      if (bytes <= cap) return;
      size_t gone = 0;
      while (gone < lines.size() && bytes > cap / 2) bytes -= lines[gone++].size() + 1;
      lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(gone));
      dropped += gone;
    }
  };

  // The reader thread: splits the pipe's bytes into lines until end of output or the stop.
  void drain() {
    std::string partial;
    char buffer[4096];
    for (;;) {
      pollfd polls[2] = {{out_, POLLIN, 0}, {stopRead_, POLLIN, 0}};
      if (::poll(polls, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (polls[1].revents != 0) break;
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      partial.append(buffer, static_cast<size_t>(n));
      std::vector<std::string> complete;
      size_t start = 0;
      for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
        complete.push_back(partial.substr(start, nl - start));
      }
      partial.erase(0, start);
      // A line longer than everything kept is kept in pieces.
      if (partial.size() > keepBytes_) complete.push_back(std::exchange(partial, std::string()));
      if (complete.empty()) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      for (std::string& line : complete) incoming_.add(std::move(line));
      incoming_.trim(keepBytes_);
      arrived_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!partial.empty()) incoming_.add(std::move(partial));  // a last line without its newline
    incoming_.trim(keepBytes_);
    ended_ = true;
    arrived_.notify_all();
  }

  // Moves what the reader gathered into lines(). True once all output is in.
  bool takeArrivals() {
    Lines taken;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      taken = std::exchange(incoming_, Lines());
      outputEnded_ = ended_;
    }
    if (taken.dropped > 0 && !kept_.lines.empty()) {
      // The reader dropped lines newer than every kept one: what is kept stays the output's
      // unbroken tail, so those older lines go too.
      kept_.dropped += kept_.lines.size();
      kept_.lines.clear();
      kept_.bytes = 0;
    }
    kept_.dropped += taken.dropped;
    kept_.bytes += taken.bytes;
    if (kept_.lines.empty()) {
      kept_.lines = std::move(taken.lines);
    } else {
      kept_.lines.insert(kept_.lines.end(), std::make_move_iterator(taken.lines.begin()),
                         std::make_move_iterator(taken.lines.end()));
    }
    kept_.trim(keepBytes_);
    dropped_ = kept_.dropped;
    return outputEnded_;
  }

  // Waits one spell for output or its end; false when the spell passed quietly.
  bool awaitArrival() {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::milliseconds(100),
                             [&] { return !incoming_.lines.empty() || incoming_.dropped > 0 || ended_; });
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int stopRead_ = -1;
  int stopWrite_ = -1;
  bool reaped_ = false;
  const size_t keepBytes_;

  // Shared with the reader thread.
  std::mutex mutex_;
  std::condition_variable arrived_;
  Lines incoming_;
  bool ended_ = false;

  // The test's own thread only.
  Lines kept_;
  std::vector<std::string>& lines_ = kept_.lines;
  size_t dropped_ = 0;
  bool outputEnded_ = false;

  std::thread reader_;
};

}  // namespace hvx::test
