#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "platform/runtime/Queue.h"

namespace hvx::store {

// The daemon's queues as the hand-off and the stored deliveries reach them; without an installed
// priority-queue controller (a daemon shutting down) the main queue stands in. Any thread.
inline platform::Queue handOffQueueOfPriority(int64_t priority) {
  std::shared_ptr<HVXDaemonPriorityQueueController> queues = HVXDaemonPriorityQueueController::sharedInstance();
  return queues ? queues->queueForPriority(priority) : platform::Queue::main();
}

inline void handOffPostToMain(std::function<void()> block) {
  if (std::shared_ptr<HVXDaemonPriorityQueueController> queues = HVXDaemonPriorityQueueController::sharedInstance()) {
    queues->performBlockMainQueue(std::move(block));
  } else {
    platform::Queue::main().async(std::move(block));
  }
}

// The paired-device services.
inline bool isLocalAdHocServiceType(uint32_t adHocServiceType) {
  return adHocServiceType == 2 || adHocServiceType == 5;
}

}  // namespace hvx::store
