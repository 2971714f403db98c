#include "platform/foundation/HVXRunningInDaemon.h"

#include <gtest/gtest.h>

namespace {

class RunningInDaemon : public ::testing::Test {
 protected:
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

}  // namespace
