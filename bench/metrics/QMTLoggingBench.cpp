// What a metric operation costs its caller: capturing the arguments and queueing one work item,
// against posting an empty task to a serial queue of the same quality of service, measured in
// the same run and reported as a ratio (operation / baseline).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "HVXAgent/metrics/HVXQMTLogging.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Queue.h"

namespace {

// A metrics library that takes nothing, so the queue's side costs little and keeps no memory.
class DroppingLibrary : public platform::MetricsLibrary,
                        public QMTServerConnection,
                        public std::enable_shared_from_this<DroppingLibrary> {
 public:
  std::shared_ptr<QMTServerConnection> connectionWithComponentIdAndBlockOnConfiguration(uint32_t, bool) override {
    return shared_from_this();
  }
  std::shared_ptr<QMTMetric> newMetricOfClass(std::string_view) override { return nullptr; }
  std::shared_ptr<QMTMetricContainer> newMetricContainerWithIdentifier(uint32_t) override { return nullptr; }
  bool submitMetric(const std::shared_ptr<QMTMetricContainer>&) override { return false; }
};

constexpr int kBatch = 1000;

template <class Post>
double batchSeconds(const platform::Queue& queue, Post post) {
  const double start = platform::Clock::monotonicNow();
  for (int i = 0; i < kBatch; ++i) post(i);
  const double elapsed = platform::Clock::monotonicNow() - start;
  queue.sync([] {});  // the queue drains outside the measurement
  return elapsed;
}

void BM_MetricOperationOnTheCallersThread(benchmark::State& state) {
  auto logging = hvx::metrics::HVXQMTLogging::create(std::make_shared<DroppingLibrary>());
  platform::Queue baselineQueue =
      platform::Queue::serial("com.example.bench.metrics", platform::QualityOfService::Background);
  const std::string service = "com.example.chat";
  auto metric = [&](int i) {
    logging->messageSentForServiceIsToDefaultPairedDeviceMessageSizeLinkTypePriority(service, false, uint64_t(i), 2,
                                                                                     300);
  };
  auto baseline = [&](int i) { baselineQueue.async([i] { benchmark::DoNotOptimize(i); }); };
  batchSeconds(logging->queue(), metric);  // starts both queues' threads outside the measurement
  batchSeconds(baselineQueue, baseline);
  double metricTotal = 0;
  double baselineTotal = 0;
  for (auto _ : state) {
    metricTotal += batchSeconds(logging->queue(), metric);
    baselineTotal += batchSeconds(baselineQueue, baseline);
  }
  const double calls = static_cast<double>(state.iterations()) * kBatch;
  state.counters["metric_ns"] = metricTotal / calls * 1e9;
  state.counters["empty_post_ns"] = baselineTotal / calls * 1e9;
  state.counters["ratio"] = metricTotal / baselineTotal;
}
BENCHMARK(BM_MetricOperationOnTheCallersThread)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
