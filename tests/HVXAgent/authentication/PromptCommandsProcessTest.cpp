// The real halvixd serves the prompt commands on its control socket, and hvxctl reads the
// answer from its standard input: with no prompt waiting, the commands say so; an empty input
// sends nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/HvxctlRun.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/PacketPipeRoot.h"

namespace {

using hvx::test::ChildProcess;

// hvxctl run through the shell, so that `input` is its standard input.
hvx::test::HvxctlRun hvxctlWithInput(const std::filesystem::path& root, const std::string& input,
                                     const std::string& arguments) {
  const std::string command = "printf '%s' '" + input + "' | '" + std::string(HVX_HVXCTL) + "' --root '" +
                              root.string() + "' " + arguments;
  ChildProcess shell({"/bin/sh", "-c", command}, ChildProcess::Options{.readErrors = true});
  if (!shell.started()) return {-1, {}};
  const int code = shell.waitForExitCode();
  return {code, shell.output()};
}

TEST(PromptCommandsProcessTest, HalvixdServesThePromptCommands) {
  hvx::test::TemporaryDirectory root("hvx-prompt-commands");
  auto daemon = std::make_unique<ChildProcess>(std::vector<std::string>{HVX_HALVIXD, "--root", hvx::test::rootWithPacketPipes(root.path()).string()},
                                               ChildProcess::Options{.readErrors = true});
  ASSERT_TRUE(daemon->started());
  ASSERT_TRUE(daemon->waitForLineEndingWith("Now accepting query grants, setup complete"));

  const hvx::test::HvxctlRun listed = hvx::test::runHvxctl(HVX_HVXCTL, root.path(), {"prompts"});
  EXPECT_EQ(listed.exitCode, 0);
  EXPECT_EQ(listed.output, "no prompts\n");

  const hvx::test::HvxctlRun help = hvx::test::runHvxctl(HVX_HVXCTL, root.path(), {"help"});
  for (const char* command : {"prompts", "answer-prompt ID", "cancel-prompt ID"}) {
    EXPECT_NE(help.output.find(command), std::string::npos) << command;
  }

  const hvx::test::HvxctlRun answered = hvxctlWithInput(root.path(), "not-a-real-password\\n", "answer-prompt 1");
  EXPECT_EQ(answered.exitCode, 1);
  EXPECT_NE(answered.output.find("no prompt 1 is waiting"), std::string::npos) << answered.output;

  const hvx::test::HvxctlRun empty = hvxctlWithInput(root.path(), "", "answer-prompt 1");
  EXPECT_EQ(empty.exitCode, 2);
  EXPECT_NE(empty.output.find("no password on standard input"), std::string::npos) << empty.output;

  const hvx::test::HvxctlRun cancelled = hvx::test::runHvxctl(HVX_HVXCTL, root.path(), {"cancel-prompt", "1"});
  EXPECT_EQ(cancelled.exitCode, 1);

  daemon->deliver(SIGTERM);
  EXPECT_EQ(daemon->waitForExitCode(), 0);
  // The answer sent to the daemon is in none of its log lines.
  EXPECT_EQ(daemon->output().find("not-a-real-password"), std::string::npos);
}

}  // namespace
