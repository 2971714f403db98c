// Post-to-run latency and throughput of a serial queue, against a bare asio::post on an
// io_context run by its own thread, measured in the same run and reported as a ratio
// (queue / baseline; 1.0 means no overhead).
#include <benchmark/benchmark.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <thread>

#include "platform/runtime/Clock.h"
#include "platform/runtime/Queue.h"

namespace {

// The baseline: one io_context and the thread that runs it.
class BareContext {
 public:
  // Members are built in declaration order, so the guard already holds work on the context when
  // the thread enters run(). Without it run() would find nothing to do and return before the first
  // post.
  BareContext() : guard_(asio::make_work_guard(ctx_)), thread_([this] { ctx_.run(); }) {}
  ~BareContext() {
    // Releasing the guard and stopping the context makes run() return, and the join must end
    // before ctx_ is destroyed, since the thread still uses it.
    guard_.reset();
    ctx_.stop();
    thread_.join();
  }
  asio::io_context& ctx() { return ctx_; }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

template <class Post>
double roundTripSeconds(Post post) {
  std::atomic<bool> ran{false};
  const double start = platform::Clock::monotonicNow();
  post([&ran] { ran.store(true, std::memory_order_release); });
  // Spins rather than sleeps, so no wake-up of the calling thread enters the figure. The task
  // writes to a local of this function, so returning before the flag is set would leave it a
  // dangling reference.
  while (!ran.load(std::memory_order_acquire)) {
  }
  return platform::Clock::monotonicNow() - start;
}

template <class Post>
double burstSeconds(Post post, int count) {
  std::atomic<int> done{0};
  const double start = platform::Clock::monotonicNow();
  // Each task holds a reference to `done`, which stays valid because the loop below leaves only at
  // exactly `count`.
  for (int i = 0; i < count; ++i) post([&done] { done.fetch_add(1, std::memory_order_relaxed); });
  while (done.load(std::memory_order_acquire) != count) {
  }
  return platform::Clock::monotonicNow() - start;
}

void BM_PostToRunLatency(benchmark::State& state) {
  BareContext bare;
  platform::Queue queue = platform::Queue::serial("com.example.bench.latency");
  auto postBare = [&](auto f) { asio::post(bare.ctx(), std::move(f)); };
  auto postQueue = [&](auto f) { queue.async(std::move(f)); };
  roundTripSeconds(postQueue);  // starts the queue's thread outside the measurement
  double bareTotal = 0;
  double queueTotal = 0;
  for (auto _ : state) {
    bareTotal += roundTripSeconds(postBare);
    queueTotal += roundTripSeconds(postQueue);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["asio_post_ns"] = bareTotal / n * 1e9;
  state.counters["queue_ns"] = queueTotal / n * 1e9;
  state.counters["ratio"] = queueTotal / bareTotal;
}
BENCHMARK(BM_PostToRunLatency)->UseRealTime();

void BM_Throughput(benchmark::State& state) {
  const int burst = static_cast<int>(state.range(0));
  BareContext bare;
  platform::Queue queue = platform::Queue::serial("com.example.bench.throughput");
  auto postBare = [&](auto f) { asio::post(bare.ctx(), std::move(f)); };
  auto postQueue = [&](auto f) { queue.async(std::move(f)); };
  // A burst of one brings the queue's thread up before anything is timed.
  burstSeconds(postQueue, 1);
  double bareTotal = 0;
  double queueTotal = 0;
  for (auto _ : state) {
    bareTotal += burstSeconds(postBare, burst);
    queueTotal += burstSeconds(postQueue, burst);
  }
  const double tasks = static_cast<double>(state.iterations()) * burst;
  state.counters["asio_post_tasks_per_s"] = tasks / bareTotal;
  state.counters["queue_tasks_per_s"] = tasks / queueTotal;
  // A ratio of times, not of rates: if 10000 tasks take 1 ms bare and 2 ms on the queue, it is 2.0
  // while the queue's tasks per second are half the baseline's.
  state.counters["ratio"] = queueTotal / bareTotal;
}
BENCHMARK(BM_Throughput)->Arg(10000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
