#pragma once

#include <memory>

#include "platform/runtime/Queue.h"
#include "platform/runtime/Task.h"

namespace platform {

// A cancellable timer on a queue, one-shot or repeating, on the monotonic clock (virtual time on
// the test engine). Destroying the last handle invalidates it: an object that owns its timers
// stops them by going away.
//
// Repeating timers keep their rhythm: each firing is due one interval after the previous due
// time; firings missed while the process was stalled are skipped, not run in a burst.
class Timer {
 public:
  // Fires `fire` on `queue` after `delaySeconds` (0 or less: on the queue's next turn), then,
  // when `repeatSeconds` > 0, every `repeatSeconds`. Any thread.
  static std::shared_ptr<Timer> start(Queue queue, double delaySeconds, double repeatSeconds, Task fire);

  // The same timer, not yet armed: it fires only once setFireTimeInterval is called. Lets the
  // owner store the handle before the first firing can run. Any thread.
  static std::shared_ptr<Timer> createUnarmed(Queue queue, double repeatSeconds, Task fire);

  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Moves the next firing to `seconds` from now (the count-down restarts). Also re-arms a
  // one-shot timer that has already fired; does nothing once invalidated. Any thread.
  void setFireTimeInterval(double seconds);

  // Stops the timer for good. Called on the timer's queue it guarantees no later firing; from
  // another thread a firing already running may finish. Idempotent. Any thread.
  void invalidate();

  // Not invalidated, and either repeating or waiting to fire.
  bool isScheduled() const;
  bool isValid() const;

  // The monotonic time of the next firing, or -1 when none is waiting.
  double nextFireTime() const;

  double repeatInterval() const;
  const Queue& queue() const;

 private:
  struct State;
  explicit Timer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace platform
