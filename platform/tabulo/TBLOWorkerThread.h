#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::tabulo {

// The thread of one record store: blocks run on it one at a time, those posted without a delay
// in submission order, delayed ones once their time has come (on the monotonic clock). Stopping
// runs the blocks already due, drops the delayed ones and joins the thread.
class TBLOWorkerThread {
 public:
  explicit TBLOWorkerThread(std::string name);
  ~TBLOWorkerThread();
  TBLOWorkerThread(const TBLOWorkerThread&) = delete;
  TBLOWorkerThread& operator=(const TBLOWorkerThread&) = delete;

  // Runs `block` on the thread; with `wait`, returns once it has run. Called on the thread
  // itself with `wait`, it runs inline (waiting for itself would never end). Any thread.
  void perform(std::function<void()> block, bool wait);
  // Runs `block` on the thread `seconds` from now (at once for 0 or less). Any thread.
  void performAfterDelay(std::function<void()> block, double seconds);

  bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Delayed {
    TimePoint due;
    uint64_t order;
    std::function<void()> block;
  };

  void run();

  std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> ready_;
  std::vector<Delayed> delayed_;
  uint64_t nextOrder_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace platform::tabulo
