#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

// A 32-bit spin lock, as record handles carry one each: held only for the short read of one
// row, so waiting spins (yielding) rather than sleeping. Not recursive. Any thread.
class TBLOSpinLock {
 public:
  void lock() {
    while (word_.exchange(1, std::memory_order_acquire) != 0) {
      while (word_.load(std::memory_order_relaxed) != 0) std::this_thread::yield();
    }
  }
  bool try_lock() { return word_.exchange(1, std::memory_order_acquire) == 0; }
  void unlock() { word_.store(0, std::memory_order_release); }

 private:
  std::atomic<uint32_t> word_{0};
};
