#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/paths/RootDirectory.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HvxctlRun.h"
#include "tests/support/PacketPipeRoot.h"

extern char** environ;

namespace hvx::test {

// The test process's environment with one variable more, for a daemon with its test hooks on.
inline std::vector<std::string> environmentWith(const std::string& variable) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry; ++entry) out.emplace_back(*entry);
  out.push_back(variable);
  return out;
}

// A halvixd (HVX_HALVIXD) on its own root, started and past its deferred set-up; stopped with
// SIGTERM, which must end it with 0, when the test is done with it (unless the test stopped or
// killed it itself).
class HalvixdDaemon {
 public:
  static constexpr const char* kSetupComplete = "Now accepting query grants, setup complete";

  // `inChild` runs in the forked child before exec (e.g. to enter a private network namespace).
  explicit HalvixdDaemon(const std::filesystem::path& root, const std::vector<std::string>* environment = nullptr,
                         void (*inChild)() = nullptr)
      : root_(root),
        process_({HVX_HALVIXD, "--root", (inChild ? root : rootWithPacketPipes(root)).string()},
                 ChildProcess::Options{.readErrors = true, .environment = environment, .inChild = inChild}) {
    ready_ = process_.started() && process_.waitForLineEndingWith(kSetupComplete);
    platform::RootDirectory::setCurrent(root);  // this process's clients reach this daemon
  }
  ~HalvixdDaemon() {
    if (!ready_) return;
    EXPECT_EQ(stop(), 0) << process_.output();
  }
  HalvixdDaemon(const HalvixdDaemon&) = delete;
  HalvixdDaemon& operator=(const HalvixdDaemon&) = delete;

  bool ready() const { return ready_; }
  ChildProcess& process() { return process_; }

  // Ends it with SIGTERM, an orderly exit: its exit code (-1 on a time-out or a signal).
  int stop() {
    ready_ = false;
    process_.deliver(SIGTERM);
    return process_.waitForExitCode();
  }
  // Waits for it to end by itself (a hard deregistration, a shutdown request): its exit code
  // (-1 on a time-out or a signal).
  int waitForOwnExit() {
    ready_ = false;
    return process_.waitForExitCode();
  }
  // Ends it with SIGKILL, as a crash would, and reaps it.
  void kill() {
    ready_ = false;
    process_.deliver(SIGKILL);
    process_.waitForExit();
  }

  // The first line with `text` in it, or empty; read until it comes (bounded).
  std::string waitForLineWith(const std::string& text) {
    std::string found;
    process_.waitUntil([&] {
      for (const std::string& line : process_.lines()) {
        if (line.find(text) != std::string::npos) {
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  size_t countLinesWith(const std::string& text) const {
    return static_cast<size_t>(std::count_if(process_.lines().begin(), process_.lines().end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    }));
  }

  HvxctlRun hvxctl(const std::vector<std::string>& arguments) { return runHvxctl(HVX_HVXCTL, root_, arguments); }

 private:
  std::filesystem::path root_;
  ChildProcess process_;
  bool ready_ = false;
};

}  // namespace hvx::test
