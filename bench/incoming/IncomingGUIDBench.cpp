// The duplicate test of a message from the server, with 0, 500 and 1000 GUIDs remembered per
// path, from three threads at once, against a bare lookup in a std::unordered_set of as many
// GUIDs (no lock).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "HVXAgent/store/incoming/IncomingMessageGUIDTracker.h"
#include "bench/support/BaselineRatioReporter.h"

namespace {

// Times three threads asking one shared tracker whether GUIDs it already holds are duplicates, and
// the same lookups on a plain set. The setup functions fill the globals before the threads start,
// the timed loops walk through lookups by index, and the teardowns empty the containers again.
// Both loops take the index modulo the size of lookups, so a setup has to fill it first.
constexpr int kLookupGUIDs = 256;

std::vector<std::string> guids(int count, const char* prefix) {
  std::vector<std::string> out;
  // guids(2, "seen") gives seen-0-7C2E4A91-0D5B and seen-1-7C2E4A91-0D5B; the different prefixes
  // keep the local, remote and seen groups from overlapping.
  for (int i = 0; i < count; ++i) out.push_back(std::string(prefix) + "-" + std::to_string(i) + "-7C2E4A91-0D5B");
  return out;
}

std::unique_ptr<hvx::store::IncomingMessageGUIDTracker> tracker;
std::unordered_set<std::string> baselineSet;
std::vector<std::string> lookups;

// The framework calls this before the threads start, so nothing else touches the tracker while it
// is filled. An argument of 500 adds 500 local, 500 remote and 256 looked-up GUIDs.
void setUpTracker(const benchmark::State& state) {
  tracker = std::make_unique<hvx::store::IncomingMessageGUIDTracker>([](const std::string&) { return false; });
  const int remembered = static_cast<int>(state.range(0));
  for (const std::string& guid : guids(remembered, "local")) tracker->_addIncomingGUIDsWithGuidIsLocalHasLock(guid, true, false);
  for (const std::string& guid : guids(remembered, "remote")) tracker->_addIncomingGUIDsWithGuidIsLocalHasLock(guid, false, false);
  // Server GUIDs already noted: each test is a lookup on both paths and no insertion.
  lookups = guids(kLookupGUIDs, "seen");
  for (const std::string& guid : lookups) tracker->_addIncomingGUIDsWithGuidIsLocalHasLock(guid, false, false);
}
void tearDownTracker(const benchmark::State&) { tracker.reset(); }

void setUpBaseline(const benchmark::State& state) {
  baselineSet.clear();
  for (const std::string& guid : guids(static_cast<int>(state.range(0)), "local")) baselineSet.insert(guid);
  lookups = guids(kLookupGUIDs, "seen");
  for (const std::string& guid : lookups) baselineSet.insert(guid);
}
void tearDownBaseline(const benchmark::State&) { baselineSet.clear(); }

void DuplicateTest(benchmark::State& state) {
  // The threads start at entries 0, 1 and 2 and then step by one, wrapping from 255 to 0.
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        tracker->_checkIfDupeAndNoteGuidLocalTopic(lookups[i++ % lookups.size()], false, std::string("com.example.chat")));
  }
}
BENCHMARK(DuplicateTest)->Arg(0)->Arg(500)->Arg(1000)->Threads(3)->Setup(setUpTracker)->Teardown(tearDownTracker);

void DuplicateTest_Baseline(benchmark::State& state) {
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    // Built inside the loop because the tracker's call also builds its topic string per test; that
    // cost is then in both figures.
    const std::string topic("com.example.chat");
    benchmark::DoNotOptimize(topic);
    benchmark::DoNotOptimize(baselineSet.count(lookups[i++ % lookups.size()]));
  }
}
BENCHMARK(DuplicateTest_Baseline)->Arg(0)->Arg(500)->Arg(1000)->Threads(3)->Setup(setUpBaseline)->Teardown(tearDownBaseline);

}  // namespace

int main(int argc, char** argv) { return hvx::bench::runWithBaselineRatios(argc, argv); }
