// halvixd's start: from the fork of `halvixd --root DIR` to its ready line ("Now accepting query
// grants, setup complete", after which clients are served), on a fresh root (nothing stored yet:
// the first unique ID, keys and identities are made) and on an old root (one a daemon started on
// and stopped before). Beside it, dbus-daemon on a private configuration of the benchmark's own,
// from its fork to the address it prints once it listens. The three are started in turn, round
// after round (the order rotating), so that a busy minute of the shared machine moves them alike;
// each one's median is reported and the ratios of halvixd's medians to dbus-daemon's (the target
// is at most 3). Without dbus-daemon only halvixd's times are printed, and the line says why.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/BenchHalvixd.h"
#include "bench/support/DBusWire.h"
#include "bench/support/ProcessIdle.h"
#include "bench/support/ReadyLineProcess.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kReadyLine = "Now accepting query grants, setup complete";
constexpr double kTargetRatio = 3;
constexpr int kRounds = 5;

fs::path temporaryDirectory(const char* pattern) {
  std::string name = pattern;
  return ::mkdtemp(name.data()) ? fs::path(name) : fs::path();
}

// One start to the ready line and a stop; negative when the line did not come or, with
// `orderlyStop`, the program did not exit 0 on SIGTERM (dbus-daemon ends by the signal).
double startOnce(const std::vector<std::string>& arguments, const char* readyText, bool orderlyStop = true) {
  hvx::bench::ReadyLineProcess process(arguments, readyText);
  const double seconds = process.seconds();
  const bool stopped = process.stop();
  return stopped || !orderlyStop ? seconds : -1;
}

// A root a daemon started on before: once to its ready line and on until its start-up work (the
// first key pair, made in the background) is done, then stopped.
bool prepareOldRoot(const fs::path& root) {
  hvx::bench::ReadyLineProcess process({hvx::bench::benchHalvixd(), "--root", root.string()}, kReadyLine);
  if (process.seconds() < 0) return false;
  long long last = -2;
  for (int look = 0; look < 100; ++look) {  // at most 20 s
    const long long now = hvx::bench::processCPUTicks(process.pid());
    if (now == last || now < 0) break;
    last = now;
    ::usleep(200 * 1000);
  }
  return process.stop();
}

struct Times {
  std::vector<double> fresh, old, bus;
};

void BM_StartToReadyLine(benchmark::State& state) {
  const fs::path work = temporaryDirectory("/tmp/hvx-startup-bench-XXXXXX");
  if (work.empty()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const fs::path oldRoot = work / "old-root";
  std::string busMissing;
  const std::string busProgram = hvx::bench::dbus::findProgram("dbus-daemon");
  const fs::path busConfig = work / "bus.conf";
  if (busProgram.empty()) {
    busMissing = "dbus-daemon is not installed";
  } else if (!hvx::bench::dbus::writePrivateBusConfig(busConfig, (work / "bus").string())) {
    busMissing = "cannot write the bus configuration";
  }
  const std::vector<std::string> busArguments{busProgram, "--config-file=" + busConfig.string(), "--nofork",
                                              "--nopidfile", "--print-address=1"};
  std::error_code ignored;
  if (!prepareOldRoot(oldRoot)) {
    state.SkipWithError("halvixd did not reach its ready line on a fresh root");
    fs::remove_all(work, ignored);
    return;
  }

  Times times;
  std::string failure;
  int freshRoots = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds && failure.empty(); ++round) {
      for (int turn = 0; turn < 3 && failure.empty(); ++turn) {
        switch ((round + turn) % 3) {
          case 0: {
            const fs::path root = work / ("fresh-" + std::to_string(freshRoots++));
            const double seconds = startOnce({hvx::bench::benchHalvixd(), "--root", root.string()}, kReadyLine);
            if (seconds < 0) failure = "halvixd did not reach its ready line on a fresh root";
            times.fresh.push_back(seconds);
            fs::remove_all(root, ignored);
            break;
          }
          case 1: {
            const double seconds = startOnce({hvx::bench::benchHalvixd(), "--root", oldRoot.string()}, kReadyLine);
            if (seconds < 0) failure = "halvixd did not reach its ready line on an old root";
            times.old.push_back(seconds);
            break;
          }
          default:
            if (!busMissing.empty()) break;
            const double seconds = startOnce(busArguments, "unix:path=", /*orderlyStop=*/false);
            if (seconds < 0) {
              busMissing = "dbus-daemon did not print its address";
            } else {
              times.bus.push_back(seconds);
            }
        }
      }
    }
    state.SetIterationTime(hvx::bench::median(times.fresh));
  }
  fs::remove_all(work, ignored);
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  const double fresh = hvx::bench::median(times.fresh);
  const double old = hvx::bench::median(times.old);
  const double bus = hvx::bench::median(times.bus);
  state.counters["fresh_root_ms"] = fresh * 1e3;
  state.counters["old_root_ms"] = old * 1e3;
  std::printf("start-up to the ready line, medians of %zu: fresh root %.1f ms, old root %.1f ms", times.fresh.size(),
              fresh * 1e3, old * 1e3);
  if (bus > 0 && busMissing.empty()) {
    state.counters["dbus_daemon_ms"] = bus * 1e3;
    state.counters["fresh_ratio"] = fresh / bus;
    state.counters["old_ratio"] = old / bus;
    std::printf(", dbus-daemon %.1f ms: %.2fx and %.2fx dbus-daemon (target at most %.0fx)\n", bus * 1e3, fresh / bus,
                old / bus, kTargetRatio);
  } else {
    std::printf("; no dbus-daemon comparison (%s)\n", busMissing.c_str());
  }
}
BENCHMARK(BM_StartToReadyLine)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
