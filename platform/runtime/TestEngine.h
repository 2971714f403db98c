#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/runtime/Engine.h"

namespace platform {

// The engine for unit tests: one executor on the test's thread runs every queue's tasks in
// due-time order on a virtual clock, and records the queue of the running task so that queue
// assertions work as in production. Code on the test's thread outside any task (the test body)
// counts as the main queue, or as the queue setTestBodyQueue names. Every watched descriptor (sockets, inotify, signalfd, wake
// descriptors) is in the engine's one epoll set.
//
// Nothing runs by itself: the test calls runReady(), advance() or runUntil(). Other threads may
// post tasks (they wake runUntil) and wait in a synchronous perform until the test's thread has
// run it; only the test's thread may drive the engine.
//
// Construct it (in a fixture) before creating anything that uses queues or timers; it installs
// itself and uninstalls when destroyed, dropping the tasks still pending (transport-thread blocks
// are told they were cancelled).
class TestEngine : public Engine {
 public:
  // Virtual time starts with the monotonic clock at 0 and the wall clock at kDefaultWallClock.
  static constexpr double kDefaultWallClock = 725760000.0;  // 2024-01-01 00:00:00 UTC

  TestEngine();
  ~TestEngine() override;

  // Runs every task that is due now (including those they post that are due now) and handles
  // descriptors that are ready now. Returns the number of tasks run.
  size_t runReady();

  // Moves virtual time forward by `seconds`, running each task when its due time comes (the
  // clocks read that due time while it runs). A task due exactly at the end runs.
  void advance(double seconds);

  // Sets the calendar (seconds since 2001-01-01 UTC) without moving the monotonic clock or
  // running anything.
  void setWallClock(double date);

  // Tasks waiting (due now or later); cancelled timers excluded.
  size_t pendingTaskCount() const;

  // Seconds until the next task is due (0 when one is due now), or -1 when none is waiting.
  double secondsUntilNextTask() const;

  // The queue that code on the test's thread outside any task counts as: the main queue unless
  // a test of a class confined to another queue (the transport thread, say) sets that queue, so
  // that its body calls the class as that queue's tasks do. Tasks still run as their own queue.
  void setTestBodyQueue(const Queue& queue);

  // ---- Engine ----
  void post(const std::shared_ptr<detail::QueueState>& queue, Task task) override;
  std::shared_ptr<ScheduledTask> postAt(const std::shared_ptr<detail::QueueState>& queue, double monotonicDue,
                                        Task task) override;
  void runSync(const std::shared_ptr<detail::QueueState>& queue, Task task) override;
  void runOnMainAndWait(Task task) override;
  uint64_t currentQueueId() const override;
  Queue currentQueue() const override;
  bool isMainThread() const override;
  double monotonicNow() const override;
  double wallNow() const override;
  bool runUntil(const std::function<bool()>& predicate, double realTimeoutSeconds) override;
  void runMainLoop() override;
  void stopForExit() override {}
  const std::shared_ptr<FdWatchSet>& watchSet() override { return watchSet_; }
  std::shared_ptr<FdWatchSet> queueWatchSet(const Queue&) override { return watchSet_; }
  void queueReleased(detail::QueueState&) override {}

 private:
  struct Entry {
    std::shared_ptr<detail::QueueState> queue;
    Task task;
    std::shared_ptr<std::atomic<bool>> taken;  // set once the task runs or is cancelled
  };
  using Key = std::pair<int64_t, uint64_t>;  // due time (ns), posting order

  class RunningQueueScope;

  void requireEngineThread(const char* what) const;
  void dropPendingTasks();
  void postAndWait(const std::shared_ptr<detail::QueueState>& queue, Task task);
  std::shared_ptr<std::atomic<bool>> insert(const std::shared_ptr<detail::QueueState>& queue, int64_t dueNs,
                                            Task task);
  bool runNextDue(int64_t limitNs);
  void runEntry(Entry& entry);
  void moveClockTo(int64_t ns);

  const std::thread::id engineThread_;
  std::shared_ptr<FdWatchSet> watchSet_;

  mutable std::mutex mutex_;
  std::map<Key, Entry> entries_;
  uint64_t nextSeq_ = 0;
  int64_t nowNs_ = 0;
  double wallAtZero_ = kDefaultWallClock;

  // Touched only on the engine's thread.
  std::shared_ptr<detail::QueueState> running_;
  std::shared_ptr<detail::QueueState> testBody_;  // null: the main queue
};

}  // namespace platform
