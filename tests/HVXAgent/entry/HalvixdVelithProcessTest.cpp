#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/foundation/HVXEntitlements.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PacketPipeRoot.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::test::ChildProcess;

constexpr ChildProcess::Options kVelithProcessOutputs{.readErrors = true};

// Grants hvxctl the proximity (Velith) entitlement in the root's policy.
void grantVelithEntitlement(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "conf");
  const std::filesystem::path file = root / "conf" / "entitlements.plist";
  std::ofstream(file) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>"
                      << std::filesystem::canonical(HVX_HVXCTL).string() << "</key><dict><key>*</key><dict><key>"
                      << kHVXVelithEntitlement << "</key><true/></dict></dict></dict></plist>";
  ::chmod(file.c_str(), 0644);
}

}  // namespace

// A client holding the proximity entitlement sets up with the real halvixd and leaves: the
// daemon's client registry tells the proximity link manager it installs, which logs that every
// client's scans and advertisements stop (there are none).
TEST(HalvixdVelithClients, AVelithClientLeavingStopsTheClientsScansAndAdvertisements) {
  hvx::test::TemporaryDirectory root("hvx-halvixd-velith");
  ASSERT_FALSE(root.path().empty());
  grantVelithEntitlement(root.path());
  ChildProcess daemon({HVX_HALVIXD, "--root", hvx::test::rootWithPacketPipes(root.path()).string()},
                      kVelithProcessOutputs);
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(daemon.waitForLineEndingWith("Now accepting query grants, setup complete")) << daemon.output();

  ChildProcess ctl({HVX_HVXCTL, "--root", root.path().string(), "setup"}, kVelithProcessOutputs);
  ASSERT_TRUE(ctl.started());
  EXPECT_EQ(ctl.waitForExitCode(), 0) << ctl.output() << daemon.output();
  EXPECT_TRUE(daemon.waitForLineEndingWith(
      "all client instances removed, currently scanning: (null)   currently advertising: (null)"))
      << daemon.output();
  EXPECT_EQ(daemon.output().find("HVXRZLinkManager clientInstancesRemoved: not yet available"), std::string::npos)
      << daemon.output();

  daemon.deliver(SIGTERM);
  EXPECT_EQ(daemon.waitForExitCode(), 0) << daemon.output();
}
