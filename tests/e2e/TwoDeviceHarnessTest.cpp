// The two-device harness itself: both accounts register at one directory server, each under its
// own device's push token, and every process the harness started is gone once it is, also when
// its start failed half-way.
#include "tests/e2e/TwoDeviceHarness.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

namespace {

using hvx::e2e::TwoDeviceHarness;

// The pids, of `pids`, of processes that still exist (reaped children do not).
std::vector<pid_t> stillThere(const std::vector<pid_t>& pids) {
  std::vector<pid_t> there;
  for (pid_t pid : pids) {
    if (::kill(pid, 0) == 0 || errno != ESRCH) there.push_back(pid);
  }
  return there;
}

TEST(TwoDeviceHarness, BothAccountsRegisterUnderTheirOwnPushTokensAndEverythingStopsWithTheHarness) {
  auto harness = std::make_unique<TwoDeviceHarness>();
  ASSERT_TRUE(harness->start()) << harness->error();

  const std::optional<hvx::Data> tokenA = harness->pushTokenOf(harness->a());
  const std::optional<hvx::Data> tokenB = harness->pushTokenOf(harness->b());
  ASSERT_TRUE(tokenA && tokenB) << hvx::Value(harness->directory().registrations()).description();
  EXPECT_FALSE(tokenA->empty());
  EXPECT_NE(*tokenA, *tokenB);
  EXPECT_NE(harness->a().uri(), harness->b().uri());
  EXPECT_NE(harness->a().root, harness->b().root);

  const std::vector<pid_t> pids = harness->startedPids();
  EXPECT_EQ(pids.size(), 4u);
  EXPECT_EQ(stillThere(pids), pids);
  harness.reset();
  EXPECT_TRUE(stillThere(pids).empty()) << ::testing::PrintToString(stillThere(pids));
}

// B's root cannot be prepared: A's daemon and the servers are already running then, and go with
// the harness all the same.
TEST(TwoDeviceHarness, AStartThatFailsHalfWayLeavesNothingRunning) {
  TwoDeviceHarness::Options options;
  options.prepareRoot = [](TwoDeviceHarness::Device& device) { return device.name != "b"; };
  auto harness = std::make_unique<TwoDeviceHarness>(options);
  EXPECT_FALSE(harness->start());
  EXPECT_EQ(harness->error(), "device b was not prepared");

  const std::vector<pid_t> pids = harness->startedPids();
  EXPECT_EQ(pids.size(), 3u);
  EXPECT_EQ(stillThere(pids), pids);
  harness.reset();
  EXPECT_TRUE(stillThere(pids).empty()) << ::testing::PrintToString(stillThere(pids));
}

}  // namespace
