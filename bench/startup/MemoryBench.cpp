// halvixd's memory beside dbus-daemon's, by proportional set size (PSS, /proc/PID/smaps_rollup):
// once started (its ready line, then idle) and once 1,000 clients are connected and idle. A
// halvixd client is a process of its own that connects to the client endpoint and sets up (a
// process keeps one registered connection, so the clients cannot share one); a dbus-daemon client
// connects, authenticates and says Hello, likewise from a process of its own. halvixd runs on a
// fresh root, dbus-daemon on a private configuration; the two are measured in turn, round after
// round, and the ratios of the medians printed (the target is at most 3). Without dbus-daemon only
// halvixd's figures are printed, and the line says why.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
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
#include "platform/client/BlockingServiceConnection.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/paths/RootDirectory.h"
#include "platform/runtime/Clock.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kReadyLine = "Now accepting query grants, setup complete";
constexpr double kTargetRatio = 3;
constexpr int kRounds = 3;
constexpr int kClients = 1000;
constexpr double kClientsSeconds = 120;

// Until the process used no CPU for 0.2 s (at most 10 s).
void waitUntilIdle(pid_t pid) {
  long long last = -2;
  const double start = platform::Clock::monotonicNow();
  while (platform::Clock::monotonicNow() - start < 10) {
    const long long now = hvx::bench::processCPUTicks(pid);
    if (now == last || now < 0) return;
    last = now;
    ::usleep(200 * 1000);
  }
}

// One connection in a process of its own; the process says "1" on `ready` once connected (and,
// for halvixd, set up) or "0" on a failure, then holds the connection until `hold` ends.
using Connect = bool (*)(const std::string& where, int index);

bool connectToHalvixd(const std::string&, int index) {
  std::string error;
  std::unique_ptr<hvx::client::BlockingServiceConnection> client =
      hvx::client::BlockingServiceConnection::connect(kHVXDaemonAuthGrantPortName, &error);
  if (!client) return false;
  hvx::ValueDictionary setupInfo;
  setupInfo.set("processName", hvx::Value("bench_memory"));
  hvx::ValueDictionary body;
  body.set("setup-request", hvx::Value(true));
  body.set("portName", hvx::Value("bench.memory." + std::to_string(index)));
  body.set("setupInfo", hvx::Value(std::move(setupInfo)));
  if (!client->sendWithReply(platform::IpcMessage(std::move(body)), 30).message) return false;
  static std::unique_ptr<hvx::client::BlockingServiceConnection> kept;
  kept = std::move(client);
  return true;
}

bool connectToBus(const std::string& socketPath, int) {
  static hvx::bench::dbus::BusConnection bus;
  return bus.open(socketPath);
}

// Starts `count` client processes; true when every one connected.
bool startClients(Connect connect, const std::string& where, int count, std::vector<pid_t>* children, int* holdWrite) {
  int ready[2];
  int hold[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return false;
  if (::pipe2(hold, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return false;
  }
  for (int i = 0; i < count; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      const char said = connect(where, i) ? '1' : '0';
      if (::write(ready[1], &said, 1) != 1) ::_exit(1);
      char ignored;
      while (::read(hold[0], &ignored, 1) > 0) {
      }
      ::_exit(0);
    }
    if (child < 0) break;
    children->push_back(child);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  *holdWrite = hold[1];
  int connected = 0;
  const double start = platform::Clock::monotonicNow();
  for (size_t heard = 0; heard < children->size() && platform::Clock::monotonicNow() - start < kClientsSeconds;) {
    pollfd watched{ready[0], POLLIN, 0};
    if (::poll(&watched, 1, 100) <= 0) continue;
    char said;
    if (::read(ready[0], &said, 1) != 1) break;
    ++heard;
    if (said == '1') ++connected;
  }
  ::close(ready[0]);
  return connected == count;
}

void stopClients(std::vector<pid_t>* children, int holdWrite) {
  if (holdWrite >= 0) ::close(holdWrite);
  for (pid_t child : *children) ::waitpid(child, nullptr, 0);
  children->clear();
}

struct Figures {
  std::vector<double> started, withClients;
};

// One daemon started, measured idle, given the clients, measured again, stopped. False on a failure.
bool measure(const std::vector<std::string>& arguments, const char* readyText, Connect connect,
             const std::string& where, Figures* figures, std::string* failure) {
  hvx::bench::ReadyLineProcess daemon(arguments, readyText);
  if (daemon.seconds() < 0) {
    *failure = arguments[0] + " did not reach its ready line";
    return false;
  }
  waitUntilIdle(daemon.pid());
  const long long started = hvx::bench::proportionalSetSizeKiB(daemon.pid());
  std::vector<pid_t> children;
  int hold = -1;
  const bool connected = startClients(connect, where, kClients, &children, &hold);
  waitUntilIdle(daemon.pid());
  const long long withClients = hvx::bench::proportionalSetSizeKiB(daemon.pid());
  stopClients(&children, hold);
  daemon.stop();
  if (!connected || started < 0 || withClients < 0) {
    *failure = arguments[0] + (connected ? ": no PSS to read" : ": not every client connected");
    return false;
  }
  figures->started.push_back(static_cast<double>(started));
  figures->withClients.push_back(static_cast<double>(withClients));
  return true;
}

void BM_ProportionalSetSize(benchmark::State& state) {
  // Every client holds a socket of this program's until the end, and halvixd one of each.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  std::string name = "/tmp/hvx-memory-bench-XXXXXX";
  if (!::mkdtemp(name.data())) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const fs::path work = name;
  std::string busMissing;
  const std::string busProgram = hvx::bench::dbus::findProgram("dbus-daemon");
  const fs::path busConfig = work / "bus.conf";
  const std::string busSocket = (work / "bus").string();
  if (busProgram.empty()) {
    busMissing = "dbus-daemon is not installed";
  } else if (!hvx::bench::dbus::writePrivateBusConfig(busConfig, busSocket)) {
    busMissing = "cannot write the bus configuration";
  }

  Figures ours, bus;
  std::string failure;
  std::error_code ignored;
  for (auto _ : state) {
    for (int round = 0; round < kRounds && failure.empty(); ++round) {
      const fs::path root = work / ("root-" + std::to_string(round));
      platform::RootDirectory::setCurrent(root);
      if (!measure({hvx::bench::benchHalvixd(), "--root", root.string()}, kReadyLine, connectToHalvixd, root.string(), &ours,
                   &failure)) {
        break;
      }
      fs::remove_all(root, ignored);
      if (busMissing.empty() &&
          !measure({busProgram, "--config-file=" + busConfig.string(), "--nofork", "--nopidfile", "--print-address=1"},
                   "unix:path=", connectToBus, busSocket, &bus, &busMissing)) {
        busMissing = "dbus-daemon: " + busMissing;
      }
    }
    state.SetIterationTime(1);
  }
  fs::remove_all(work, ignored);
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  const double started = hvx::bench::median(ours.started);
  const double withClients = hvx::bench::median(ours.withClients);
  state.counters["pss_started_kib"] = started;
  state.counters["pss_1000_clients_kib"] = withClients;
  std::printf("PSS, medians of %zu: halvixd %.0f KiB started, %.0f KiB with %d clients", ours.started.size(), started,
              withClients, kClients);
  if (busMissing.empty() && !bus.started.empty()) {
    const double busStarted = hvx::bench::median(bus.started);
    const double busClients = hvx::bench::median(bus.withClients);
    state.counters["dbus_started_kib"] = busStarted;
    state.counters["dbus_1000_clients_kib"] = busClients;
    state.counters["started_ratio"] = started / busStarted;
    state.counters["clients_ratio"] = withClients / busClients;
    std::printf("; dbus-daemon %.0f KiB and %.0f KiB: %.2fx and %.2fx dbus-daemon (target at most %.0fx)\n",
                busStarted, busClients, started / busStarted, withClients / busClients, kTargetRatio);
  } else {
    std::printf("; no dbus-daemon comparison (%s)\n", busMissing.c_str());
  }
}
BENCHMARK(BM_ProportionalSetSize)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
