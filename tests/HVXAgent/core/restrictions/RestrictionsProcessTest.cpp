/*
 * Drives a running daemon with its control command and checks the exit codes and log lines that
 * result. The daemon and each command are child processes started with the same root directory.
 * The steps build on each other: setup must be complete before the first command, and the
 * restriction must be on before the repeated and the lifting commands mean anything.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/PacketPipeRoot.h"

namespace {

using hvx::test::ChildProcess;

constexpr ChildProcess::Options kBothOutputs{.readErrors = true};

// A status of -1 with empty output means that the command could not be started, so expecting 0 or
// 1 also catches a failed launch.
struct CtlResult {
  int status = -1;
  std::string output;
};

CtlResult hvxctl(const std::string& root, std::vector<std::string> words) {
  std::vector<std::string> arguments = {HVX_HVXCTL, "--root", root};
  arguments.insert(arguments.end(), words.begin(), words.end());
  ChildProcess ctl(std::move(arguments), kBothOutputs);
  CtlResult result;
  if (!ctl.started()) return result;
  result.status = ctl.waitForExitCode();
  result.output = ctl.output();
  return result;
}

// A person restricts the messaging product of a running daemon and lifts it again; the daemon
// recomputes its flags each time.
TEST(HalvixdRestrictions, ControlSocketFlipsARestriction) {
  hvx::test::TemporaryDirectory root("hvx-halvixd-restrictions");
  ASSERT_FALSE(root.path().empty());
  ChildProcess daemon({HVX_HALVIXD, "--root", hvx::test::rootWithPacketPipes(root.path()).string()}, kBothOutputs);
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(daemon.waitForLineEndingWith("Now accepting query grants, setup complete")) << daemon.output();
  // The line is counted, not waited for: the first evaluation must already be in the log when
  // setup completes.
  EXPECT_GT(daemon.countLinesEndingWith("HVXRestrictions - com.vexlo.torvik Disabled: NO"), 0u) << daemon.output();

  CtlResult restricted = hvxctl(root.path().string(), {"restrict", "qalmo", "on"});
  EXPECT_EQ(restricted.status, 0) << restricted.output;
  EXPECT_NE(restricted.output.find("qalmo restricted"), std::string::npos) << restricted.output;
  EXPECT_TRUE(daemon.waitForLineEndingWith("HVXRestrictions - com.vexlo.torvik Disabled: YES")) << daemon.output();

  CtlResult again = hvxctl(root.path().string(), {"restrict", "qalmo", "on"});
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.output.find("qalmo already restricted"), std::string::npos) << again.output;
  CtlResult refused = hvxctl(root.path().string(), {"restrict", "mail", "on"});
  EXPECT_EQ(refused.status, 1) << refused.output;

  // A NO line already exists from startup, so its presence proves nothing here. Only a count above
  // this one shows that lifting the restriction caused a fresh evaluation.
  const size_t allowedBefore = daemon.countLinesEndingWith("HVXRestrictions - com.vexlo.torvik Disabled: NO");
  CtlResult allowed = hvxctl(root.path().string(), {"restrict", "qalmo", "off"});
  EXPECT_EQ(allowed.status, 0) << allowed.output;
  EXPECT_TRUE(daemon.waitUntil([&] {
    return daemon.countLinesEndingWith("HVXRestrictions - com.vexlo.torvik Disabled: NO") > allowedBefore;
  })) << daemon.output();

  daemon.deliver(SIGTERM);
  EXPECT_EQ(daemon.waitForExitCode(), 0) << daemon.output();
}

}  // namespace
