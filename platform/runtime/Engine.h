#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

#include "platform/runtime/Queue.h"
#include "platform/runtime/Task.h"

namespace platform {

class FdWatchSet;

// A task scheduled for a later time. cancel() makes sure it does not start later; from another
// thread, a task that has just started may still be running when cancel() returns. Any thread.
class ScheduledTask {
 public:
  virtual ~ScheduledTask() = default;
  virtual void cancel() = 0;
};

// What runs the queues, timers and descriptors of the process. Exactly one engine is installed
// at a time: the production engine (threads and Asio io_contexts) by default, or a test engine
// that a test installs before creating anything (TestEngine). Engines install themselves when
// constructed and uninstall when destroyed; the default production engine lives for ever.
//
// Code outside platform/runtime uses Queue, Timer, QLTimer, ReadSource, Clock and friends, not
// this class; tests use it to drive the loop (runUntil) and the test engine's clock.
class Engine {
 public:
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  virtual ~Engine();

  // The installed engine; creates and installs the default production engine on first use.
  static Engine& current();
  // The installed engine, or null when none has been installed or created yet.
  static Engine* installedOrNull();

  // Unique per engine for the life of the process.
  uint64_t generation() const { return generation_; }

  // ---- queues (any thread unless said otherwise) ----
  virtual void post(const std::shared_ptr<detail::QueueState>& queue, Task task) = 0;
  // Runs `task` on `queue` once the monotonic clock reaches `monotonicDue` (seconds).
  virtual std::shared_ptr<ScheduledTask> postAt(const std::shared_ptr<detail::QueueState>& queue,
                                                double monotonicDue, Task task) = 0;
  // See Queue::sync.
  virtual void runSync(const std::shared_ptr<detail::QueueState>& queue, Task task) = 0;
  // Runs `task` on the main queue and waits for it, even when the main queue is itself blocked in
  // a synchronous wait (production serves it from inside that wait). Used by Process::exit.
  virtual void runOnMainAndWait(Task task) = 0;
  virtual uint64_t currentQueueId() const = 0;
  virtual Queue currentQueue() const = 0;
  virtual bool isMainThread() const = 0;

  // ---- time ----
  virtual double monotonicNow() const = 0;  // seconds from an arbitrary start
  virtual double wallNow() const = 0;       // seconds since 2001-01-01 00:00:00 UTC

  // ---- the main loop (the main thread only) ----
  // Runs main-queue work (production) or every queue's due work and ready descriptors (test
  // engine, without moving virtual time) until `predicate` holds or `realTimeoutSeconds` of real
  // time have passed. Returns the predicate's last value.
  virtual bool runUntil(const std::function<bool()>& predicate, double realTimeoutSeconds) = 0;
  // Runs the main queue for ever (production). The test engine aborts: tests drive it.
  virtual void runMainLoop() = 0;
  // Stops every engine thread from starting more work; the process is about to _exit.
  virtual void stopForExit() = 0;

  // ---- descriptors ----
  // The process's shared set: its handlers are posted to their queues (production: drained on
  // the transport thread).
  virtual const std::shared_ptr<FdWatchSet>& watchSet() = 0;
  // The set whose readiness `queue` itself notices, so that its handlers cost no thread hop:
  // in production a set of the main queue's or a serial queue's own, drained on that queue's
  // thread with the handlers run inline; watchSet() for a global queue. The test engine
  // has one poll set for everything and gives watchSet(). Any thread.
  virtual std::shared_ptr<FdWatchSet> queueWatchSet(const Queue& queue) = 0;

  // A queue whose handles are all gone; the engine may drop its backend. Called by QueueState.
  virtual void queueReleased(detail::QueueState& queue) = 0;

  // Per-engine state of the facilities built on the engine (the delayed-perform table, the
  // transport thread's socket table): made on first use, destroyed with the engine. Any thread.
  template <class T>
  std::shared_ptr<T> extension() {
    std::lock_guard<std::mutex> lock(extensionsMutex_);
    auto& slot = extensions_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return std::static_pointer_cast<T>(slot);
  }

 protected:
  Engine();
  void install();
  void uninstall();
  void clearExtensions();

 private:
  const uint64_t generation_;
  Engine* previous_ = nullptr;
  std::mutex extensionsMutex_;
  std::map<std::type_index, std::shared_ptr<void>> extensions_;
};

// Runs the main queue for ever on the installed engine (production). The main thread only.
void runMainLoop();

}  // namespace platform
