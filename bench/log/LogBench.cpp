// The cost of a log call: a line whose level is off (against one atomic load, the least a
// gate can cost), and formatting a typical line (against snprintf of the same text).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "platform/log/Logger.h"
#include "platform/log/StructuredLog.h"

namespace {

const std::string kKey = "registration-date";
const std::string kValue = "2024-05-01 12:34:56 +0000";

void BaselineAtomicLoad(benchmark::State& state) {
  std::atomic<int> level{2};
  for (auto _ : state) {
    int v = level.load(std::memory_order_relaxed);
    if (v < 1) benchmark::DoNotOptimize(v);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BaselineAtomicLoad);

void DisabledDebugLine(benchmark::State& state) {
  hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
  for (auto _ : state) {
    hvx::logDebug(OSLogHandleForRegistrationCategory("Registration"), "Saving %@: %@ pid %d", kKey, kValue, 4242);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(DisabledDebugLine);

void BaselineSnprintf(benchmark::State& state) {
  char buffer[256];
  for (auto _ : state) {
    int n = std::snprintf(buffer, sizeof buffer, "Saving %s: %s pid %d", kKey.c_str(), kValue.c_str(), 4242);
    std::string out(buffer, static_cast<size_t>(n));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BaselineSnprintf);

void FormatLine(benchmark::State& state) {
  for (auto _ : state) {
    std::string out = hvx::formatLog("Saving %@: %@ pid %d", kKey, kValue, 4242);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(FormatLine);

}  // namespace

BENCHMARK_MAIN();
