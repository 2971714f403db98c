// The ID-status controller: a 100-URI request answered from a warm cache against 100 plain map
// reads; a cold load of a domain of 10,000 records against QLCopyDomainValues of it; and the
// flush of those records against QLSetDomainValues of the same values.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/encryption/status/HVXIDStatusQueryController.h"
#include "HVXAgent/encryption/status/IDStatusCacheDomain.h"
#include "bench/support/BaselineRatioReporter.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/encryption/fakes/RecordingPeerIDManager.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using Controller = hvx::encryption::HVXIDStatusQueryController;
using hvx::encryption::kIDStatusCacheDomain;

constexpr const char* kService = "com.vexlo.qvt";
constexpr const char* kMe = "mailto:me@example.com";

std::string peer(int i) { return "mailto:peer" + std::to_string(i) + "@example.com"; }

// The surroundings that the benchmarks share: one engine, one temporary root and a recording peer
// ID manager. Logging to standard error is turned off so that it does not add to the timings.
struct World {
  platform::TestEngine engine;
  hvx::test::TemporaryRoot root{"hvx-bench-id-status"};
  World() {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    hvx::Instances::installForTesting<::HVXPeerIDManager>(std::make_shared<hvx::test::RecordingPeerIDManager>());
  }
};

// Built on first use and never deleted, so its destructor does not run during program exit.
World& world() {
  static World* w = new World();
  return *w;
}

// The domain's values with `count` valid records on one service.
hvx::ValueDictionary domainWith(int count, double date) {
  hvx::encryption::IDStatusRecords records;
  for (int i = 0; i < count; ++i) records[peer(i)] = {1, date};
  hvx::ValueDictionary values;
  values.set(std::string(hvx::encryption::kIDStatusCacheVersionKey), hvx::Value(int64_t{1}));
  values.set(kService, hvx::encryption::encodeIDStatusRecords(records));
  return values;
}

void writeDomain(int count) {
  // Called for its side effect: the world has to exist before the domain is written.
  world();
  QLSetDomainValues(kIDStatusCacheDomain, domainWith(count, 800000000.0), {});
}

void WarmRequest(benchmark::State& state) {
  World& w = world();
  std::shared_ptr<Controller> controller = Controller::create();
  std::vector<std::string> uris;
  for (int i = 0; i < 100; ++i) {
    uris.push_back(peer(i));
    // Fills the cache before timing, so the loop measures answers for URIs that already have a
    // status.
    controller->setCachedIDStatusForIDFromURIFromService(1, peer(i), kMe, kService);
  }
  const hvx::Value identity(hvx::Data{1});
  for (auto _ : state) {
    int answers = 0;
    controller->requestIDStatusForIDsFromIdentityFromURIFromServiceLightQueryAllowQueryCompletionBlock(
        uris, identity, kMe, kService, false, true,
        [&answers](const hvx::Value&, const std::string&, const std::string&, bool, const std::optional<HVXError>&) {
          ++answers;
        });
    benchmark::DoNotOptimize(answers);
  }
  // Work still queued on the shared engine runs here, outside the timed loop and before another
  // benchmark uses that engine.
  w.engine.runReady();
}

void WarmRequest_Baseline(benchmark::State& state) {
  std::map<std::string, int64_t> statuses;
  std::vector<std::string> uris;
  for (int i = 0; i < 100; ++i) {
    uris.push_back(peer(i));
    statuses[peer(i)] = 1;
  }
  for (auto _ : state) {
    int64_t sum = 0;
    // The result of find is used unchecked because each URI in the list was also inserted into the
    // map; the sum is 100.
    for (const std::string& uri : uris) sum += statuses.find(uri)->second;
    benchmark::DoNotOptimize(sum);
  }
}

void ColdLoad(benchmark::State& state) {
  writeDomain(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A new controller each round keeps the load cold, and the lookup of one peer makes it read
    // the domain. Reusing the controller would measure a warm cache after the first round.
    std::shared_ptr<Controller> controller = Controller::create();
    benchmark::DoNotOptimize(controller->cachedIDStatusForIDFromURIFromService(peer(0), kMe, kService));
    // Tearing down the loaded controller is kept out of the load time.
    state.PauseTiming();
    controller.reset();
    state.ResumeTiming();
  }
}

void ColdLoad_Baseline(benchmark::State& state) {
  writeDomain(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    hvx::ValueDictionary values = QLCopyDomainValues(kIDStatusCacheDomain);
    benchmark::DoNotOptimize(values.size());
  }
}

// Each round changes one record, so that the write is not skipped as unchanged.
void Flush(benchmark::State& state) {
  World& w = world();
  writeDomain(static_cast<int>(state.range(0)));
  std::shared_ptr<Controller> controller = Controller::create();
  int64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The status alternates 2, 1, 2, and so on. The domain starts with 1, so even the first round
    // is a change.
    controller->setCachedIDStatusForIDFromURIFromService(1 + (++round % 2), peer(0), kMe, kService);
    state.ResumeTiming();
    // Moving the engine one second past the purge delay makes the pending flush due, so the write
    // happens inside the timed part.
    w.engine.advance(Controller::kPurgeDelaySeconds + 1);
  }
}

void Flush_Baseline(benchmark::State& state) {
  writeDomain(static_cast<int>(state.range(0)));
  hvx::ValueDictionary values = domainWith(static_cast<int>(state.range(0)), 800000000.0);
  double date = 800000000.0;
  for (auto _ : state) {
    state.PauseTiming();
    // Raising the date by 1 gives all records new values, 800000001 in the first round, so no
    // write repeats the last. Building them is not timed.
    values = domainWith(static_cast<int>(state.range(0)), date += 1);
    state.ResumeTiming();
    QLSetDomainValues(kIDStatusCacheDomain, values, {});
    // The sync is timed together with the set, so the baseline covers the whole write.
    QLSyncronizeDomainPreferences(kIDStatusCacheDomain);
  }
}

BENCHMARK(WarmRequest_Baseline);
BENCHMARK(WarmRequest);
// The argument reaches the benchmark as state.range(0), the number of records in the domain.
BENCHMARK(ColdLoad_Baseline)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(ColdLoad)->Arg(10000)->Unit(benchmark::kMillisecond);
// Wall-clock time is used for both flush runs, so time spent waiting on storage counts and not
// just CPU time.
BENCHMARK(Flush_Baseline)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Flush)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return hvx::bench::runWithBaselineRatios(argc, argv); }
