/*
 * Runs the shared behaviour tests on the production engine, then checks that each of the three
 * priorities runs its blocks on a thread with its own name.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "tests/HVXAgent/core/PriorityQueueBehaviour.h"

namespace hvxtest {

INSTANTIATE_TEST_SUITE_P(Engines, PriorityQueueBehaviour, ::testing::Values(EngineKind::Production),
                         [](const auto& testInfo) { return engineKindName(testInfo.param); });

class PriorityQueueThreads : public ::testing::Test {
 protected:
  platform::ProductionEngine engine_;
};

TEST_F(PriorityQueueThreads, EachPriorityHasANamedThread) {
  auto controller = hvx::core::HVXDaemonPriorityQueueController::shared();
  for (auto [priority, expected] : {std::pair{100, "HVXPQ-Sync"}, {200, "HVXPQ-Default"}, {300, "HVXPQ-Urgent"}}) {
    std::string name;
    // The synchronous perform has finished the block when it returns, so the name can be read
    // without a lock.
    controller->performBlockSYNCHRONOUSLYWithPriorityPriority(
        [&] {
          // Sixteen bytes hold the longest expected name, "HVXPQ-Default", with its terminating
          // null.
          char buffer[16] = {};
          pthread_getname_np(pthread_self(), buffer, sizeof buffer);
          name = buffer;
        },
        priority);
    EXPECT_EQ(name, expected);
  }
}

}  // namespace hvxtest
