#pragma once

#include <cstdint>
#include <memory>

#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "platform/runtime/Queue.h"

namespace hvx::core {

// The daemon's priority queues (::HVXDaemonPriorityQueueController says what each operation
// does). The daemon core reaches them through shared(); halvixd installs the same object as the
// factory of ::HVXDaemonPriorityQueueController, through which the other subsystems reach them.
class HVXDaemonPriorityQueueController final : public ::HVXDaemonPriorityQueueController {
 public:
  // The one instance, created on first use and never destroyed: queue threads may still post
  // while static objects are torn down. Any thread.
  static std::shared_ptr<HVXDaemonPriorityQueueController> shared();

  platform::Queue queueForPriority(int64_t priority) const override;
  platform::Queue _queueForImplicitPriority(int64_t priority) const override;
  void performBlockWithImplicitPriority(Block block, int32_t priority) const override;
  void performBlockSyncPriority(Block block) const override;
  void performBlockDefaultPriority(Block block) const override;
  void performBlockUrgentPriority(Block block) const override;
  void performBlockMainQueue(Block block) const override;
  void performBlockWithPriorityPriority(Block block, int32_t priority) const override;
  void performBlockSYNCHRONOUSLYWithPriorityPriority(Block block, int32_t priority) const override;
  void assertRunningWithPriority(int64_t priority) const override;
  void assertRunningOnMain() const override;

 private:
  HVXDaemonPriorityQueueController();

  platform::Queue sync_queue;
  platform::Queue default_queue;
  platform::Queue urgent_queue;
};

}  // namespace hvx::core
