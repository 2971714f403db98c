#pragma once

#include <cstdint>

#include "platform/instances/SharedInstance.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/Task.h"

// The daemon's three serial queues, one per message priority, beside the main queue:
//   100 sync    "HVXDaemonPriorityQueueSync"     (utility)
//   200 default "HVXDaemonPriorityQueueDefault"  (default)
//   300 urgent  "HVXDaemonPriorityQueueUrgent"   (user-initiated)
// and the operations through which the daemon posts work to them or asserts where it runs.
// Work posted to one queue runs in posting order, one item at a time; the three queues and the
// main queue run concurrently. The priority queues never wait for the main queue. The daemon
// core owns the queues; halvixd installs them as this class's shared instance.
//
// A priority other than 100, 200 or 300 given to queueForPriority (and so to
// performBlockWithPriorityPriority, the synchronous perform and assertRunningWithPriority) is a
// programming error and aborts; callers with a priority from outside the process check it first,
// or use performBlockWithImplicitPriority, which falls back to the main queue.
class HVXDaemonPriorityQueueController : public hvx::SharedInstance<HVXDaemonPriorityQueueController> {
 public:
  using Block = platform::Task;

  virtual ~HVXDaemonPriorityQueueController() = default;

  // The queue of 300, 200 or 100; aborts for any other value. Any thread.
  virtual platform::Queue queueForPriority(int64_t priority) const = 0;

  // The queue of 300, 200 or 100; the main queue for any other value (priority 0 means "no
  // particular priority"). Any thread.
  virtual platform::Queue _queueForImplicitPriority(int64_t priority) const = 0;

  // Post `block` asynchronously; each returns at once. Any thread.
  virtual void performBlockWithImplicitPriority(Block block, int32_t priority) const = 0;  // _queueForImplicitPriority
  virtual void performBlockSyncPriority(Block block) const = 0;                           // 100
  virtual void performBlockDefaultPriority(Block block) const = 0;                        // 200
  virtual void performBlockUrgentPriority(Block block) const = 0;                         // 300
  virtual void performBlockMainQueue(Block block) const = 0;                              // main queue
  virtual void performBlockWithPriorityPriority(Block block, int32_t priority) const = 0; // queueForPriority

  // Main queue only (asserted first, before anything is posted): runs `block` on the priority's
  // queue and returns once it has finished. In production the main queue waits; on the test
  // engine the queue's earlier tasks run first and then `block`, inline.
  virtual void performBlockSYNCHRONOUSLYWithPriorityPriority(Block block, int32_t priority) const = 0;

  // Aborts unless the caller runs on the priority's queue.
  virtual void assertRunningWithPriority(int64_t priority) const = 0;

  // Passes on the main thread (also outside any task, as during the synchronous start-up);
  // otherwise aborts unless the caller runs on the main queue.
  virtual void assertRunningOnMain() const = 0;
};
