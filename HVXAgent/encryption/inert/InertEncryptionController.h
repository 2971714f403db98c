#pragma once

#include <utility>

#include "HVXAgent/encryption/inert/InertEncryptionAnswers.h"
#include "platform/runtime/Queue.h"

namespace hvx::encryption {

// Stands in for the encryption controller where a program does not link the subsystem: seals
// nothing (InertEncryptionRequests) and runs queue work on the main queue, so that no block and
// no completion it carries is lost.
class InertEncryptionController : public InertEncryptionRequests {
 public:
  void checkThreadPriority(int64_t) override {}
  void performBlockPriority(Block block, int64_t) override {
    if (block) platform::Queue::main().async(std::move(block));
  }
  void performBlockWaitUntilDonePriority(Block block, bool waitUntilDone, int64_t) override {
    if (!block) return;
    if (waitUntilDone) {
      platform::Queue::main().sync(std::move(block));
    } else {
      platform::Queue::main().async(std::move(block));
    }
  }
};

}  // namespace hvx::encryption
