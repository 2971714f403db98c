/*
 * Starts a separate program, sends it real signals and checks how it ends and what it prints. Each
 * case is a list of steps; a step may send a signal and may wait for a line before the next one is
 * taken. Waiting on output instead of time keeps the order of signals fixed.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace {

using hvx::test::ChildProcess;

struct Step {
  int signal;              // 0 sends nothing
  // Null goes on without waiting, as in last steps, after which the program is expected to end.
  const char* awaitLine;  // printed before the next step is taken
};

struct Case {
  // Becomes part of the test name, so it may hold only letters, digits and underscores.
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
  ChildProcess child({HVX_SIGNAL_PROGRAM}, ChildProcess::Options{.ignoreInterrupt = true});
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.waitForLine("ready"));
  for (const Step& step : c.steps) {
    if (step.signal != 0) child.deliver(step.signal);
    if (step.awaitLine) {
      ASSERT_TRUE(child.waitForLine(step.awaitLine)) << "after signal " << step.signal;
    }
  }
  int status = child.waitForExit();
  ASSERT_NE(status, -1) << "the program did not end";
  // The wait status tells a death by signal from a normal exit, and the code or signal number may
  // be read only after the matching check.
  if (c.endsBySignal) {
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.expected);
  } else {
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), c.expected);
  }
  for (const std::string& line : c.mustPrint) {
    // May name a line that a step has already awaited, such as "signal 2".
    EXPECT_TRUE(child.waitForLine(line)) << "missing line: " << line;
  }
}

// The printed numbers are Linux ones: 2 is SIGINT, 12 SIGUSR2, 13 SIGPIPE and 15 SIGTERM.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignalProcess,
    ::testing::Values(
        Case{"terminate_flushes_and_exits_zero", {{SIGTERM, nullptr}}, false, 0,
             {"signal 15", "flush accounts", "flush keychain"}},
        Case{"interrupt_before_a_broken_pipe_kills", {{SIGINT, nullptr}}, true, SIGINT, {}},
        Case{"broken_pipes_do_not_end_it_and_arm_the_interrupt",
             {{SIGUSR1, "wrote to a closed pipe"},  // printed by the worker, racing the main queue
              {0, "signal 13"},  // the program arms the interrupt before it prints this
              {SIGPIPE, nullptr},
              {SIGINT, "signal 2"},
              {SIGTERM, nullptr}},
             false, 0, {"wrote to a closed pipe", "signal 2", "flush accounts"}},
        Case{"hang_up_exits_minus_one_as_255", {{SIGHUP, nullptr}}, false, 255, {"flush keychain"}},
        Case{"exit_from_another_queue", {{SIGUSR2, nullptr}}, false, 3, {"signal 12", "flush accounts"}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
