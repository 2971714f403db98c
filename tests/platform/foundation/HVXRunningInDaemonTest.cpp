/*
 * Checks how the process decides whether it is the daemon, through a test override and through the
 * name in an executable path.
 */
#include "platform/foundation/HVXRunningInDaemon.h"

#include <gtest/gtest.h>

namespace {

class RunningInDaemon : public ::testing::Test {
 protected:
  // The override outlives a single test, so it is cleared here even when an assertion has failed.
  void TearDown() override { hvx::setRunningInDaemonForTesting(std::nullopt); }
};

TEST_F(RunningInDaemon, FalseInATestProgramUnlessOverridden) {
  EXPECT_FALSE(HVXRunningInDaemon());
  hvx::setRunningInDaemonForTesting(true);
  EXPECT_TRUE(HVXRunningInDaemon());
  hvx::setRunningInDaemonForTesting(false);
  EXPECT_FALSE(HVXRunningInDaemon());
  hvx::setRunningInDaemonForTesting(std::nullopt);
  EXPECT_FALSE(HVXRunningInDaemon());
}

TEST(DaemonExecutablePath, MatchesOnlyTheDaemonsName) {
  EXPECT_TRUE(hvx::isDaemonExecutablePath("/usr/libexec/halvixd"));
  // Linux adds " (deleted)" to the /proc link of a running program whose file was removed or
  // replaced.
  EXPECT_TRUE(hvx::isDaemonExecutablePath("/usr/libexec/halvixd (deleted)"));
  EXPECT_TRUE(hvx::isDaemonExecutablePath("halvixd"));
  EXPECT_FALSE(hvx::isDaemonExecutablePath("/usr/libexec/hvxctl"));
  EXPECT_FALSE(hvx::isDaemonExecutablePath("/usr/libexec/halvixd-old"));
  EXPECT_FALSE(hvx::isDaemonExecutablePath("/opt/halvixd/bin/tool"));
  // Without the suffix no name is left to match.
  EXPECT_FALSE(hvx::isDaemonExecutablePath(" (deleted)"));
  EXPECT_FALSE(hvx::isDaemonExecutablePath(""));
}

}  // namespace
