// The per-packet flow lookup of the tunnel: SimpleUInt32ToObjectTable (an unsorted array searched
// linearly) against std::unordered_map, with 4, 32 and 256 flows, each lookup for a key in the
// table, spread over all of them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "HVXAgent/tunnel/SimpleObjectTables.h"
#include "bench/support/BaselineRatioReporter.h"

namespace {

// Port keys as the tunnel makes them: random local ports, remote port 1025.
std::vector<uint32_t> tunnelBenchKeys(int64_t count) {
  std::vector<uint32_t> keys;
  uint32_t seed = 2024;
  for (int64_t i = 0; i < count; ++i) {
    seed = seed * 1664525u + 1013904223u;
    keys.push_back(((2000u + seed % 63535u) << 16) | 1025u);
  }
  return keys;
}

void BM_SimpleUInt32ToObjectTableLookup(benchmark::State& state) {
  const std::vector<uint32_t> keys = tunnelBenchKeys(state.range(0));
  SimpleUInt32ToObjectTable table;
  SimpleUInt32ToObjectTable_Init(&table, 32);
  for (uint32_t key : keys) SimpleUInt32ToObjectTable_SetObjectForKey(&table, key, std::make_shared<int>(1));
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(&table, keys[next]));
    next = next + 1 == keys.size() ? 0 : next + 1;
  }
  SimpleUInt32ToObjectTable_Free(&table);
}

void BM_SimpleUInt32ToObjectTableLookup_Baseline(benchmark::State& state) {
  const std::vector<uint32_t> keys = tunnelBenchKeys(state.range(0));
  std::unordered_map<uint32_t, std::shared_ptr<void>> map;
  for (uint32_t key : keys) map.emplace(key, std::make_shared<int>(1));
  size_t next = 0;
  for (auto _ : state) {
    auto found = map.find(keys[next]);
    benchmark::DoNotOptimize(found == map.end() ? nullptr : found->second.get());
    next = next + 1 == keys.size() ? 0 : next + 1;
  }
}

}  // namespace

BENCHMARK(BM_SimpleUInt32ToObjectTableLookup)->Arg(4)->Arg(32)->Arg(256);
BENCHMARK(BM_SimpleUInt32ToObjectTableLookup_Baseline)->Arg(4)->Arg(32)->Arg(256);

int main(int argc, char** argv) { return hvx::bench::runWithBaselineRatios(argc, argv); }
