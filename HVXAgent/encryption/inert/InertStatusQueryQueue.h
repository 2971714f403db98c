#pragma once

#include <utility>

#include "HVXAgent/encryption/api/HVXStatusQueryQueue.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"

namespace hvx::encryption {

// Stands in for the status query queue: never holds anything, so every query runs at once,
// followed by its clean-up, and a query's requester still gets its reply.
class InertStatusQueryQueue final : public ::HVXStatusQueryQueue {
 public:
  void enqueueQueryBlockCleanup(Block query, Block cleanup) override {
    logNotYetAvailable("HVXStatusQueryQueue", "enqueueQueryBlockCleanup");
    if (!query) return;
    query();
    if (cleanup) cleanup();
  }
};

}  // namespace hvx::encryption
