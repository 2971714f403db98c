// The link layer's per-packet helpers in the release tree: bufferChecksum over 64, 512 and 8192
// bytes against a memcpy of the same bytes, and the monotonic clock against a raw clock_gettime.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/support/BaselineRatioReporter.h"
#include "platform/foundation/HVXBufferChecksum.h"
#include "platform/foundation/HVXMonotonicTime.h"

namespace {

// Times two small helpers, the buffer checksum and the monotonic clock, beside a plain library
// call for either. Both checksum benchmarks take their input from this function, which fills byte
// i with i * 31 + 7 cut to eight bits: 7, 38, 69 and so on, with 30 at index 9. The pattern is the
// same in each run, so the runs can be compared.
std::vector<uint8_t> linkBenchBytes(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
  return bytes;
}

void BM_BufferChecksum(benchmark::State& state) {
  const std::vector<uint8_t> bytes = linkBenchBytes(static_cast<size_t>(state.range(0)));
  // DoNotOptimize keeps the result in use; otherwise the compiler could drop a call whose value
  // nobody reads.
  for (auto _ : state) benchmark::DoNotOptimize(bufferChecksum(bytes.data(), bytes.size(), 0x85));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_BufferChecksum_Baseline(benchmark::State& state) {
  const std::vector<uint8_t> bytes = linkBenchBytes(static_cast<size_t>(state.range(0)));
  // Allocated before the loop, so the figure covers the copy and not the allocation.
  std::vector<uint8_t> copy(bytes.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_MonotonicClock(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(HVXMonotonicTimeGetSeconds());
}

void BM_MonotonicClock_Baseline(benchmark::State& state) {
  timespec now{};
  for (auto _ : state) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    benchmark::DoNotOptimize(now);
  }
}

}  // namespace

BENCHMARK(BM_BufferChecksum)->Arg(64)->Arg(512)->Arg(8192);
BENCHMARK(BM_BufferChecksum_Baseline)->Arg(64)->Arg(512)->Arg(8192);
BENCHMARK(BM_MonotonicClock);
BENCHMARK(BM_MonotonicClock_Baseline);

int main(int argc, char** argv) { return hvx::bench::runWithBaselineRatios(argc, argv); }
