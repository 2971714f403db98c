#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::test::ChildProcess;

constexpr ChildProcess::Options kBothOutputs{.readErrors = true};

struct Ctl {
  int exitCode;
  std::string output;
};

Ctl hvxctl(const std::filesystem::path& root, std::vector<std::string> arguments) {
  std::vector<std::string> all{HVX_HVXCTL, "--root", root.string()};
  all.insert(all.end(), arguments.begin(), arguments.end());
  ChildProcess ctl(all, kBothOutputs);
  if (!ctl.started()) return {-1, {}};
  const int code = ctl.waitForExitCode();
  return {code, ctl.output()};
}

// Grants hvxctl the messaging entitlement for the listed services (XML written by hand: the
// daemon's own policy reader checks it).
void writePolicy(const std::filesystem::path& root, const std::string& services) {
  std::filesystem::create_directories(root / "conf");
  const std::filesystem::path file = root / "conf" / "entitlements.plist";
  std::ofstream(file) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>"
                      << std::filesystem::canonical(HVX_HVXCTL).string()
                      << "</key><dict><key>*</key><dict><key>com.vexlo.private.hvx.messaging</key><array>" << services
                      << "</array></dict></dict></dict></plist>";
  ::chmod(file.c_str(), 0644);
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
  EXPECT_EQ(ctl.exitCode, 3) << ctl.output;
}

}  // namespace
