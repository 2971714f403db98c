/*
 * Builds one-shot and repeating timers on the engine's postAt. The posted task holds the shared
 * state only weakly, so a waiting firing does not keep a dropped timer alive. Each arming takes a
 * new number, and a firing with an older number is discarded, which covers a task that had already
 * started when it was replaced or invalidated. The mutex guards the schedule but is released
 * before the callback.
 */
#include "platform/runtime/Timer.h"

#include <cmath>
#include <mutex>

#include "platform/runtime/Engine.h"

namespace platform {

struct Timer::State : std::enable_shared_from_this<Timer::State> {
  State(Queue q, double repeat, Task f) : queue(std::move(q)), repeatSeconds(repeat), fire(std::move(f)) {}

  // Schedules the firing at `due` (monotonic seconds), replacing a waiting one.
  void armLocked(Engine& engine, double due) {
    if (pending) pending->cancel();
    nextDue = due;
    const uint64_t arming = ++armings;
    std::weak_ptr<State> weak = weak_from_this();
    pending = engine.postAt(queue.state(), due, [weak, arming] {
      if (auto self = weak.lock()) self->onFire(arming);
    });
  }

  void onFire(uint64_t arming) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!valid || arming != armings) return;
      Engine& engine = Engine::current();
      if (repeatSeconds > 0) {
        double next = nextDue + repeatSeconds;
        const double now = engine.monotonicNow();
        // Skips missed firings while keeping the original rhythm. With a period of 2 and a firing
        // due at 10 but run at 15, next starts at 12 and moves by 2 periods to 16. The small
        // addition matters when now falls exactly on a step: at 14 it gives 16, not 14 again.
        if (next <= now) next += std::ceil((now - next) / repeatSeconds + 1e-9) * repeatSeconds;
        armLocked(engine, next);
      } else {
        pending.reset();
        nextDue = -1;
      }
    }
    // A repeating timer is already armed for its next turn here, so a callback that sets a new
    // time replaces that one.
    fire();  // outside the lock: it may re-arm or invalidate this timer
  }

  const Queue queue;
  const double repeatSeconds;
  Task fire;  // called only on the queue
  mutable std::mutex mutex;
  bool valid = true;
  uint64_t armings = 0;
  double nextDue = -1;
  std::shared_ptr<ScheduledTask> pending;
};

std::shared_ptr<Timer> Timer::createUnarmed(Queue queue, double repeatSeconds, Task fire) {
  // Negative, NaN and infinite intervals all become 0, which means fire once.
  if (!(repeatSeconds > 0) || std::isinf(repeatSeconds)) repeatSeconds = 0;
  auto state = std::make_shared<State>(std::move(queue), repeatSeconds, std::move(fire));
  return std::shared_ptr<Timer>(new Timer(std::move(state)));
}

std::shared_ptr<Timer> Timer::start(Queue queue, double delaySeconds, double repeatSeconds, Task fire) {
  std::shared_ptr<Timer> timer = createUnarmed(std::move(queue), repeatSeconds, std::move(fire));
  timer->setFireTimeInterval(delaySeconds);
  return timer;
}

Timer::Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}

Timer::~Timer() { invalidate(); }

void Timer::setFireTimeInterval(double seconds) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->valid) return;
  Engine& engine = Engine::current();
  state_->armLocked(engine, engine.monotonicNow() + (seconds > 0 ? seconds : 0));
}

void Timer::invalidate() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->valid) return;
  state_->valid = false;
  // Makes a firing that is already waiting for the mutex find its number out of date.
  ++state_->armings;
  state_->nextDue = -1;
  if (state_->pending) state_->pending->cancel();
  state_->pending.reset();
}

bool Timer::isScheduled() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // A one-shot timer clears `pending` before its callback, so it reports false there while still
  // being valid and ready to arm again.
  return state_->valid && state_->pending != nullptr;
}

bool Timer::isValid() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->valid;
}

double Timer::nextFireTime() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->valid ? state_->nextDue : -1;
}

double Timer::repeatInterval() const { return state_->repeatSeconds; }

const Queue& Timer::queue() const { return state_->queue; }

}  // namespace platform
