#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "platform/runtime/Queue.h"

namespace hvx::bench {

// The daemon's priority queues as one serial queue that serves every priority (the main-queue
// blocks still go to the main queue), for benchmarks that drive one connection or controller
// from a block on it. Asserts nothing.
class SerialPriorityQueues final : public ::HVXDaemonPriorityQueueController {
 public:
  explicit SerialPriorityQueues(const std::string& label) : queue_(platform::Queue::serial(label)) {}

  platform::Queue queueForPriority(int64_t) const override { return queue_; }
  platform::Queue _queueForImplicitPriority(int64_t) const override { return queue_; }
  void performBlockWithImplicitPriority(Block block, int32_t) const override { queue_.async(std::move(block)); }
  void performBlockSyncPriority(Block block) const override { queue_.async(std::move(block)); }
  void performBlockDefaultPriority(Block block) const override { queue_.async(std::move(block)); }
  void performBlockUrgentPriority(Block block) const override { queue_.async(std::move(block)); }
  void performBlockMainQueue(Block block) const override { platform::Queue::main().async(std::move(block)); }
  void performBlockWithPriorityPriority(Block block, int32_t) const override { queue_.async(std::move(block)); }
  void performBlockSYNCHRONOUSLYWithPriorityPriority(Block block, int32_t) const override { queue_.sync(std::move(block)); }
  void assertRunningWithPriority(int64_t) const override {}
  void assertRunningOnMain() const override {}

 private:
  platform::Queue queue_;
};

}  // namespace hvx::bench
