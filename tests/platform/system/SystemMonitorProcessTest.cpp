/*
 * Runs the system monitor as a separate daemon and drives it with the real hvxctl program, to
 * cover the path from command line through control socket to listeners. The daemon prints each
 * callback it hears, and the test compares those lines with the commands sent. A second test
 * covers hvxctl alone, with no daemon to reach or no command given.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/TemporaryDirectory.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HvxctlRun.h"

namespace {

using hvx::test::ChildProcess;

// A program whose stdout and stderr are both read.
constexpr ChildProcess::Options kBothOutputs{.readErrors = true};

using Ctl = hvx::test::HvxctlRun;

Ctl hvxctl(const std::filesystem::path& root, const std::vector<std::string>& arguments) {
  return hvx::test::runHvxctl(HVX_HVXCTL, root, arguments);
}

// The callbacks the daemon printed, in order, leaving out every other line.
std::vector<std::string> callbacks(const ChildProcess& daemon) {
  // rfind with position 0 can match only at the start of the line, so this is a prefix test;
  // "ready" and other output drop out.
  std::vector<std::string> out;
  for (const std::string& line : daemon.lines()) {
    if (line.rfind("early ", 0) == 0 || line.rfind("late ", 0) == 0) out.push_back(line);
  }
  return out;
}

TEST(SystemMonitorProcess, HvxctlDrivesTheMonitorAndListenersHearOnMainInOrder) {
  hvx::test::TemporaryRoot root;
  // Written before the daemon starts, so that it comes up under the first lock and first-unlock
  // has something to do.
  std::filesystem::create_directories(root.path() / "conf");
  std::ofstream(root.path() / "conf" / "system-monitor.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>unlockedSinceBoot</key><false/></dict></plist>";

  ChildProcess daemon({HVX_SYSTEM_MONITOR_PROGRAM, "--root", root.path().string()}, kBothOutputs);
  ASSERT_TRUE(daemon.started());
  // Running hvxctl earlier could find no listening socket yet.
  ASSERT_TRUE(daemon.waitForLine("ready")) << daemon.output();

  Ctl state = hvxctl(root.path(), {"system-state"});
  ASSERT_EQ(state.exitCode, 0) << state.output;
  EXPECT_NE(state.output.find("unlockedSinceBoot: false"), std::string::npos) << state.output;

  struct Step {
    std::vector<std::string> arguments;
    int exitCode;
    // Null where only the exit code matters, as for the two commands that are meant to fail.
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
  // Each hvxctl run ends before the next begins, so the commands reach the daemon in this order.
  for (const Step& step : steps) {
    Ctl ctl = hvxctl(root.path(), step.arguments);
    EXPECT_EQ(ctl.exitCode, step.exitCode) << step.arguments.front() << ": " << ctl.output;
    if (step.output) {
      EXPECT_EQ(ctl.output, step.output);
    }
  }

  // A reply can reach hvxctl before the daemon's callbacks are printed. This is the last line
  // expected, so once it is there the earlier ones are too.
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
  // Compares the whole list, so the two failed commands must have caused no callback, and the
  // second unlock must not announce the first lock's end again.
  EXPECT_EQ(callbacks(daemon), expected) << daemon.output();
}

TEST(SystemMonitorProcess, HvxctlSaysWhenNoDaemonListensOrTheLineIsWrong) {
  hvx::test::TemporaryRoot root;
  Ctl unreachable = hvxctl(root.path(), {"lock"});
  // Exit code 1 means the command could not be carried out, here because nothing listens on this
  // root; 2 means the command line itself was wrong.
  EXPECT_EQ(unreachable.exitCode, 1) << unreachable.output;
  EXPECT_EQ(unreachable.output, "hvxctl: no halvixd is running on " + root.path().string() + "\n");
  Ctl usage = hvxctl(root.path(), {});
  EXPECT_EQ(usage.exitCode, 2);
  EXPECT_NE(usage.output.find("usage: hvxctl"), std::string::npos) << usage.output;
}

}  // namespace
