// A TCP stream of 16 MiB through the tunnel between two devices, each a process in a network
// namespace of its own with its own controller and TUN device, joined by the wire; with
// compression and encryption on (argument 1) and both off (0). Against raw loopback TCP of the
// same bytes in the same run over the raw road: the same namespaces, a TUN device in each, the
// same wire and one AES-256-CTR pass a packet when protected (RawTunRoad.h). Needs the rights to
// make network namespaces and says so without.
#include <arpa/inet.h>
#include <poll.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <string>

#include "bench/support/BaselineRatioReporter.h"
#include "bench/tunnel/RawTunRoad.h"
#include "platform/runtime/TransportThread.h"
#include "tests/HVXAgent/tunnel/UTunPairSupport.h"
#include "tests/support/NetworkNamespaces.h"

namespace {

using hvx::test::tunnel::PairBulkEnd;
using hvx::test::tunnel::PairClock;
using hvx::test::tunnel::PairConfig;
using hvx::test::tunnel::PairSide;

// Streams bytes from device a to device b, forking a process for b in each run. Both devices run
// the same function: build a side, swap a ready byte over pipes, pump the stream, then swap a
// second byte before taking the side down. Device a's time comes back through a third pipe and is
// set as the iteration's time, so starting processes and namespaces is not counted. The baseline
// pumps the same sort of bulk ends over loopback.
constexpr size_t kStreamBenchBytes = 16u << 20;
// Device b sends this one byte back, and device a is not done until it has arrived.
constexpr size_t kStreamBenchAnswer = 1;
constexpr auto kStreamBenchDeadline = std::chrono::seconds(25);

// One device of a run: device a streams the bytes and writes the seconds from its connect to the
// far end's FIN into `report`.
std::string streamBenchDevice(hvx::UniqueFd end, bool isA, bool protect, int toOther, int fromOther, int report) {
  platform::TestEngine engine;
  engine.setTestBodyQueue(platform::transportQueue());  // the tunnel's queue, as in the daemon
  hvx::test::TemporaryRoot root{isA ? "hvx-bench-ns-a" : "hvx-bench-ns-b"};
  hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
  const PairConfig config{"bench", protect, protect};
  PairSide side;
  std::string failure = side.make(std::move(end), isA ? "device-b" : "device-a", config);
  if (!failure.empty()) return failure;
  const uint16_t local = isA ? hvx::test::tunnel::kPairTCPPortA : hvx::test::tunnel::kPairTCPPortB;
  const uint16_t remote = isA ? hvx::test::tunnel::kPairTCPPortB : hvx::test::tunnel::kPairTCPPortA;
  hvx::test::tunnel::pairOneSide(side.addFlow(IPPROTO_TCP, local, remote), side, config, isA, 0x700);
  const char ready = 1;
  if (::write(toOther, &ready, 1) != 1 || !hvx::test::tunnel::pairAwaitByte(fromOther, 10000)) return "not ready";
  PairBulkEnd bulk{side.openSocket(SOCK_STREAM, local, remote), static_cast<uint8_t>(isA ? 1 : 2),
                   static_cast<uint8_t>(isA ? 2 : 1), true};
  bulk.sendBytes = isA ? kStreamBenchBytes : kStreamBenchAnswer;
  bulk.receiveBytes = isA ? kStreamBenchAnswer : kStreamBenchBytes;
  if (bulk.fd < 0) return "socket not opened";
  const auto start = PairClock::now();
  const bool done = hvx::test::tunnel::pairRunUntil(
      engine, {&side}, [&] { return bulk.sent == bulk.sendBytes && bulk.received == bulk.receiveBytes && bulk.eof; },
      [&] { bulk.pump(); }, {bulk.fd}, kStreamBenchDeadline);
  const double seconds = std::chrono::duration<double>(PairClock::now() - start).count();
  if (isA && ::write(report, &seconds, sizeof seconds) != sizeof seconds) failure = "cannot report";
  if (::write(toOther, &ready, 1) != 1) failure = "cannot tell the other device";
  hvx::test::tunnel::pairRunUntil(
      engine, {&side},
      [&] {
        pollfd p{fromOther, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
      },
      [] {}, {fromOther}, std::chrono::seconds(5));
  if (!done || bulk.mismatch) failure = "the stream did not arrive whole";
  ::close(bulk.fd);
  side.controller.reset();
  hvx::Instances::resetForTesting();
  return failure;
}

hvx::test::NamespaceChildResult streamBenchInNamespace(const hvx::test::NamespaceChildBody& body) {
  hvx::test::PrivateNamespaceOptions options;
  options.needsTunDevice = true;
  return hvx::test::runInPrivateNetworkNamespace(body, options);
}

// The body of one device: its wire end, whether it is device a, its pipes to and from the other
// device and, for device a, the pipe it reports its seconds on.
using StreamBenchDevice = std::function<std::string(hvx::UniqueFd, bool, int, int, int)>;

// One run between two namespaces; the seconds device a measured, or a negative value on failure.
double streamBenchRunOnce(const StreamBenchDevice& device, std::string* failure) {
  auto [endA, endB] = hvx::test::WireLinkManager::makeWire();
  int aToB[2];
  int bToA[2];
  int report[2];
  if (!endA.valid() || ::pipe2(aToB, O_CLOEXEC) != 0 || ::pipe2(bToA, O_CLOEXEC) != 0 ||
      ::pipe2(report, O_CLOEXEC) != 0) {
    *failure = "no wire";
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    endA.reset();
    hvx::UniqueFd wireB = std::move(endB);
    const auto b = streamBenchInNamespace(
        [&] { return device(std::move(wireB), false, bToA[1], aToB[0], -1); });
    ::_exit(b.passed() ? 0 : 1);
  }
  endB.reset();
  hvx::UniqueFd wireA = std::move(endA);
  const auto a = streamBenchInNamespace(
      [&] { return device(std::move(wireA), true, aToB[1], bToA[0], report[1]); });
  double seconds = -1;
  pollfd p{report[0], POLLIN, 0};
  if (::poll(&p, 1, 0) != 1 || ::read(report[0], &seconds, sizeof seconds) != sizeof seconds) seconds = -1;
  int status = -1;
  bool ended = false;
  for (int polls = 0; polls < 100 && !ended; ++polls) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    pollfd none{-1, 0, 0};
    if (!ended) ::poll(&none, 1, 100);
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  for (int fd : {aToB[0], aToB[1], bToA[0], bToA[1], report[0], report[1]}) ::close(fd);
  if (!a.passed()) *failure = "device a: " + a.failure;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) *failure += " device b failed";
  return failure->empty() ? seconds : -1;
}

using StreamBenchBody = std::string (*)(hvx::UniqueFd, bool, bool, int, int, int);

// Runs the state's iterations of `body` between two namespaces, protected when argument 0 says so.
void streamBenchMeasure(benchmark::State& state, StreamBenchBody body) {
  const bool protect = state.range(0) != 0;
  for (auto _ : state) {
    std::string failure;
    const double seconds = streamBenchRunOnce(
        [&](hvx::UniqueFd end, bool isA, int toOther, int fromOther, int report) {
          return body(std::move(end), isA, protect, toOther, fromOther, report);
        },
        &failure);
    if (seconds < 0) {
      state.SkipWithError(failure.c_str());
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kStreamBenchBytes));
}

void BM_TunnelNamespaceStream(benchmark::State& state) { streamBenchMeasure(state, streamBenchDevice); }

// One device of a raw-road run: device b listens on its TUN address, device a connects and
// streams the bytes; the relay runs in the same loop as the socket.
std::string rawStreamDevice(hvx::UniqueFd end, bool isA, bool protect, int toOther, int fromOther, int report) {
  using hvx::bench::tunnel::RawTunRoad;
  RawTunRoad road;
  std::string failure = road.make(end.get(), isA ? 1 : 2, protect);
  if (!failure.empty()) return failure;
  sockaddr_in6 far{};
  far.sin6_family = AF_INET6;
  far.sin6_addr = RawTunRoad::address(2);
  far.sin6_port = htons(hvx::test::tunnel::kPairTCPPortB);
  const int first = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (!isA && (::bind(first, reinterpret_cast<const sockaddr*>(&far), sizeof far) != 0 || ::listen(first, 1) != 0))
    return "cannot listen";
  const char ready = 1;
  if (::write(toOther, &ready, 1) != 1 || !hvx::test::tunnel::pairAwaitByte(fromOther, 10000)) return "not ready";
  PairBulkEnd bulk{isA ? first : -1, static_cast<uint8_t>(isA ? 1 : 2), static_cast<uint8_t>(isA ? 2 : 1), true};
  bulk.sendBytes = isA ? kStreamBenchBytes : kStreamBenchAnswer;
  bulk.receiveBytes = isA ? kStreamBenchAnswer : kStreamBenchBytes;
  const auto start = PairClock::now();
  if (isA && ::connect(first, reinterpret_cast<const sockaddr*>(&far), sizeof far) != 0 && errno != EINPROGRESS)
    return "cannot connect";
  // Relays (and pumps the stream) until `done` or the deadline.
  auto runUntil = [&](const std::function<bool()>& done, PairClock::duration within) {
    const auto deadline = PairClock::now() + within;
    while (!done() && PairClock::now() < deadline) {
      pollfd p[3] = {{road.tunFd(), POLLIN, 0}, {end.get(), POLLIN, 0}, {bulk.fd >= 0 ? bulk.fd : first, POLLIN, 0}};
      ::poll(p, 3, 10);
      if (!road.relay()) return false;
      if (bulk.fd < 0) bulk.fd = ::accept4(first, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (bulk.fd >= 0) bulk.pump();
    }
    return done();
  };
  const bool done = runUntil(
      [&] { return bulk.sent == bulk.sendBytes && bulk.received == bulk.receiveBytes && bulk.eof; }, kStreamBenchDeadline);
  const double seconds = std::chrono::duration<double>(PairClock::now() - start).count();
  if (isA && ::write(report, &seconds, sizeof seconds) != sizeof seconds) failure = "cannot report";
  if (::write(toOther, &ready, 1) != 1) failure = "cannot tell the other device";
  runUntil(
      [&] {
        pollfd p{fromOther, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
      },
      std::chrono::seconds(5));
  if (!done || bulk.mismatch) failure = "the raw stream did not arrive whole";
  if (bulk.fd >= 0 && bulk.fd != first) ::close(bulk.fd);
  ::close(first);
  return failure;
}

// The same bytes over the raw road between the same namespaces.
void BM_TunnelNamespaceStream_Baseline(benchmark::State& state) { streamBenchMeasure(state, rawStreamDevice); }

}  // namespace

// The baseline does not read its argument; it is registered with the same ones so each tunnel row
// has a counterpart.
BENCHMARK(BM_TunnelNamespaceStream)->Arg(1)->Arg(0)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TunnelNamespaceStream_Baseline)->Arg(1)->Arg(0)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Checked before any benchmark runs, so a machine without the rights gets one message and exit
  // code 1.
  const std::string unavailable = hvx::test::networkNamespacesUnavailableReason();
  if (!unavailable.empty()) {
    std::fprintf(stderr, "bench_tunnel_namespace_stream needs network namespaces of its own: %s\n",
                 unavailable.c_str());
    return 1;
  }
  return hvx::bench::runWithBaselineRatios(argc, argv);
}
