#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/platform/notify/TemporaryRoot.h"

namespace {

// A started program with its output read line by line. Every wait is bounded: polls of at most
// 100 ms, 200 of them.
class Program {
 public:
  explicit Program(std::vector<std::string> arguments) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }

  ~Program() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  bool started() const { return pid_ > 0 && out_ >= 0; }

  bool waitForLine(const std::string& line) {
    for (int polls = 0; polls < 200; ++polls) {
      for (const std::string& l : lines_) {
        if (l == line) return true;
      }
      if (!readSome()) return false;
    }
    return false;
  }

  // Reads to the end of output and reaps; the exit code, or -1.
  int waitForExit() {
    for (int polls = 0; polls < 200 && !eof_; ++polls) readSome();
    if (!eof_) return -1;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::vector<std::string> lines() const { return lines_; }
  std::string output() const {
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all;
  }

 private:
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

struct Ctl {
  int exitCode;
  std::string output;
};

Ctl hvxctl(const std::filesystem::path& root, std::vector<std::string> arguments) {
  std::vector<std::string> all{HVX_HVXCTL, "--root", root.string()};
  all.insert(all.end(), arguments.begin(), arguments.end());
  Program ctl(all);
  if (!ctl.started()) return {-1, {}};
  int code = ctl.waitForExit();
  return {code, ctl.output()};
}

// The callbacks the daemon printed, in order, leaving out every other line.
std::vector<std::string> callbacks(const Program& daemon) {
  std::vector<std::string> out;
  for (const std::string& line : daemon.lines()) {
    if (line.rfind("early ", 0) == 0 || line.rfind("late ", 0) == 0) out.push_back(line);
  }
  return out;
}

TEST(SystemMonitorProcess, HvxctlDrivesTheMonitorAndListenersHearOnMainInOrder) {
  hvxtest::TemporaryRoot root;
  std::filesystem::create_directories(root.path() / "conf");
  std::ofstream(root.path() / "conf" / "system-monitor.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>unlockedSinceBoot</key><false/></dict></plist>";

  Program daemon({HVX_SYSTEM_MONITOR_PROGRAM, "--root", root.path().string()});
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(daemon.waitForLine("ready")) << daemon.output();

  Ctl state = hvxctl(root.path(), {"system-state"});
  ASSERT_EQ(state.exitCode, 0) << state.output;
  EXPECT_NE(state.output.find("unlockedSinceBoot: false"), std::string::npos) << state.output;

  struct Step {
    std::vector<std::string> arguments;
    int exitCode;
    const char* output;
  };
  const std::vector<Step> steps = {
      {{"first-unlock"}, 0, "unlocked (first unlock since boot)\n"},
      {{"lock"}, 0, "locked\n"},
      {{"sleep"}, 0, "asleep\n"},
      {{"wake"}, 0, "awake\n"},
      {{"unlock"}, 0, "unlocked\n"},
      {{"memory-pressure", "maybe"}, 1, nullptr},
      {{"no-such-command"}, 1, nullptr},
      {{"memory-pressure", "on"}, 0, "under memory pressure\n"},
  };
  for (const Step& step : steps) {
    Ctl ctl = hvxctl(root.path(), step.arguments);
    EXPECT_EQ(ctl.exitCode, step.exitCode) << step.arguments.front() << ": " << ctl.output;
    if (step.output) {
      EXPECT_EQ(ctl.output, step.output);
    }
  }

  ASSERT_TRUE(daemon.waitForLine("late systemDidEnterMemoryPressure main=1")) << daemon.output();
  const std::vector<std::string> expected = {
      "early systemDidLeaveFirstDataProtectionLock main=1", "late systemDidLeaveFirstDataProtectionLock main=1",
      "early systemDidLeaveDataProtectionLock main=1",      "late systemDidLeaveDataProtectionLock main=1",
      "early systemDidLock main=1",                         "late systemDidLock main=1",
      "early systemDidEnterDataProtectionLock main=1",      "late systemDidEnterDataProtectionLock main=1",
      "early systemWillSleep main=1",                       "late systemWillSleep main=1",
      "early systemDidWake main=1",                         "late systemDidWake main=1",
      "early systemDidLeaveDataProtectionLock main=1",      "late systemDidLeaveDataProtectionLock main=1",
      "early systemDidEnterMemoryPressure main=1",          "late systemDidEnterMemoryPressure main=1",
  };
  EXPECT_EQ(callbacks(daemon), expected) << daemon.output();
}

TEST(SystemMonitorProcess, HvxctlSaysWhenNoDaemonListensOrTheLineIsWrong) {
  hvxtest::TemporaryRoot root;
  Ctl unreachable = hvxctl(root.path(), {"lock"});
  EXPECT_EQ(unreachable.exitCode, 3) << unreachable.output;
  Ctl usage = hvxctl(root.path(), {});
  EXPECT_EQ(usage.exitCode, 2);
  EXPECT_NE(usage.output.find("usage: hvxctl"), std::string::npos) << usage.output;
}

}  // namespace
