#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/HvxctlRun.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::test::ChildProcess;

constexpr ChildProcess::Options kBothOutputs{.readErrors = true};

using Ctl = hvx::test::HvxctlRun;

Ctl hvxctl(const std::filesystem::path& root, const std::vector<std::string>& arguments) {
  return hvx::test::runHvxctl(HVX_HVXCTL, root, arguments);
}

void writePolicy(const std::filesystem::path& root, const std::string& services) {
  hvx::test::grantMessagingEntitlement(root, HVX_HVXCTL, services);
}

TEST(ClientRegistryProcess, HvxctlSetsUpAndPrintsWhatItIsEntitledTo) {
  hvx::test::TemporaryDirectory root("hvx-clients-process");
  writePolicy(root.path(), "<string>com.vexlo.torvik</string>");
  ChildProcess daemon({HVX_CLIENT_REGISTRY_PROGRAM, "--root", root.path().string()}, kBothOutputs);
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(daemon.waitForLine("ready")) << daemon.output();

  Ctl entitled = hvxctl(root.path(), {"setup", "com.vexlo.torvik"});
  ASSERT_EQ(entitled.exitCode, 0) << entitled.output;
  EXPECT_NE(entitled.output.find("serviceInfo: {\"com.vexlo.torvik\": [{"), std::string::npos) << entitled.output;
  EXPECT_NE(entitled.output.find("enabledAccountsInfo: {\"com.vexlo.torvik\": [\"PROCESS-ACCOUNT\"]}"),
            std::string::npos)
      << entitled.output;
  EXPECT_NE(entitled.output.find("deviceIdentifier: PROCESS-DEVICE"), std::string::npos) << entitled.output;

  // The policy is read again at the next admission.
  writePolicy(root.path(), "");
  Ctl unentitled = hvxctl(root.path(), {"setup", "com.vexlo.torvik"});
  ASSERT_EQ(unentitled.exitCode, 0) << unentitled.output;
  EXPECT_NE(unentitled.output.find("serviceInfo: {}"), std::string::npos) << unentitled.output;
}

TEST(ClientRegistryProcess, HvxctlWithoutADaemonSaysSo) {
  hvx::test::TemporaryDirectory root("hvx-clients-nodaemon");
  std::filesystem::create_directories(root.path() / "run");
  Ctl ctl = hvxctl(root.path(), {"setup"});
  EXPECT_EQ(ctl.exitCode, 1) << ctl.output;
  EXPECT_EQ(ctl.output, "hvxctl: no halvixd is running on " + root.path().string() + "\n");
}

}  // namespace
