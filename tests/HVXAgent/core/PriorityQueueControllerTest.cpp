/*
 * Runs the shared behaviour tests on the test engine and adds the cases in which the controller
 * must end the process. Each death statement runs in a child process, which has to die with the
 * expected text on stderr, while the parent goes on to the next case. Where the failing check sits
 * inside a posted task, runReady is called within the same statement so that the task runs in the
 * child.
 */
#include "HVXAgent/core/HVXDaemonPriorityQueueController.h"

#include <gtest/gtest.h>

#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/core/PriorityQueueBehaviour.h"

namespace hvxtest {

INSTANTIATE_TEST_SUITE_P(Engines, PriorityQueueBehaviour, ::testing::Values(EngineKind::Test),
                         [](const auto& testInfo) { return engineKindName(testInfo.param); });

// Assertions that must stop the process. Death tests re-run this program for each case.
class PriorityQueueDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  platform::TestEngine engine_;
  std::shared_ptr<HVXDaemonPriorityQueueController> controller_ = hvx::core::HVXDaemonPriorityQueueController::shared();
};

TEST_F(PriorityQueueDeathTest, AnUrgentTaskFailsTheAssertionForAnotherPriority) {
  EXPECT_DEATH(
      {
        controller_->performBlockUrgentPriority([this] { controller_->assertRunningWithPriority(200); });
        engine_.runReady();
      },
      "expected to run on HVXDaemonPriorityQueueDefault, running on HVXDaemonPriorityQueueUrgent");
}

TEST_F(PriorityQueueDeathTest, AnUrgentTaskFailsAssertRunningOnMain) {
  EXPECT_DEATH(
      {
        controller_->performBlockUrgentPriority([this] { controller_->assertRunningOnMain(); });
        engine_.runReady();
      },
      "expected to run on the main queue, running on HVXDaemonPriorityQueueUrgent");
}

TEST_F(PriorityQueueDeathTest, TheMainQueueFailsAPriorityAssertion) {
  // No task is posted: the test's own thread counts as main, so a priority assertion must fail on
  // it.
  EXPECT_DEATH(controller_->assertRunningWithPriority(300), "running on main");
}

TEST_F(PriorityQueueDeathTest, APriorityOutsideTheThreeStopsTheProcess) {
  // Values below, between and just above the three priorities; there is no rounding to the nearest
  // one.
  for (int64_t priority : {0, 1, 150, 250, -100, 301}) {
    EXPECT_DEATH(controller_->queueForPriority(priority), "is not a message priority") << priority;
  }
  // Dies without runReady, so the priority is checked when the block is posted, not when it runs.
  EXPECT_DEATH(controller_->performBlockWithPriorityPriority([] {}, 0), "is not a message priority");
}

TEST_F(PriorityQueueDeathTest, TheSynchronousPerformOffTheMainQueueFailsBeforePostingAnything) {
  EXPECT_DEATH(
      {
        controller_->performBlockDefaultPriority([this] {
          // This call comes from a task on the default queue. The expected text begins with
          // assertRunningOnMain, which ties the death to the main queue check and not to one for
          // priority 300.
          controller_->performBlockSYNCHRONOUSLYWithPriorityPriority([] { std::fputs("posted\n", stderr); }, 300);
        });
        engine_.runReady();
      },
      "assertRunningOnMain: expected to run on the main queue, running on HVXDaemonPriorityQueueDefault");
}

}  // namespace hvxtest
