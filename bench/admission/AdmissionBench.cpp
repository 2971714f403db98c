// Traffic notes (counting and the budget lookups under the monitor's one lock) and admission
// questions answered from the cache of grants, the two per-message checks that every priority
// queue and the main queue make at once. Each benchmark does the same work on one thread and
// spread over four, in the same run, and reports the ratio of the times (four threads / one
// thread): 1.0 means no gain from the threads, 0.25 a perfect spread, above 1 contention that
// costs more than it gains. Log lines below warnings are off, so the checks themselves are
// measured.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HVXAgent/delivery/admission/HVXCadenzInterface.h"
#include "HVXAgent/delivery/budget/HVXTrafficMonitor.h"
#include "platform/log/Logger.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Queue.h"
#include "tests/support/ScriptedCadenz.h"

namespace {

constexpr int kOperations = 40000;  // per measurement, split over the threads

void quietLog() {
  hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
  hvx::Logger::shared().setMinimumLevel(hvx::LogLevel::Warning);
}

// Seconds for `threads` threads to run `operation(thread, i)` kOperations / threads times each.
template <class Operation>
double secondsOn(int threads, Operation operation) {
  const int each = kOperations / threads;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      ++ready;
      while (!go.load(std::memory_order_acquire)) {
      }
      for (int i = 0; i < each; ++i) operation(t, i);
    });
  }
  while (ready.load() != threads) {
  }
  const double start = platform::Clock::monotonicNow();
  go.store(true, std::memory_order_release);
  for (std::thread& worker : workers) worker.join();
  return platform::Clock::monotonicNow() - start;
}

template <class Operation>
void reportRatio(benchmark::State& state, Operation operation) {
  double one = 0;
  double four = 0;
  for (auto _ : state) {
    one += secondsOn(1, operation);
    four += secondsOn(4, operation);
  }
  const double runs = static_cast<double>(state.iterations()) * kOperations;
  state.counters["one_thread_ns_per_op"] = one / runs * 1e9;
  state.counters["four_threads_ns_per_op"] = four / runs * 1e9;
  state.counters["ratio"] = four / one;
}

void BM_TrafficNotes(benchmark::State& state) {
  quietLog();
  const std::vector<std::string> services{"s0", "s1", "s2", "s3"};
  std::shared_ptr<hvx::delivery::HVXTrafficMonitor> monitor =
      hvx::delivery::HVXTrafficMonitor::create([](const std::string& key) -> std::optional<hvx::Value> {
        if (key.starts_with("peer-message-budget-daily-")) return hvx::Value(int64_t{1} << 40);
        return std::nullopt;
      });
  reportRatio(state, [&](int thread, int) {
    benchmark::DoNotOptimize(
        monitor->noteOutgoingMessageForServiceServiceTypeRequestor(services[static_cast<size_t>(thread)], 2, "bench"));
  });
}
BENCHMARK(BM_TrafficNotes)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AdmissionCacheHits(benchmark::State& state) {
  quietLog();
  auto cadenz = std::make_shared<hvx::test::ScriptedCadenz>();
  cadenz->registerInProcess();
  cadenz->setAnswersInline(true);
  cadenz->setDefaultAnswer({1, hvx::Value(int64_t{1} << 30), {}});
  // No tunnel controller is installed: the metering pass reads no statistics.
  std::shared_ptr<hvx::delivery::HVXCadenzInterface> admission = hvx::delivery::HVXCadenzInterface::create();
  const std::vector<std::vector<std::string>> lists{{"com.vexlo.a"}, {"com.vexlo.b"}, {"com.vexlo.c"}, {"com.vexlo.d"}};
  // One grant per list, asked on a queue of its own so that the answer has a queue to return to.
  const platform::Queue queue = platform::Queue::serial("com.example.bench.admission");
  std::atomic<int> granted{0};
  for (const auto& list : lists) {
    queue.async([&, list] {
      admission->forceCheckAvailabilityForValuesPriorityLogStringFromQueueWithCompletionBlock(
          list, 200, "bench", queue, [&granted](bool) { ++granted; });
    });
  }
  while (granted.load() != static_cast<int>(lists.size())) {
  }
  // Every question below is a cache hit, answered on the asking thread.
  reportRatio(state, [&](int thread, int) {
    bool allowed = false;
    admission->checkAvailabilityForValuesPriorityLogStringFromQueueWithCompletionBlock(
        lists[static_cast<size_t>(thread)], 200, "bench", queue, [&allowed](bool canSend) { allowed = canSend; });
    benchmark::DoNotOptimize(allowed);
  });
}
BENCHMARK(BM_AdmissionCacheHits)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
