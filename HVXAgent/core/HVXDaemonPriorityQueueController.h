#pragma once

#include <cstdint>
#include <memory>

#include "platform/runtime/Queue.h"
#include "platform/runtime/Task.h"

// The daemon's three serial queues, one per message priority, beside the main queue:
//   100 sync    "HVXDaemonPriorityQueueSync"     (utility)
//   200 default "HVXDaemonPriorityQueueDefault"  (default)
//   300 urgent  "HVXDaemonPriorityQueueUrgent"   (user-initiated)
// and the operations through which the daemon posts work to them or asserts where it runs.
// Work posted to one queue runs in posting order, one item at a time; the three queues and the
// main queue run concurrently. The priority queues never wait for the main queue.
//
// A priority other than 100, 200 or 300 given to queueForPriority (and so to
// performBlockWithPriorityPriority, the synchronous perform and assertRunningWithPriority) is a
// programming error and aborts; callers with a priority from outside the process check it first,
// or use performBlockWithImplicitPriority, which falls back to the main queue.
class HVXDaemonPriorityQueueController {
 public:
  using Block = platform::Task;

  // The one instance, created on first use and never destroyed. Any thread.
  static std::shared_ptr<HVXDaemonPriorityQueueController> sharedInstance();

  // The queue of 300, 200 or 100; aborts for any other value. Any thread.
  platform::Queue queueForPriority(int64_t priority) const;

  // The queue of 300, 200 or 100; the main queue for any other value (priority 0 means "no
  // particular priority"). Any thread.
  platform::Queue _queueForImplicitPriority(int64_t priority) const;

  // Post `block` asynchronously; each returns at once. Any thread.
  void performBlockWithImplicitPriority(Block block, int32_t priority) const;  // _queueForImplicitPriority
  void performBlockSyncPriority(Block block) const;                           // 100
  void performBlockDefaultPriority(Block block) const;                        // 200
  void performBlockUrgentPriority(Block block) const;                         // 300
  void performBlockMainQueue(Block block) const;                              // main queue
  void performBlockWithPriorityPriority(Block block, int32_t priority) const; // queueForPriority

  // Main queue only (asserted first, before anything is posted): runs `block` on the priority's
  // queue and returns once it has finished. In production the main queue waits; on the test
  // engine the queue's earlier tasks run first and then `block`, inline.
  void performBlockSYNCHRONOUSLYWithPriorityPriority(Block block, int32_t priority) const;

  // Aborts unless the caller runs on the priority's queue.
  void assertRunningWithPriority(int64_t priority) const;

  // Passes on the main thread (also outside any task, as during the synchronous start-up);
  // otherwise aborts unless the caller runs on the main queue.
  void assertRunningOnMain() const;

 private:
  HVXDaemonPriorityQueueController();

  platform::Queue sync_queue;
  platform::Queue default_queue;
  platform::Queue urgent_queue;
};
