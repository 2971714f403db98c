#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace hvx::links {

// One shared object that one thread replaces while others read it: each read takes a reference
// of its own under a short lock, so a replaced object lives on until its last reader lets go.
// (libstdc++ 12's std::atomic<std::shared_ptr> serialises with a lock bit that the thread
// sanitizer cannot see.) Any thread.
template <class T>
class SharedClientSlot {
 public:
  std::shared_ptr<T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(std::shared_ptr<T> value) { exchange(std::move(value)); }
  // The previous object, which the caller may finish outside the lock.
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    std::swap(value_, value);
    return value;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace hvx::links
