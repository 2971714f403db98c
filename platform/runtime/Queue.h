#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/runtime/QualityOfService.h"
#include "platform/runtime/Task.h"

namespace platform {

namespace detail {
struct QueueState;
}

// A handle to a work queue: the main queue, a global (concurrent) queue or a named serial queue.
// Handles are cheap to copy and compare equal when they name the same queue. A queue is not tied
// to an engine: the engine installed when work is posted runs it (the production engine's
// threads, or the test engine's one executor), so a handle kept in a long-lived object stays
// usable when a test installs a fresh engine.
//
// Serial queues run one task at a time in posting order. Global queues may run several tasks at
// once in production; on the test engine every queue runs on the test's thread.
class Queue {
 public:
  Queue() = default;  // names no queue; posting to it aborts
  explicit Queue(std::shared_ptr<detail::QueueState> state) : state_(std::move(state)) {}

  // The main queue: the main thread's run loop. Any thread.
  static Queue main();

  // The process-wide concurrent queue of a quality of service. Any thread.
  static Queue global(QualityOfService qos = QualityOfService::Default);

  // A new serial queue. `name` identifies it in assertions, diagnostics and debuggers;
  // `threadName` (at most 15 characters on Linux) names its thread in production, and defaults
  // to the part of `name` after its last '.', cut to 15 characters. Any thread.
  static Queue serial(std::string name, QualityOfService qos = QualityOfService::Default,
                      std::string threadName = {});

  // The queue whose task the caller is running. The main thread outside any task (a test body,
  // the daemon's synchronous start-up) counts as the main queue. A thread that belongs to no
  // queue gets a handle that names none.
  static Queue current();

  // True on the main thread in production; on the test engine, true on the test's thread while
  // no task of another queue runs.
  static bool isMainThread();

  // Runs `task` on this queue after the tasks already posted to it. Any thread.
  void async(Task task) const;

  // Runs `task` on this queue `seconds` from now (monotonic time; 0 or less: as async). Not
  // cancellable; see Timer and DelayedPerform for cancellable forms. Any thread.
  void after(double seconds, Task task) const;

  // Runs `task` on this queue and returns when it has finished. On the queue itself it runs
  // inline. In production the caller blocks; on the test engine this queue's earlier tasks run
  // first and then `task`, inline. Never call it from a queue that `task`'s queue waits for.
  // The transport thread never waits: called there for another queue it aborts with
  // "<caller>: synchronous perform on <this queue> from the transport thread", in every build.
  // `caller` defaults to the calling function's name.
  void sync(Task task, const char* caller = __builtin_FUNCTION()) const;

  bool isCurrent() const;  // the caller runs on this queue (see current())

  // The confinement check of state that belongs to this queue: returns when the caller runs on
  // it (see current(); the main thread outside any task counts as the main queue), else aborts
  // with "<caller>: expected to run on <this queue>, running on <the caller's queue>". Before
  // any engine exists no task can be running, and the check passes. `caller` defaults to the
  // calling function's name. Any thread.
  void assertCurrent(const char* caller = __builtin_FUNCTION()) const;
  bool isMain() const;
  bool isSerial() const;   // the main queue and serial queues run one task at a time
  const std::string& name() const;
  const std::string& threadName() const;
  QualityOfService qualityOfService() const;
  uint64_t id() const;     // unique for the life of the process; 0 for a handle naming none

  explicit operator bool() const { return state_ != nullptr; }
  friend bool operator==(const Queue& a, const Queue& b) { return a.id() == b.id(); }
  friend bool operator!=(const Queue& a, const Queue& b) { return !(a == b); }

  const std::shared_ptr<detail::QueueState>& state() const { return state_; }

 private:
  std::shared_ptr<detail::QueueState> state_;
};

// The confinement check at the top of each method whose state belongs to the main queue:
// Queue::main().assertCurrent(caller). Any thread (aborts off the main queue).
inline void assertMainQueue(const char* caller = __builtin_FUNCTION()) { Queue::main().assertCurrent(caller); }

}  // namespace platform
