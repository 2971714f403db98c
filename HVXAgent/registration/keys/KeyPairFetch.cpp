#include "HVXAgent/registration/keys/KeyPairFetch.h"

#include <utility>

namespace hvx::registration::keys {

KeyPairFetch::KeyPairFetch(Fetch fetch, Post post) : fetch_(std::move(fetch)), post_(std::move(post)) {}

void KeyPairFetch::start() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->state != State::idle) return;
    shared_->state = State::queued;
  }
  post_([shared = shared_, fetch = fetch_] { runQueued(shared, fetch); });
}

void KeyPairFetch::runQueued(const std::shared_ptr<Shared>& shared, const Fetch& fetch) {
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (shared->state != State::queued) return;  // taken over by a caller, or already taken
    shared->state = State::running;
  }
  Result result = fetch();
  std::lock_guard<std::mutex> lock(shared->mutex);
  shared->result = std::move(result);
  shared->state = State::done;
  shared->finished.notify_all();
}

bool KeyPairFetch::isStarted() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->state != State::idle;
}

bool KeyPairFetch::isDone() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->state == State::done;
}

KeyPairFetch::Result KeyPairFetch::take() {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  for (;;) {
    if (shared_->state == State::idle || shared_->state == State::queued) {
      // Not begun: run it here; the queued task, when it comes, finds nothing to do.
      shared_->state = State::running;
      lock.unlock();
      Result result = fetch_();
      lock.lock();
      shared_->state = State::idle;
      shared_->finished.notify_all();
      return result;
    }
    if (shared_->state == State::done) {
      Result result = std::move(shared_->result);
      shared_->result = Result();
      shared_->state = State::idle;
      return result;
    }
    // Running elsewhere: its result, or (when another caller ran it for itself) a fetch of our own.
    shared_->finished.wait(lock, [&] { return shared_->state != State::running; });
  }
}

}  // namespace hvx::registration::keys
