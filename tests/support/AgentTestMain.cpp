#include <gtest/gtest.h>

#include "HVXAgent/core/HVXDaemonPriorityQueueController.h"
#include "platform/defaults/PlatformFactories.h"
#include "platform/instances/Instances.h"

// The test programs of the daemon's subsystems start as halvixd does for the platform layer and
// the daemon's priority queues, which every subsystem's code reaches; the other factories are
// each test's own.
int main(int argc, char** argv) {
  platform::installPlatformFactories();
  hvx::Instances::setFactory<::HVXDaemonPriorityQueueController>(
      [] { return hvx::core::HVXDaemonPriorityQueueController::create(); });
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
