#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "platform/runtime/Queue.h"

namespace platform {

// How a radio client calls its delegate: each call is posted to the client's queue and runs
// there only while the delegate lives and the client has not been invalidated, so a client
// invalidated on its own queue calls nothing afterwards. Copies share one switch. Any thread.
template <class Delegate>
class RadioDelivery {
 public:
  RadioDelivery(std::weak_ptr<Delegate> delegate, Queue queue)
      : shared_(std::make_shared<Shared>(std::move(delegate), std::move(queue))) {}

  // Posts `call(Delegate&)` to the queue.
  template <class Call>
  void post(Call call) const {
    shared_->queue.async([shared = shared_, call = std::move(call)]() mutable {
      if (shared->invalidated.load(std::memory_order_acquire)) return;
      const std::shared_ptr<Delegate> delegate = shared->delegate.lock();
      if (!delegate) return;
      call(*delegate);
    });
  }

  void invalidate() const { shared_->invalidated.store(true, std::memory_order_release); }
  bool invalidated() const { return shared_->invalidated.load(std::memory_order_acquire); }
  const Queue& queue() const { return shared_->queue; }

 private:
  struct Shared {
    Shared(std::weak_ptr<Delegate> d, Queue q) : delegate(std::move(d)), queue(std::move(q)) {}
    std::weak_ptr<Delegate> delegate;
    Queue queue;
    std::atomic<bool> invalidated{false};
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform
