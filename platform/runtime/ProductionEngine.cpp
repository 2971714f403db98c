#include "platform/runtime/ProductionEngine.h"

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer does not model fences, and GCC refuses them under -fsanitize=thread. Asio's
// handler queues already synchronise through mutexes, which it does model.
#define ASIO_DISABLE_FENCED_BLOCK 1
#endif

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <thread>
#include <unordered_set>

#include "platform/base/ProcessId.h"
#include "platform/runtime/FdWatchSet.h"
#include "platform/runtime/QueueState.h"
#include "platform/runtime/RuntimeDiagnostics.h"
#include "platform/runtime/SignalMask.h"
#include "platform/runtime/TransportThread.h"
#include "platform/runtime/Turn.h"

namespace platform {
namespace {

using detail::QueueKind;
using detail::QueueState;
using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

// Seconds between 1970-01-01 and 2001-01-01, both UTC.
constexpr double kUnixToReferenceDate = 978307200.0;

// The queue whose thread this is: set once when an engine thread starts.
thread_local uint64_t tQueueId = 0;
thread_local std::weak_ptr<QueueState> tQueueState;

int niceFor(QualityOfService qos) {
  // Unprivileged processes may only lower their priority, so the order is kept above 0.
  switch (qos) {
    case QualityOfService::Background:
      return 10;
    case QualityOfService::Utility:
      return 5;
    case QualityOfService::Default:
      return 1;
    case QualityOfService::UserInitiated:
      return 0;
  }
  return 0;
}

pid_t currentTid() {
  thread_local pid_t tid = ::gettid();
  return tid;
}

void prepareEngineThread(const std::string& name, QualityOfService qos) {
  // Handled signals go to the main queue's signalfd only, whichever thread created this one.
  pthread_sigmask(SIG_BLOCK, &signalfdSignals(), nullptr);
  if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  int nice = niceFor(qos);
  if (nice != 0) setpriority(PRIO_PROCESS, static_cast<id_t>(currentTid()), nice);
}

void runContext(asio::io_context& ctx, const std::string& queueName) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      runtimeFatal("uncaught exception on queue %s: %s", queueName.c_str(), e.what());
    } catch (...) {
      runtimeFatal("uncaught exception on queue %s", queueName.c_str());
    }
  }
}

}  // namespace

// An io_context and the threads that run it (none for the main queue, run by the main thread).
struct ProductionEngine::Backend {
  explicit Backend(std::shared_ptr<QueueState> state)
      : queueId(state->id), queueName(state->name), guard(asio::make_work_guard(ctx)), weakState(state) {}

  void start(size_t threadCount, const std::string& threadName, QualityOfService qos) {
    for (size_t i = 0; i < threadCount; ++i) {
      threads.emplace_back([this, threadName, qos] {
        prepareEngineThread(threadName, qos);
        tQueueId = queueId;
        tQueueState = weakState;
        runContext(ctx, queueName);
        // Returned for the switch to the queue's own watch set, or for good (stopped, released).
        if (ownLoop.load() && !halted.load()) {
          ctx.restart();
          runOwnLoop();
        }
        finishedThreads.fetch_add(1);
      });
    }
  }

  void stop() {
    halted.store(true);
    ctx.stop();
    wakeOwnLoop();
  }

  // Makes a thread waiting in its own watch set look at its io_context again. ownSet is set
  // before ownLoop, and never again.
  void wakeOwnLoop() {
    if (ownLoop.load(std::memory_order_acquire)) ownSet->wake();
  }

  void join() {
    for (std::thread& t : threads) {
      if (t.joinable()) t.join();
    }
  }

  bool finished() const { return finishedThreads.load() == threads.size(); }

  // The queue's own watch set, made on first use; its handlers run inline on the queue. The
  // queue's thread then waits in it rather than in asio's reactor, which would re-register the
  // set's descriptor for every wait on it (an epoll_ctl and a second epoll_wait a readiness).
  // Any thread.
  std::shared_ptr<FdWatchSet> ownWatchSet() {
    std::lock_guard<std::mutex> lock(ownWatchMutex);
    if (!ownSet) {
      std::string error;
      ownSet = FdWatchSet::create(&error, FdWatchSet::Draining::inlined);
      if (!ownSet) runtimeFatal("cannot create the watch set of queue %s: %s", queueName.c_str(), error.c_str());
      ownLoop.store(true, std::memory_order_release);
      asio::post(ctx, [this] { ctx.stop(); });  // the thread's asio run returns for the switch
    }
    return ownSet;
  }

  // One look into the own set: up to `timeoutMs` (-1: until a descriptor or a post) for its
  // descriptors, their handlers run in one turn.
  void lookIntoOwnSet(int timeoutMs) {
    TurnScope turn;
    if (ownSet->dispatch(timeoutMs, /*runInline=*/true) < 0) {
      runtimeFatal("queue %s: cannot wait for its descriptors: %s", queueName.c_str(), std::strerror(errno));
    }
  }

  // A serial queue's thread once it has its own watch set: the tasks posted to the io_context,
  // then a wait in the set until a descriptor is ready or a post wakes it (ProductionEngine::post
  // wakes it). Ends when the engine stops or the released queue has nothing left.
  void runOwnLoop() {
    try {
      for (;;) {
        int ran = 0;
        while (ran < kTasksBetweenLooks && ctx.poll_one() > 0) ++ran;
        // Stopped (halted is also seen when a stop came before the restart), or released and done.
        if (ctx.stopped() || halted.load()) return;
        lookIntoOwnSet(ran == kTasksBetweenLooks ? 0 : -1);
      }
    } catch (const std::exception& e) {
      runtimeFatal("uncaught exception on queue %s: %s", queueName.c_str(), e.what());
    } catch (...) {
      runtimeFatal("uncaught exception on queue %s", queueName.c_str());
    }
  }

  const uint64_t queueId;
  const std::string queueName;
  asio::io_context ctx;
  WorkGuard guard;
  std::weak_ptr<QueueState> weakState;
  std::vector<std::thread> threads;
  std::atomic<size_t> finishedThreads{0};
  std::mutex ownWatchMutex;
  std::shared_ptr<FdWatchSet> ownSet;  // set under ownWatchMutex, then only read
  static constexpr int kTasksBetweenLooks = 64;  // so that a queue busy with tasks still sees its descriptors
  std::atomic<bool> ownLoop{false};    // the queue's thread waits in ownSet, not in asio
  std::atomic<bool> halted{false};     // the engine stopped it
};

namespace {
class ProductionScheduledTask;
}  // namespace

// The timer thread. Scheduled tasks refer to it weakly: they may outlive the engine.
struct detail::ProductionTimerService {
  ProductionTimerService() : guard(asio::make_work_guard(ctx)) {}
  asio::io_context ctx;
  WorkGuard guard;
  std::thread thread;
  // Tasks whose steady_timer exists; touched on the timer thread (or once it has been joined),
  // so that every timer object is destroyed before the io_context it belongs to.
  std::unordered_set<ProductionScheduledTask*> armed;
};

namespace {

class ProductionScheduledTask : public ScheduledTask, public std::enable_shared_from_this<ProductionScheduledTask> {
 public:
  using TimerService = detail::ProductionTimerService;

  ProductionScheduledTask(std::weak_ptr<TimerService> service, std::shared_ptr<QueueState> queue, Task task)
      : service_(std::move(service)), queue_(std::move(queue)), task_(std::move(task)) {}

  void arm(Engine* engine, std::chrono::steady_clock::time_point due) {
    std::shared_ptr<TimerService> service = service_.lock();
    if (!service) return;
    asio::post(service->ctx, [self = shared_from_this(), service = service.get(), engine, due] {
      if (self->taken_.load()) return;
      self->timer_ = std::make_unique<asio::steady_timer>(service->ctx, due);
      service->armed.insert(self.get());
      self->timer_->async_wait([self, service, engine](const std::error_code& ec) {
        service->armed.erase(self.get());
        self->timer_.reset();
        if (ec || self->taken_.load()) return;
        engine->post(self->queue_, [self] { self->fire(); });
      });
    });
  }

  void cancel() override {
    if (taken_.exchange(true)) return;
    // Frees the waiting timer now rather than at its due time.
    if (std::shared_ptr<TimerService> service = service_.lock()) {
      asio::post(service->ctx, [self = shared_from_this()] {
        if (self->timer_) self->timer_->cancel();
      });
    }
  }

  // After the timer thread has been joined: destroys the timer while its io_context lives.
  void dropTimer() { timer_.reset(); }

 private:
  void fire() {
    if (taken_.exchange(true)) return;  // cancelled after it was posted
    Task task = std::move(task_);
    task();
  }

  std::weak_ptr<TimerService> service_;
  std::shared_ptr<QueueState> queue_;
  Task task_;
  std::atomic<bool> taken_{false};
  std::unique_ptr<asio::steady_timer> timer_;  // timer thread only
};

}  // namespace

// Signals a synchronous waiter once the task has run, or when the task is dropped unrun
// (engine teardown), so that no waiter blocks for ever on a discarded task.
class ProductionEngine::SyncCompletion {
 public:
  SyncCompletion(ProductionEngine* engine, std::shared_ptr<bool> done, std::shared_ptr<std::mutex> m,
                 std::shared_ptr<std::condition_variable> cv)
      : engine_(engine), done_(std::move(done)), mutex_(std::move(m)), cv_(std::move(cv)) {}
  SyncCompletion(SyncCompletion&& o) noexcept = default;
  ~SyncCompletion() { signal(); }

  void signal() {
    if (!done_) return;
    {
      std::lock_guard<std::mutex> lock(mutex_ ? *mutex_ : engine_->mainWaitMutex_);
      *done_ = true;
    }
    if (cv_) {
      cv_->notify_all();
    } else {
      engine_->mainWaitCv_.notify_all();
    }
    done_.reset();
  }

 private:
  ProductionEngine* engine_;
  std::shared_ptr<bool> done_;
  std::shared_ptr<std::mutex> mutex_;              // null: the main thread waits on the engine's
  std::shared_ptr<std::condition_variable> cv_;
};

ProductionEngine::ProductionEngine()
    : main_(std::make_unique<Backend>(Queue::main().state())), timers_(std::make_shared<detail::ProductionTimerService>()) {
  timers_->thread = std::thread([service = timers_.get()] {
    prepareEngineThread("HVXTimers", QualityOfService::UserInitiated);
    runContext(service->ctx, "timers");
  });
  install();
}

ProductionEngine::~ProductionEngine() {
  stopping_.store(true);
  timers_->ctx.stop();
  if (timers_->thread.joinable()) timers_->thread.join();
  for (ProductionScheduledTask* task : timers_->armed) task->dropTimer();
  timers_->armed.clear();
  timers_.reset();  // drops the timer handlers still waiting, and the tasks they hold
  std::vector<Backend*> all;
  {
    std::lock_guard<std::mutex> lock(backendsMutex_);
    for (auto& [id, backend] : backends_) all.push_back(backend.get());
    for (auto& backend : retired_) all.push_back(backend.get());
  }
  for (Backend* b : all) b->stop();
  for (Backend* b : all) b->join();
  // Destroying the io_contexts drops their pending tasks; what that drop posts is dropped too.
  std::unordered_map<uint64_t, std::unique_ptr<Backend>> backends;
  std::vector<std::unique_ptr<Backend>> retired;
  {
    std::lock_guard<std::mutex> lock(backendsMutex_);
    backends.swap(backends_);
    retired.swap(retired_);
  }
  backends.clear();
  retired.clear();
  main_.reset();
  {
    std::lock_guard<std::mutex> lock(mainWaitMutex_);
    mainInterrupts_.clear();
  }
  clearExtensions();
  uninstall();
}

ProductionEngine::Backend* ProductionEngine::backendFor(const std::shared_ptr<QueueState>& queue) {
  if (queue->boundGeneration.load(std::memory_order_acquire) == generation()) {
    return static_cast<Backend*>(queue->backend.load(std::memory_order_relaxed));
  }
  std::lock_guard<std::mutex> lock(queue->bindMutex);
  if (queue->boundGeneration.load(std::memory_order_acquire) == generation()) {
    return static_cast<Backend*>(queue->backend.load(std::memory_order_relaxed));
  }
  Backend* backend = queue->kind == QueueKind::Main ? main_.get() : makeBackend(queue);
  if (!backend) return nullptr;
  queue->backend.store(backend, std::memory_order_relaxed);
  queue->boundGeneration.store(generation(), std::memory_order_release);
  return backend;
}

ProductionEngine::Backend* ProductionEngine::makeBackend(const std::shared_ptr<QueueState>& queue) {
  std::lock_guard<std::mutex> lock(backendsMutex_);
  if (stopping_.load()) return nullptr;
  reapRetiredLocked();
  auto backend = std::make_unique<Backend>(queue);
  size_t threads = 1;
  if (queue->kind == QueueKind::Global) {
    threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 4);
  }
  backend->start(threads, queue->threadName, queue->qos);
  Backend* raw = backend.get();
  backends_[queue->id] = std::move(backend);
  return raw;
}

void ProductionEngine::reapRetiredLocked() {
  for (auto it = retired_.begin(); it != retired_.end();) {
    if ((*it)->finished()) {
      (*it)->join();
      it = retired_.erase(it);
    } else {
      ++it;
    }
  }
}

void ProductionEngine::queueReleased(QueueState& queue) {
  std::lock_guard<std::mutex> lock(backendsMutex_);
  auto it = backends_.find(queue.id);
  if (it == backends_.end()) return;
  // Its thread finishes what is already posted and then ends; it is joined later.
  it->second->guard.reset();
  it->second->wakeOwnLoop();
  retired_.push_back(std::move(it->second));
  backends_.erase(it);
}

void ProductionEngine::post(const std::shared_ptr<QueueState>& queue, Task task) {
  if (stopping_.load(std::memory_order_relaxed)) return;
  Backend* backend = backendFor(queue);
  if (!backend) return;
  asio::post(backend->ctx, [task = std::move(task)]() mutable {
    TurnScope turn;
    task();
  });
  // A thread waiting in its own watch set hears of the task; its own posts it sees before waiting.
  if (currentQueueId() != backend->queueId) backend->wakeOwnLoop();
}

std::shared_ptr<ScheduledTask> ProductionEngine::postAt(const std::shared_ptr<QueueState>& queue, double monotonicDue,
                                                        Task task) {
  auto scheduled = std::make_shared<ProductionScheduledTask>(timers_, queue, std::move(task));
  double due = std::isnan(monotonicDue) ? monotonicNow() : monotonicDue;
  // Far-future dates are clamped so the conversion cannot overflow (about 290 years).
  due = std::min(due, 9.0e9);
  auto point = std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(due)));
  if (!stopping_.load()) scheduled->arm(this, point);
  return scheduled;
}

void ProductionEngine::runSync(const std::shared_ptr<QueueState>& queue, Task task) {
  if (currentQueueId() == queue->id) {
    task();
    return;
  }
  auto done = std::make_shared<bool>(false);
  flushTurnOutput();  // this turn's lines are not held back while it waits
  if (isMainThread()) {
    SyncCompletion completion(this, done, nullptr, nullptr);
    post(queue, [task = std::move(task), completion = std::move(completion)]() mutable {
      task();
      completion.signal();
    });
    waitOnMain(done);
    return;
  }
  auto m = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  {
    SyncCompletion completion(this, done, m, cv);
    post(queue, [task = std::move(task), completion = std::move(completion)]() mutable {
      task();
      completion.signal();
    });
  }
  std::unique_lock<std::mutex> lock(*m);
  cv->wait(lock, [&] { return *done; });
}

void ProductionEngine::waitOnMain(const std::shared_ptr<bool>& done) {
  std::unique_lock<std::mutex> lock(mainWaitMutex_);
  for (;;) {
    mainWaitCv_.wait(lock, [&] { return *done || !mainInterrupts_.empty(); });
    if (mainInterrupts_.empty()) return;
    lock.unlock();
    drainMainInterrupts();
    lock.lock();
  }
}

void ProductionEngine::drainMainInterrupts() {
  for (;;) {
    Task task;
    {
      std::lock_guard<std::mutex> lock(mainWaitMutex_);
      if (mainInterrupts_.empty()) return;
      task = std::move(mainInterrupts_.front());
      mainInterrupts_.pop_front();
    }
    task();
  }
}

void ProductionEngine::runOnMainAndWait(Task task) {
  if (isMainThread()) {
    task();
    return;
  }
  auto done = std::make_shared<bool>(false);
  auto m = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  {
    SyncCompletion completion(this, done, m, cv);
    std::lock_guard<std::mutex> lock(mainWaitMutex_);
    mainInterrupts_.push_back([task = std::move(task), completion = std::move(completion)]() mutable {
      task();
      completion.signal();
    });
  }
  mainWaitCv_.notify_all();                             // a main thread in a synchronous wait
  post(Queue::main().state(), [this] { drainMainInterrupts(); });  // an idle main loop
  flushTurnOutput();
  std::unique_lock<std::mutex> lock(*m);
  cv->wait(lock, [&] { return *done; });
}

uint64_t ProductionEngine::currentQueueId() const {
  if (tQueueId != 0) return tQueueId;
  return isMainThread() ? Queue::main().id() : 0;
}

Queue ProductionEngine::currentQueue() const {
  if (tQueueId != 0) return Queue(tQueueState.lock());
  return isMainThread() ? Queue::main() : Queue();
}

// The main thread's id is the process id.
bool ProductionEngine::isMainThread() const { return currentTid() == platform::cachedProcessId(); }

double ProductionEngine::monotonicNow() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double ProductionEngine::wallNow() const {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
         kUnixToReferenceDate;
}

bool ProductionEngine::runUntil(const std::function<bool()>& predicate, double realTimeoutSeconds) {
  if (!isMainThread()) runtimeFatal("runUntil called off the main thread");
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(std::max(0.0, realTimeoutSeconds)));
  int tasksSinceLook = 0;
  for (;;) {
    if (predicate()) return true;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return predicate();
    // Other queues change what the predicate reads without waking the main thread, so it is
    // looked at again at least every 5 ms.
    const auto wait = std::min<Clock::duration>(left, std::chrono::milliseconds(5));
    if (main_->ownLoop.load(std::memory_order_acquire) && !main_->ctx.stopped()) {
      // One task, or else a look into the main queue's own descriptors (also after a run of
      // tasks, so that a queue busy with tasks still hears them).
      if (tasksSinceLook < Backend::kTasksBetweenLooks && main_->ctx.poll_one() > 0) {
        ++tasksSinceLook;
      } else if (!main_->ctx.stopped()) {
        const bool busy = tasksSinceLook >= Backend::kTasksBetweenLooks;
        tasksSinceLook = 0;
        main_->lookIntoOwnSet(busy ? 0 : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
      }
    } else {
      main_->ctx.run_one_for(wait);
    }
    if (main_->ctx.stopped()) {
      if (stopping_.load()) return predicate();
      main_->ctx.restart();
    }
  }
}

void ProductionEngine::runMainLoop() {
  if (!isMainThread()) runtimeFatal("runMainLoop called off the main thread");
  while (!stopping_.load()) {
    if (main_->ownLoop.load(std::memory_order_acquire)) {
      main_->runOwnLoop();
    } else {
      main_->ctx.run();
    }
    if (!stopping_.load()) main_->ctx.restart();
  }
}

void ProductionEngine::stopForExit() {
  stopping_.store(true);
  if (timers_) timers_->ctx.stop();
  std::lock_guard<std::mutex> lock(backendsMutex_);
  for (auto& [id, backend] : backends_) backend->stop();
  main_->stop();
}

const std::shared_ptr<FdWatchSet>& ProductionEngine::watchSet() {
  std::lock_guard<std::mutex> lock(watcherMutex_);
  if (!watcherStarted_) {
    std::string error;
    watchSet_ = FdWatchSet::create(&error);
    if (!watchSet_) runtimeFatal("cannot create the descriptor watch set: %s", error.c_str());
    watcherStarted_ = true;
    startDescriptorWatcher();
  }
  return watchSet_;
}

std::shared_ptr<FdWatchSet> ProductionEngine::queueWatchSet(const Queue& queue) {
  if (!queue || queue.state()->kind == QueueKind::Global) return watchSet();
  Backend* backend = backendFor(queue.state());
  if (!backend) return watchSet();  // the engine is stopping: nothing runs any more
  return backend->ownWatchSet();
}

// The shared set's epoll descriptor is one descriptor of the transport queue's own set, so the
// transport thread waits for both in one epoll_wait.
void ProductionEngine::startDescriptorWatcher() {
  Backend* transport = backendFor(transportQueue().state());
  if (!transport) return;  // the engine is stopping: nothing runs any more
  std::string error;
  sharedSetWatch_ = transport->ownWatchSet()->add(
      watchSet_->pollFd(), transportQueue(), [this] { watchSet_->dispatch(0); }, nullptr, &error);
  if (!sharedSetWatch_) runtimeFatal("cannot watch the descriptor watch set: %s", error.c_str());
}

}  // namespace platform
