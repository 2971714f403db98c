#pragma once

#include <cstdint>
#include <memory>

#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "platform/runtime/Queue.h"

namespace hvx::core {

// The daemon's priority queues (::HVXDaemonPriorityQueueController says what each operation
// does): the instance table's ::HVXDaemonPriorityQueueController, whose factory (create) halvixd
// installs. The other subsystems reach it through the api class's sharedInstance(), the core
// through shared().
class HVXDaemonPriorityQueueController final : public ::HVXDaemonPriorityQueueController {
 public:
  // A new controller with its three queues: the factory halvixd installs. Any thread.
  static std::shared_ptr<HVXDaemonPriorityQueueController> create();

  // The process's controller, from the instance table. A table without it (no factory, or a
  // test's fake of another class) is a programming error of the program: aborts naming it.
  // Any thread.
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
