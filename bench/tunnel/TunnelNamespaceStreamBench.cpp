// A TCP stream of 16 MiB through the tunnel between two devices, each a process in a network
// namespace of its own with its own controller and TUN device, joined by the wire; with
// compression and encryption on (argument 1) and both off (0). Against raw loopback TCP of the
// same bytes in the same run. Needs the rights to make network namespaces and says so without.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench/support/BaselineRatioReporter.h"
#include "platform/runtime/TransportThread.h"
#include "tests/HVXAgent/tunnel/UTunPairSupport.h"
#include "tests/support/NetworkNamespaces.h"

namespace {

using hvx::test::tunnel::PairBulkEnd;
using hvx::test::tunnel::PairClock;
using hvx::test::tunnel::PairConfig;
using hvx::test::tunnel::PairSide;

constexpr size_t kStreamBenchBytes = 16u << 20;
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

// One run between two namespaces; the seconds device a measured, or a negative value on failure.
double streamBenchRunOnce(bool protect, std::string* failure) {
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
        [&] { return streamBenchDevice(std::move(wireB), false, protect, bToA[1], aToB[0], -1); });
    ::_exit(b.passed() ? 0 : 1);
  }
  endB.reset();
  hvx::UniqueFd wireA = std::move(endA);
  const auto a = streamBenchInNamespace(
      [&] { return streamBenchDevice(std::move(wireA), true, protect, aToB[1], bToA[0], report[1]); });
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

void BM_TunnelNamespaceStream(benchmark::State& state) {
  for (auto _ : state) {
    std::string failure;
    const double seconds = streamBenchRunOnce(state.range(0) != 0, &failure);
    if (seconds < 0) {
      state.SkipWithError(failure.c_str());
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kStreamBenchBytes));
}

// The same bytes over raw loopback TCP, both ends in this thread.
void BM_TunnelNamespaceStream_Baseline(benchmark::State& state) {
  for (auto _ : state) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    PairBulkEnd sender{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0), 1, 2, true};
    sender.sendBytes = kStreamBenchBytes;
    sender.receiveBytes = kStreamBenchAnswer;
    const auto start = PairClock::now();
    ::connect(sender.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    PairBulkEnd receiver{::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC), 2, 1, true};
    receiver.sendBytes = kStreamBenchAnswer;
    receiver.receiveBytes = kStreamBenchBytes;
    const auto deadline = start + kStreamBenchDeadline;
    while (!(sender.eof && receiver.eof) && PairClock::now() < deadline) {
      sender.pump();
      receiver.pump();
    }
    const double seconds = std::chrono::duration<double>(PairClock::now() - start).count();
    const bool whole = receiver.received == kStreamBenchBytes && !receiver.mismatch;
    ::close(sender.fd);
    ::close(receiver.fd);
    ::close(listener);
    if (!whole) {
      state.SkipWithError("the loopback stream did not arrive whole");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kStreamBenchBytes));
}

}  // namespace

BENCHMARK(BM_TunnelNamespaceStream)->Arg(1)->Arg(0)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TunnelNamespaceStream_Baseline)->Arg(1)->Arg(0)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  const std::string unavailable = hvx::test::networkNamespacesUnavailableReason();
  if (!unavailable.empty()) {
    std::fprintf(stderr, "bench_tunnel_namespace_stream needs network namespaces of its own: %s\n",
                 unavailable.c_str());
    return 1;
  }
  return hvx::bench::runWithBaselineRatios(argc, argv);
}
