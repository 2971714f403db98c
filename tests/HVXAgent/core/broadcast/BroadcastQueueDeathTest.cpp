/*
 * Confirms that touching a priority's map from the wrong queue ends the process with a message
 * naming the expected queue. One test enters an urgent map from the main queue, the other the main
 * map from a priority queue.
 */
#include <gtest/gtest.h>

#include "tests/HVXAgent/core/broadcast/BroadcastQueuesFixture.h"

namespace broadcast_test {
namespace {

// Each map is touched only on its own queue; a call from elsewhere is a programming error.
class BroadcastQueueDeathTest : public BroadcastQueuesFixture {
 protected:
  void SetUp() override {
    // The threadsafe style starts the test program anew for the death check, so the child does not
    // inherit a copy of a process with running threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    BroadcastQueuesFixture::SetUp();
  }
};

TEST_F(BroadcastQueueDeathTest, AnUrgentRecordEnqueuedOnTheMainQueueStopsTheProcess) {
  EXPECT_DEATH(
      queues_->enqueueIncomingMessageBroadcastBroadcastDataForTopicEntitlementCommandCapabilitiesMessageContext(
          callback("m1"), record(300, false, "m1"), std::string(kMessages), std::nullopt, std::nullopt, 0, nullptr),
      "HVXDaemonPriorityQueueUrgent");
}

TEST_F(BroadcastQueueDeathTest, TheMainQueuesMapTouchedFromAPriorityQueueStopsTheProcess) {
  EXPECT_DEATH(
      {
        hvx::core::HVXDaemonPriorityQueueController::shared()->performBlockDefaultPriority(
            [this] { queues_->dequeueBroadcastWithIDForMessageUUIDServicePriority(1, "x", kMessages, 0); });
        engine_.runReady();
      },
      "expected to run on the main queue");
}

}  // namespace
}  // namespace broadcast_test
