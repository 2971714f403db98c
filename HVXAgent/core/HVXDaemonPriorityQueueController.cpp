/*
 * Sorts blocks of work onto three serial queues, one each for the priorities 100, 200 and 300, or
 * onto the main queue. The constructor makes the three queues, and the perform methods pick one
 * and hand the block over. Blocks of one priority therefore run one at a time in the order they
 * were submitted, while blocks of different priorities may overlap. Two lookups turn a number into
 * a queue and differ in how they treat an unknown number.
 */
#include "HVXAgent/core/HVXDaemonPriorityQueueController.h"

#include "platform/runtime/RuntimeDiagnostics.h"

namespace hvx::core {

std::shared_ptr<HVXDaemonPriorityQueueController> HVXDaemonPriorityQueueController::create() {
  return std::shared_ptr<HVXDaemonPriorityQueueController>(new HVXDaemonPriorityQueueController());
}

std::shared_ptr<HVXDaemonPriorityQueueController> HVXDaemonPriorityQueueController::shared() {
  std::shared_ptr<HVXDaemonPriorityQueueController> queues =
      std::dynamic_pointer_cast<HVXDaemonPriorityQueueController>(::HVXDaemonPriorityQueueController::sharedInstance());
  if (!queues) platform::runtimeFatal("no HVXDaemonPriorityQueueController installed in the instance table");
  return queues;
}

HVXDaemonPriorityQueueController::HVXDaemonPriorityQueueController()
    : sync_queue(platform::Queue::serial("HVXDaemonPriorityQueueSync", platform::QualityOfService::Utility,
                                         "HVXPQ-Sync")),
      default_queue(platform::Queue::serial("HVXDaemonPriorityQueueDefault", platform::QualityOfService::Default,
                                            "HVXPQ-Default")),
      urgent_queue(platform::Queue::serial("HVXDaemonPriorityQueueUrgent",
                                           platform::QualityOfService::UserInitiated, "HVXPQ-Urgent")) {}

// The strict lookup: it matches exact values and does not round, so 250 aborts the process just as
// 0 does. The explicit-priority methods and assertRunningWithPriority go through here and share
// that precondition.
platform::Queue HVXDaemonPriorityQueueController::queueForPriority(int64_t priority) const {
  if (priority == 300) return urgent_queue;
  if (priority == 200) return default_queue;
  if (priority == 100) return sync_queue;
  platform::runtimeFatal("queueForPriority: %lld is not a message priority (100, 200 or 300)",
                         static_cast<long long>(priority));
}

// The lenient lookup: a number outside the three priorities means the main queue, so 0 or 250 is
// accepted here where queueForPriority would abort.
platform::Queue HVXDaemonPriorityQueueController::_queueForImplicitPriority(int64_t priority) const {
  if (priority == 300) return urgent_queue;
  if (priority == 200) return default_queue;
  if (priority == 100) return sync_queue;
  return platform::Queue::main();
}

void HVXDaemonPriorityQueueController::performBlockWithImplicitPriority(Block block, int32_t priority) const {
  _queueForImplicitPriority(priority).async(std::move(block));
}

void HVXDaemonPriorityQueueController::performBlockSyncPriority(Block block) const {
  sync_queue.async(std::move(block));
}

void HVXDaemonPriorityQueueController::performBlockDefaultPriority(Block block) const {
  default_queue.async(std::move(block));
}

void HVXDaemonPriorityQueueController::performBlockUrgentPriority(Block block) const {
  urgent_queue.async(std::move(block));
}

void HVXDaemonPriorityQueueController::performBlockMainQueue(Block block) const {
  platform::Queue::main().async(std::move(block));
}

void HVXDaemonPriorityQueueController::performBlockWithPriorityPriority(Block block, int32_t priority) const {
  queueForPriority(priority).async(std::move(block));
}

void HVXDaemonPriorityQueueController::performBlockSYNCHRONOUSLYWithPriorityPriority(Block block,
                                                                                     int32_t priority) const {
  // The caller blocks until the block has run. Requiring the main queue rules out a call from one
  // of the three serial queues, which would deadlock waiting for itself.
  assertRunningOnMain();
  queueForPriority(priority).sync(std::move(block));
}

void HVXDaemonPriorityQueueController::assertRunningWithPriority(int64_t priority) const {
  queueForPriority(priority).assertCurrent("assertRunningWithPriority");
}

void HVXDaemonPriorityQueueController::assertRunningOnMain() const {
  platform::assertMainQueue("assertRunningOnMain");
}

}  // namespace hvx::core
