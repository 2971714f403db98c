// The metrics object called from several threads at once on the production engine: every
// metric arrives, each thread's in call order, and the radio-manager feeds are not lost.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HVXAgent/metrics/HVXQMTLogging.h"
#include "platform/instances/Instances.h"
#include "platform/metrics/fake/RecordingMetricsLibrary.h"
#include "platform/metrics/fake/RecordingRQMExchange.h"
#include "platform/runtime/ProductionEngine.h"

namespace {

constexpr int kThreads = 4;
// With 4 threads this makes 800 metrics in total, the count both recorders are checked against.
constexpr int kPerThread = 200;

TEST(QMTLoggingConcurrencyTest, MetricsFromManyThreadsArriveInEachThreadsOrder) {
  platform::ProductionEngine engine;
  auto library = std::make_shared<platform::RecordingMetricsLibrary>();
  auto exchange = std::make_shared<platform::RecordingRQMExchange>();
  hvx::Instances::installForTesting<HVXRQMExchange>(exchange);
  auto logging = hvx::metrics::HVXQMTLogging::create(library);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while threads run; `logging` can be
    // captured by reference because the joins come before its reset.
    threads.emplace_back([&logging, t] {
      const std::string service = "thread-" + std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) {
        // The message size carries the call's index, which lets the check below recover each
        // thread's order.
        logging->messageSentForServiceIsToDefaultPairedDeviceMessageSizeLinkTypePriority(service, true,
                                                                                         uint64_t(i), 0, 300);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(engine.runUntil([&] { return library->submitted().size() == kThreads * kPerThread; }, 30));

  std::vector<int64_t> next(kThreads, 0);
  for (const platform::RecordedMetric& metric : library->submitted()) {
    // Skips the 7 characters of "thread-", so "thread-3" gives 3.
    const int t = std::stoi(metric.fields[0].second.stringValue()->substr(7));
    // Threads may interleave freely; only the sequence within each one must run 0, 1, 2 up to 199.
    // Field 2 is the message size.
    EXPECT_EQ(metric.fields[2].second, hvx::Value(next[t])) << "thread " << t;
    next[t] += 1;
  }
  EXPECT_EQ(exchange->submitted().size(), size_t(kThreads * kPerThread));
  // The logging object is released before the installed exchange is reset.
  logging.reset();
  hvx::Instances::resetForTesting();
}

}  // namespace
