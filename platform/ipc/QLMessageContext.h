#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

class QLLocalObject;

// The context of one client request, handed to its handler with the call: which connection
// asked (its request proxy), the priority it came with, the id of the frame that carried it,
// and whether the answer should be boosted. Events sent with a context carry its request id
// as the id they answer. Shared; the fields may be read and set from any thread.
class QLMessageContext {
 public:
  QLMessageContext() = default;

  std::shared_ptr<QLLocalObject> localObject() const { return localObject_.lock(); }
  void setLocalObject(std::weak_ptr<QLLocalObject> localObject) { localObject_ = std::move(localObject); }

  // 0 (none), or the message priority 100, 200 or 300 the request named.
  int64_t priority() const { return priority_.load(); }
  void setPriority(int64_t priority) { priority_.store(priority); }

  // The message id of the frame that carried the request; 0 for a context made by the daemon.
  uint64_t messageID() const { return messageID_.load(); }
  void setMessageID(uint64_t id) { messageID_.store(id); }

  bool shouldBoost() const { return shouldBoost_.load(); }
  void setShouldBoost(bool boost) { shouldBoost_.store(boost); }

 private:
  std::weak_ptr<QLLocalObject> localObject_;  // set before the context is shared
  std::atomic<int64_t> priority_{0};
  std::atomic<uint64_t> messageID_{0};
  std::atomic<bool> shouldBoost_{false};
};
