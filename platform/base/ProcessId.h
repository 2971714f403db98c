#pragma once

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace platform {

// This process's id, read from the kernel once and again in a child after fork: log lines and
// the engine's main-thread check ask for it far too often for a system call each time.
// Any thread.
inline pid_t cachedProcessId() {
  static std::atomic<pid_t> cached{0};
  pid_t pid = cached.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  static const bool forkHandled = [] {
    ::pthread_atfork(nullptr, nullptr, [] { cached.store(0, std::memory_order_relaxed); });
    return true;
  }();
  (void)forkHandled;
  pid = ::getpid();
  cached.store(pid, std::memory_order_relaxed);
  return pid;
}

}  // namespace platform
