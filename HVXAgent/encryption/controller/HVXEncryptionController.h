#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "HVXAgent/encryption/inert/InertEncryptionAnswers.h"
#include "platform/runtime/Queue.h"

namespace hvx::encryption {

// The encryption controller (::HVXEncryptionController says what each operation does) with its
// three serial queues, made once when the controller is created and never replaced:
//   100            "_HVXEncryptionQueueSync"     utility         "_MessageEncryptionContextSync"
//   200 and other  "_HVXEncryptionQueueDefault"  default         "_MessageEncryptionContextDefault"
//   300            "_HVXEncryptionQueueUrgent"   user-initiated  "_MessageEncryptionContextUrgent"
// Each queue carries its context key: code running on the queue sees the key's marker, code
// anywhere else does not. The protection requests themselves still answer as an inert
// neighbour does (InertEncryptionRequests).
class HVXEncryptionController final : public InertEncryptionRequests {
 public:
  // The factory halvixd installs. Any thread.
  static std::shared_ptr<HVXEncryptionController> create();

  // 100 the sync queue, 300 the urgent queue, any other value the default queue. Any thread.
  platform::Queue _queueForPriority(int64_t priority) const;
  // The context key of the priority's queue. Any thread.
  const char* _specificForPriority(int64_t priority) const;
  // The marker (1) when the current queue carries `key`, else none. Any thread.
  std::optional<int> currentContextValueForKey(const char* key) const;

  void checkThreadPriority(int64_t priority) override;
  void performBlockPriority(Block block, int64_t priority) override;
  void performBlockWaitUntilDonePriority(Block block, bool waitUntilDone, int64_t priority) override;

 private:
  struct PriorityQueue {
    platform::Queue queue;
    const char* contextKey;
  };
  HVXEncryptionController();
  const PriorityQueue& entryForPriority(int64_t priority) const;

  PriorityQueue syncQueue_;
  PriorityQueue defaultQueue_;
  PriorityQueue urgentQueue_;
};

}  // namespace hvx::encryption
