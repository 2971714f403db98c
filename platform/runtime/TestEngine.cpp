#include "platform/runtime/TestEngine.h"

#include <chrono>
#include <condition_variable>
#include <cmath>
#include <vector>

#include "platform/runtime/FdWatchSet.h"
#include "platform/runtime/QueueState.h"
#include "platform/runtime/RuntimeDiagnostics.h"
#include "platform/runtime/Turn.h"

namespace platform {
namespace {

// A loop that keeps posting to itself would otherwise hang the test silently.
constexpr size_t kRunawayLimit = 10'000'000;

// Converts seconds to nanoseconds: 0.25 gives 250000000. The negated test also sends NaN to 0,
// along with zero and negative values. Huge or infinite values become half of INT64_MAX, which
// leaves room to add the current clock in advance().
int64_t toNs(double seconds) {
  if (!(seconds > 0)) return 0;
  const double ns = seconds * 1e9;
  if (ns >= 9.2e18) return INT64_MAX / 2;
  return static_cast<int64_t>(std::llround(ns));
}

// Cancelling only sets the shared flag. The entry, with whatever its task captured, stays in the
// map until it reaches the front or the engine drops it.
class TestScheduledTask : public ScheduledTask {
 public:
  explicit TestScheduledTask(std::shared_ptr<std::atomic<bool>> taken) : taken_(std::move(taken)) {}
  void cancel() override { taken_->store(true); }

 private:
  std::shared_ptr<std::atomic<bool>> taken_;
};

}  // namespace

// Marks which queue's task runs, and restores the previous marker (tasks nest in runSync).
class TestEngine::RunningQueueScope {
 public:
  RunningQueueScope(TestEngine& engine, std::shared_ptr<detail::QueueState> queue)
      : engine_(engine), previous_(std::exchange(engine.running_, std::move(queue))) {}
  ~RunningQueueScope() { engine_.running_ = std::move(previous_); }

 private:
  TestEngine& engine_;
  std::shared_ptr<detail::QueueState> previous_;
};

TestEngine::TestEngine() : engineThread_(std::this_thread::get_id()) {
  std::string error;
  // This thread alone polls the set and runs the handlers it posts.
  watchSet_ = FdWatchSet::create(&error, FdWatchSet::Draining::postedToDrainingThread);
  if (!watchSet_) runtimeFatal("test engine: %s", error.c_str());
  install();
}

TestEngine::~TestEngine() {
  // Pending tasks are dropped while the engine is still installed, so that whatever their
  // destruction posts lands here and is dropped in turn, never in another engine.
  dropPendingTasks();
  clearExtensions();
  // Drops whatever clearing the extensions has posted.
  dropPendingTasks();
  uninstall();
}

void TestEngine::dropPendingTasks() {
  for (size_t round = 0; round < 1000; ++round) {
    // Destroyed at the end of each round, after the lock is released, because a task's destructor
    // may post and so need the mutex. The limit on rounds ends the loop when every destruction
    // posts another task.
    std::map<Key, Entry> doomed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (entries_.empty()) return;
      doomed.swap(entries_);
    }
  }
  runtimeDiagnostic("test engine: tasks kept posting tasks while being dropped");
}

void TestEngine::requireEngineThread(const char* what) const {
  if (std::this_thread::get_id() != engineThread_) {
    runtimeFatal("test engine: %s called from a thread other than the test's", what);
  }
}

std::shared_ptr<std::atomic<bool>> TestEngine::insert(const std::shared_ptr<detail::QueueState>& queue,
                                                      int64_t dueNs, Task task) {
  auto taken = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The sequence number makes each key unique, so emplace cannot lose a task, and tasks with
    // equal due times run in posting order.
    entries_.emplace(Key{dueNs, nextSeq_++}, Entry{queue, std::move(task), taken});
  }
  // Only another thread needs to wake the set: the engine's own thread cannot be blocked waiting
  // on it while it is posting.
  if (std::this_thread::get_id() != engineThread_) watchSet_->wake();
  return taken;
}

void TestEngine::post(const std::shared_ptr<detail::QueueState>& queue, Task task) {
  int64_t now;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    now = nowNs_;
  }
  insert(queue, now, std::move(task));
}

std::shared_ptr<ScheduledTask> TestEngine::postAt(const std::shared_ptr<detail::QueueState>& queue,
                                                  double monotonicDue, Task task) {
  int64_t now;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    now = nowNs_;
  }
  // A due time in the past is raised to the present: with the clock at 5 s, 3 becomes 5 and 10
  // stays 10. NaN means now.
  int64_t due = std::isnan(monotonicDue) ? now : std::max(now, toNs(monotonicDue));
  return std::make_shared<TestScheduledTask>(insert(queue, due, std::move(task)));
}

void TestEngine::moveClockTo(int64_t ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ns > nowNs_) nowNs_ = ns;
}

void TestEngine::runEntry(Entry& entry) {
  // The exchange closes the gap between taking the entry from the map and running it: a cancel
  // that lands there still wins, and one that comes later has no effect.
  if (entry.taken->exchange(true)) return;  // cancelled
  RunningQueueScope scope(*this, entry.queue);
  TurnScope turn;
  entry.task();
}

bool TestEngine::runNextDue(int64_t limitNs) {
  Entry entry;
  int64_t due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.begin();
    while (it != entries_.end() && it->second.taken->load()) it = entries_.erase(it);  // cancelled timers
    if (it == entries_.end() || it->first.first > limitNs) return false;
    due = it->first.first;
    // Moved out and erased before it runs, so the task is free to post or cancel without
    // disturbing the map or meeting a held mutex.
    entry = std::move(it->second);
    entries_.erase(it);
  }
  moveClockTo(due);
  runEntry(entry);
  return true;
}

size_t TestEngine::runReady() {
  requireEngineThread("runReady");
  size_t count = 0;
  // The set is looked at once the tasks due now have run (a look costs a system call; a task
  // chain would pay one a task), and again until it posts nothing more.
  for (;;) {
    int64_t now;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      now = nowNs_;
    }
    if (!runNextDue(now)) {
      if (watchSet_->dispatch(0) <= 0) break;
      continue;
    }
    if (++count > kRunawayLimit) runtimeFatal("test engine: tasks keep posting tasks that are due at once");
  }
  return count;
}

void TestEngine::advance(double seconds) {
  requireEngineThread("advance");
  int64_t target;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The target is fixed at the start. With a timer every 2 s, advance(5) from 0 runs it at 2 and
    // 4, and the final moveClockTo covers the last second.
    target = nowNs_ + toNs(seconds);
  }
  size_t count = 0;
  for (;;) {
    watchSet_->dispatch(0);
    if (!runNextDue(target)) break;
    if (++count > kRunawayLimit) runtimeFatal("test engine: runaway tasks while advancing the clock");
  }
  moveClockTo(target);
}

void TestEngine::setWallClock(double date) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stores the date that belongs to monotonic zero. Setting 1000 when the clock is at 30 s stores
  // 970, so wallNow() gives 1010 at 40 s.
  wallAtZero_ = date - static_cast<double>(nowNs_) / 1e9;
}

size_t TestEngine::pendingTaskCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& [key, entry] : entries_) n += entry.taken->load() ? 0 : 1;
  return n;
}

double TestEngine::secondsUntilNextTask() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The map is in due order, so the first entry not yet taken is the earliest.
  for (const auto& [key, entry] : entries_) {
    if (entry.taken->load()) continue;
    return key.first <= nowNs_ ? 0.0 : static_cast<double>(key.first - nowNs_) / 1e9;
  }
  return -1;
}

void TestEngine::postAndWait(const std::shared_ptr<detail::QueueState>& queue, Task task) {
  struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto waiter = std::make_shared<Waiter>();
  // Signals also when the task is dropped unrun (the engine goes away), so nobody waits for ever.
  struct Signal {
    std::shared_ptr<Waiter> w;
    explicit Signal(std::shared_ptr<Waiter> waiter) : w(std::move(waiter)) {}
    // Moving leaves `w` null in the source, so the temporaries made while the task is passed along
    // do not signal early.
    Signal(Signal&&) noexcept = default;
    ~Signal() {
      if (!w) return;
      std::lock_guard<std::mutex> lock(w->m);
      w->done = true;
      w->cv.notify_all();
    }
  };
  post(queue, [task = std::move(task), signal = Signal(waiter)]() mutable { task(); });
  std::unique_lock<std::mutex> lock(waiter->m);
  waiter->cv.wait(lock, [&] { return waiter->done; });
}

void TestEngine::runSync(const std::shared_ptr<detail::QueueState>& queue, Task task) {
  if (std::this_thread::get_id() != engineThread_) {
    // Another thread (a library's worker) waits until the test's thread has run the task.
    postAndWait(queue, std::move(task));
    return;
  }
  // Already on the target queue, which includes the test body calling for main, so the task runs
  // in place ahead of anything waiting.
  if (currentQueueId() == queue->id) {
    task();
    return;
  }
  // The target queue's earlier tasks (those posted before this call and due now) run first, in
  // their order; tasks they post come after the block, as they would in production.
  uint64_t seqLimit;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // This is the number the next post will get. If it is 7, waiting tasks numbered 0 to 6 may run
    // first, and anything they post gets 7 or more and stays behind.
    seqLimit = nextSeq_;
  }
  for (;;) {
    Entry entry;
    bool found = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The scan restarts from the front for each task, because the one just run may have changed
      // the map. Tasks of other queues are passed over, and the clock does not move.
      for (auto it = entries_.begin(); it != entries_.end() && it->first.first <= nowNs_; ++it) {
        if (it->second.queue->id == queue->id && it->first.second < seqLimit && !it->second.taken->load()) {
          entry = std::move(it->second);
          entries_.erase(it);
          found = true;
          break;
        }
      }
    }
    if (!found) break;
    runEntry(entry);
  }
  RunningQueueScope scope(*this, queue);
  task();
}

void TestEngine::runOnMainAndWait(Task task) { runSync(Queue::main().state(), std::move(task)); }

void TestEngine::setTestBodyQueue(const Queue& queue) {
  requireEngineThread("setTestBodyQueue");
  testBody_ = queue.isMain() ? nullptr : queue.state();
}

uint64_t TestEngine::currentQueueId() const {
  if (std::this_thread::get_id() != engineThread_) return 0;
  if (running_) return running_->id;
  return testBody_ ? testBody_->id : Queue::main().id();
}

Queue TestEngine::currentQueue() const {
  if (std::this_thread::get_id() != engineThread_) return Queue();
  if (running_) return Queue(running_);
  return testBody_ ? Queue(testBody_) : Queue::main();
}

bool TestEngine::isMainThread() const {
  if (std::this_thread::get_id() != engineThread_) return false;
  if (running_) return running_->kind == detail::QueueKind::Main;
  return !testBody_;
}

double TestEngine::monotonicNow() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<double>(nowNs_) / 1e9;
}

double TestEngine::wallNow() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return wallAtZero_ + static_cast<double>(nowNs_) / 1e9;
}

// The timeout is real time and the virtual clock stays put, so a task due later does not run
// however long this waits. Even with a zero or negative timeout, the ready work runs once before
// the predicate is tested.
bool TestEngine::runUntil(const std::function<bool()>& predicate, double realTimeoutSeconds) {
  requireEngineThread("runUntil");
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(std::max(0.0, realTimeoutSeconds)));
  for (;;) {
    runReady();
    if (predicate()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return predicate();
    // Blocks until a descriptor is ready or another thread posts (which wakes the set); the
    // predicate may also read what other threads change without posting, so it is looked at
    // again at least every 10 ms.
    watchSet_->dispatch(static_cast<int>(std::min<long long>(left, 10)));
  }
}

void TestEngine::runMainLoop() {
  runtimeFatal("test engine: runMainLoop would never return; drive the engine with runReady, advance or runUntil");
}

}  // namespace platform
