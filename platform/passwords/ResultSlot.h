#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace hvx {

// One result handed from the thread that computes it to a thread that waits for it, with a
// bound on the wait. Shared by both through a shared_ptr, so a late result of a wait that gave
// up lands harmlessly. Any thread.
template <typename T>
class ResultSlot {
 public:
  void fill(T value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      value_ = std::move(value);
    }
    filled_.notify_all();
  }

  // The result, waiting at most `seconds` for it; none when it has not come by then.
  std::optional<T> waitFor(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    filled_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return value_.has_value(); });
    return std::move(value_);
  }

  // The result if it has come; none otherwise. Does not wait.
  std::optional<T> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable filled_;
  std::optional<T> value_;
};

}  // namespace hvx
