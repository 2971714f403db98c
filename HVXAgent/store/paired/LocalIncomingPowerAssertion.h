#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/runtime/Queue.h"

class QLPowerAssertion;

namespace hvx::store {

// The power assertion the paired device's messages share while they reach the clients: each
// message holds it for 2 s, so a burst keeps one assertion until 2 s after its last message.
// The holder count is guarded by one mutex because the releases run on the priority queues;
// the assertion itself is taken and dropped on the main queue, where QLPowerAssertion lives.
class LocalIncomingPowerAssertion : public std::enable_shared_from_this<LocalIncomingPowerAssertion> {
 public:
  static constexpr double kHoldSeconds = 2.0;
  static constexpr double kAssertionTimeoutSeconds = 120.0;

  static std::shared_ptr<LocalIncomingPowerAssertion> create();
  ~LocalIncomingPowerAssertion();

  // Adds a holder for `serviceIdentifier`'s message; the hold ends kHoldSeconds later on `queue`.
  // Any queue.
  void getLocalIncomingPowerAssertionQueue(const std::string& serviceIdentifier, platform::Queue queue);

  // The holders now, whether the assertion is taken, and how many were taken in all. Any queue.
  int64_t holders() const;
  bool isHeld() const;
  uint64_t assertionsTaken() const;

  LocalIncomingPowerAssertion() = default;

 private:
  void release();
  // Takes or drops the assertion to match the holder count. Main queue.
  void matchAssertionToHolders();

  mutable std::mutex mutex_;
  int64_t holders_ = 0;
  std::string identifier_;  // of the first holder since the assertion was last dropped
  std::unique_ptr<QLPowerAssertion> assertion_;
  uint64_t taken_ = 0;
};

}  // namespace hvx::store
