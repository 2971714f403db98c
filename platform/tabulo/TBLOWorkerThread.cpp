/*
 * Feeds one thread from two lists under a single mutex: blocks ready to run, and delayed blocks
 * with a due time. Posting adds to a list and wakes the thread, whose loop moves due blocks behind
 * the ready ones and runs them singly with the mutex released.
 */
#include "platform/tabulo/TBLOWorkerThread.h"

#include <pthread.h>

#include <algorithm>
#include <future>

namespace platform::tabulo {

TBLOWorkerThread::TBLOWorkerThread(std::string name) : name_(std::move(name)) {
  thread_ = std::thread([this] {
    // The kernel keeps 15 characters of a thread's name.
    ::pthread_setname_np(::pthread_self(), name_.substr(0, 15).c_str());
    run();
  });
}

TBLOWorkerThread::~TBLOWorkerThread() {
  {
    // Set under the mutex, so the change cannot fall between the loop's check of the flag and its
    // wait, where the wake would be lost.
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    if (isCurrent()) {
      thread_.detach();  // destroyed by its own last block: it ends on its own
    } else {
      thread_.join();
    }
  }
}

void TBLOWorkerThread::perform(std::function<void()> block, bool wait) {
  if (wait && isCurrent()) {
    block();
    return;
  }
  if (!wait) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ready_.push_back(std::move(block));
    }
    wake_.notify_one();
    return;
  }
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Capturing by reference works because the caller's frame stays in place until finished.wait()
    // returns.
    ready_.push_back([&block, &done] {
      block();
      done.set_value();
    });
  }
  wake_.notify_one();
  finished.wait();
}

void TBLOWorkerThread::performAfterDelay(std::function<void()> block, double seconds) {
  if (seconds <= 0) {
    perform(std::move(block), false);
    return;
  }
  const auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  {
    std::lock_guard<std::mutex> guard(mutex_);
    delayed_.push_back(Delayed{std::chrono::steady_clock::now() + delay, nextOrder_++, std::move(block)});
  }
  // The thread may be sleeping until a later due time, so it has to wake and work out its wait
  // again.
  wake_.notify_one();
}

void TBLOWorkerThread::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Move the delayed blocks that are due to the ready list, earliest first.
    const TimePoint now = std::chrono::steady_clock::now();
    std::sort(delayed_.begin(), delayed_.end(), [](const Delayed& a, const Delayed& b) {
      // Equal times fall back to posting order, since std::sort alone does not keep it.
      return a.due != b.due ? a.due < b.due : a.order < b.order;
    });
    size_t due = 0;
    // With blocks due at 10, 20 and 30 and the clock at 20, two move over, `due` ends at 2 and the
    // third stays.
    while (due < delayed_.size() && delayed_[due].due <= now) {
      ready_.push_back(std::move(delayed_[due].block));
      ++due;
    }
    delayed_.erase(delayed_.begin(), delayed_.begin() + static_cast<std::ptrdiff_t>(due));

    if (!ready_.empty()) {
      std::function<void()> block = std::move(ready_.front());
      ready_.pop_front();
      // Released so that the block itself, and other threads, can post while it runs.
      lock.unlock();
      block();
      lock.lock();
      continue;
    }
    // Reached only with the ready list empty, so stopping first finishes what is ready; blocks not
    // yet due are dropped.
    if (stopping_) return;
    if (delayed_.empty()) {
      wake_.wait(lock);
    } else {
      wake_.wait_until(lock, delayed_.front().due);
    }
  }
}

}  // namespace platform::tabulo
