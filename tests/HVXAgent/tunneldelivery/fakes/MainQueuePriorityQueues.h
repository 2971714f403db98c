// The daemon's priority queues folded onto one: every block is posted to the main queue (of the
// test engine, in tests), and a synchronous block runs inline. For the OTR negotiation's tests
// and fuzz target, where the order of the posted work is all that matters.
#pragma once

#include <cstdint>
#include <utility>

#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "platform/runtime/Queue.h"

namespace hvx::tunneldelivery::testing {

class MainQueuePriorityQueues final : public ::HVXDaemonPriorityQueueController {
 public:
  platform::Queue queueForPriority(int64_t) const override { return platform::Queue::main(); }
  platform::Queue _queueForImplicitPriority(int64_t) const override { return platform::Queue::main(); }
  void performBlockWithImplicitPriority(Block block, int32_t) const override { post(std::move(block)); }
  void performBlockSyncPriority(Block block) const override { post(std::move(block)); }
  void performBlockDefaultPriority(Block block) const override { post(std::move(block)); }
  void performBlockUrgentPriority(Block block) const override { post(std::move(block)); }
  void performBlockMainQueue(Block block) const override { post(std::move(block)); }
  void performBlockWithPriorityPriority(Block block, int32_t) const override { post(std::move(block)); }
  void performBlockSYNCHRONOUSLYWithPriorityPriority(Block block, int32_t) const override { block(); }
  void assertRunningWithPriority(int64_t) const override {}
  void assertRunningOnMain() const override {}

 private:
  static void post(Block block) { platform::Queue::main().async(std::move(block)); }
};

}  // namespace hvx::tunneldelivery::testing
