#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// One run of the signal program, its stdout read line by line. Every wait is bounded by a
// number of polls of at most 100 ms each.
class Child {
 public:
  // Starts the program with SIGINT ignored, as a background shell would.
  explicit Child(const char* path) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(SIGINT, &ignore, nullptr);
      ::dup2(out[1], STDOUT_FILENO);
      ::execl(path, path, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }

  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  bool started() const { return pid_ > 0 && out_ >= 0; }
  void deliver(int signal) const { ::kill(pid_, signal); }

  // Reads until `line` has been printed (or end of output, or about 20 s).
  bool waitForLine(const std::string& line) {
    for (int polls = 0; polls < 200; ++polls) {
      for (const std::string& l : lines_) {
        if (l == line) return true;
      }
      if (!readSome()) return false;
    }
    return false;
  }

  // Reads to the end of output, then reaps the child. The wait status, or -1 on a time-out.
  int waitForExit() {
    for (int polls = 0; polls < 200 && !eof_; ++polls) readSome();
    if (!eof_) return -1;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return status;
  }

  const std::vector<std::string>& lines() const { return lines_; }

 private:
  // False at end of output.
  bool readSome() {
    if (eof_) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) return true;
    char buffer[256];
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

struct Step {
  int signal;
  const char* awaitLine;  // printed before the next step is taken
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  bool endsBySignal;
  int expected;  // exit code, or the signal that ends it
  std::vector<std::string> mustPrint;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SignalProcess : public ::testing::TestWithParam<Case> {};

TEST_P(SignalProcess, EndsAsExpected) {
  const Case& c = GetParam();
  Child child(HVX_SIGNAL_PROGRAM);
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.waitForLine("ready"));
  for (const Step& step : c.steps) {
    child.deliver(step.signal);
    if (step.awaitLine) {
      ASSERT_TRUE(child.waitForLine(step.awaitLine)) << "after signal " << step.signal;
    }
  }
  int status = child.waitForExit();
  ASSERT_NE(status, -1) << "the program did not end";
  if (c.endsBySignal) {
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.expected);
  } else {
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), c.expected);
  }
  for (const std::string& line : c.mustPrint) {
    EXPECT_TRUE(child.waitForLine(line)) << "missing line: " << line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignalProcess,
    ::testing::Values(
        Case{"terminate_flushes_and_exits_zero", {{SIGTERM, nullptr}}, false, 0,
             {"signal 15", "flush accounts", "flush keychain"}},
        Case{"interrupt_before_a_broken_pipe_kills", {{SIGINT, nullptr}}, true, SIGINT, {}},
        Case{"broken_pipes_do_not_end_it_and_arm_the_interrupt",
             {{SIGUSR1, "signal 13"},  // the program arms the interrupt before it prints this
              {SIGPIPE, nullptr},
              {SIGINT, "signal 2"},
              {SIGTERM, nullptr}},
             false, 0, {"wrote to a closed pipe", "signal 2", "flush accounts"}},
        Case{"hang_up_exits_minus_one_as_255", {{SIGHUP, nullptr}}, false, 255, {"flush keychain"}},
        Case{"exit_from_another_queue", {{SIGUSR2, nullptr}}, false, 3, {"signal 12", "flush accounts"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
