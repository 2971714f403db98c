#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/runtime/Engine.h"
#include "platform/runtime/FdWatchSet.h"

namespace platform {

namespace detail {
struct ProductionTimerService;
}

// The engine of the running daemon: the main queue is an Asio io_context run by the main thread
// (runMainLoop), every serial queue has an io_context and a thread of its own, each global queue
// a small pool of threads. Timers wait on the steady clock on one timer thread and post to their
// queue when due; the shared epoll set of watched descriptors is drained on the transport thread.
// A serial queue or the main queue that watches descriptors of its own waits for them and for
// its tasks in one epoll_wait of its own set, not in asio's reactor.
//
// The first use of a queue without an installed engine creates the default production engine,
// which is never destroyed. Tests labelled concurrency construct their own (it installs itself),
// and destroying it stops and joins its threads and drops the tasks still pending.
class ProductionEngine : public Engine {
 public:
  ProductionEngine();
  ~ProductionEngine() override;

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
  void stopForExit() override;
  const std::shared_ptr<FdWatchSet>& watchSet() override;
  std::shared_ptr<FdWatchSet> queueWatchSet(const Queue& queue) override;
  void queueReleased(detail::QueueState& queue) override;

 private:
  struct Backend;
  class SyncCompletion;

  Backend* backendFor(const std::shared_ptr<detail::QueueState>& queue);
  Backend* makeBackend(const std::shared_ptr<detail::QueueState>& queue);
  void reapRetiredLocked();
  void drainMainInterrupts();
  void waitOnMain(const std::shared_ptr<bool>& done);
  void startDescriptorWatcher();

  std::atomic<bool> stopping_{false};
  std::unique_ptr<Backend> main_;
  std::shared_ptr<detail::ProductionTimerService> timers_;

  std::mutex backendsMutex_;
  std::unordered_map<uint64_t, std::unique_ptr<Backend>> backends_;
  std::vector<std::unique_ptr<Backend>> retired_;

  // The main thread blocked in a synchronous wait still serves runOnMainAndWait.
  std::mutex mainWaitMutex_;
  std::condition_variable mainWaitCv_;
  std::deque<Task> mainInterrupts_;

  std::mutex watcherMutex_;
  bool watcherStarted_ = false;
  std::shared_ptr<FdWatchSet> watchSet_;
  std::shared_ptr<FdWatchSet::Watch> sharedSetWatch_;  // watchSet_'s descriptor in the transport queue's own set
};

}  // namespace platform
