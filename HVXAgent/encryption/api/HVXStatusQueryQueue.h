#pragma once

#include "platform/base/UniqueFunction.h"
#include "platform/instances/SharedInstance.h"

// Holds back fresh ID-status queries while the device is on a call without usable Wi-Fi and
// runs them when the call is over. The ID-status query endpoint makes the process's one
// instance the first time it starts a query and passes every query through it. Main queue.
class HVXStatusQueryQueue : public hvx::SharedInstance<HVXStatusQueryQueue> {
 public:
  using Block = hvx::UniqueFunction<void()>;

  virtual ~HVXStatusQueryQueue() = default;

  // Runs `query` and then `cleanup` (may be empty) inside this call when the device is not on a
  // call or Wi-Fi is usable; otherwise holds them until the call ends, when each held query runs
  // followed by its clean-up, in arrival order. With 200 already held the query is dropped and
  // only `cleanup` runs, at once. An empty `query` is ignored (its clean-up does not run).
  // Main queue; the blocks run on the main queue.
  virtual void enqueueQueryBlockCleanup(Block query, Block cleanup) = 0;
};
