/*
 * Holds back a send's updates until open() runs, then passes them on in the order they came.
 * completion() gives the send path a wrapper that feeds pass(), which queues or forwards; open()
 * lets its own update go first and then has drain() empty the queue. The mutex guards the two
 * flags and the queue, and is released before the caller's completion runs.
 */
#include "HVXAgent/store/handoff/PersistedUpdateGate.h"

#include <utility>

namespace hvx::store {

std::shared_ptr<PersistedUpdateGate> PersistedUpdateGate::create(SendCompletion completion) {
  return std::shared_ptr<PersistedUpdateGate>(new PersistedUpdateGate(std::move(completion)));
}

SendCompletion PersistedUpdateGate::completion() {
  if (!completion_) return nullptr;
  std::shared_ptr<PersistedUpdateGate> self = shared_from_this();
  return [self](int64_t code, const std::optional<HVXError>& error, bool lastCall) {
    self->pass(code, error, lastCall);
  };
}

void PersistedUpdateGate::pass(int64_t code, const std::optional<HVXError>& error, bool lastCall) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_ || draining_) {
      waiting_.emplace_back(code, error, lastCall);
      return;
    }
  }
  completion_(code, error, lastCall);
}

void PersistedUpdateGate::open(const std::function<void(const SendCompletion&)>& persisted) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_) return;
    open_ = true;
    draining_ = true;
  }
  if (completion_ && persisted) persisted(completion_);
  drain();
}

void PersistedUpdateGate::drain() {
  for (;;) {
    std::vector<Update> updates;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The empty check and the clearing of draining_ share one lock, so no update can be queued
      // in between and left waiting.
      if (waiting_.empty()) {
        draining_ = false;
        return;
      }
      updates.swap(waiting_);
    }
    for (const Update& update : updates) {
      if (completion_) completion_(std::get<0>(update), std::get<1>(update), std::get<2>(update));
    }
  }
}

}  // namespace hvx::store
