// The radio stand-in's two data paths against what they stand in for, with the same bytes in the
// same run: a pipe relayed by a started hvx-radiod against a direct stream socket pair, and LE
// datagrams from one device's radio client through the simulator to another's against a direct
// Unix datagram pair. The last lines give each path's time as a ratio of its baseline's.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/BaselineRatioReporter.h"
#include "platform/base/UniqueFd.h"
#include "platform/radio/client/SimulatorRadio.h"
#include "platform/runtime/TestEngine.h"
#include "tests/platform/radio/client/RadioEventRecorder.h"
#include "tests/support/RadioServerProcess.h"

namespace {

const std::string kBenchA = "0A0A0A0A-0000-4000-8000-00000000000A";
const std::string kBenchB = "0B0B0B0B-0000-4000-8000-00000000000B";
constexpr size_t kPipeChunk = 16 * 1024;
constexpr size_t kDatagram = 1024;
constexpr double kBenchWait = 10;

[[noreturn]] void benchFailed(const char* what) {
  std::fprintf(stderr, "radio bench: %s\n", what);
  std::exit(1);
}

// Writes all of `bytes` to `out` while reading as much from `in`: the peer's buffer is smaller
// than what a relay may hold, so both directions move together.
void pushThrough(int out, int in, const std::vector<uint8_t>& bytes, std::vector<uint8_t>& scratch) {
  size_t sent = 0;
  size_t received = 0;
  while (received < bytes.size()) {
    pollfd fds[2] = {{in, POLLIN, 0}, {out, static_cast<short>(sent < bytes.size() ? POLLOUT : 0), 0}};
    if (::poll(fds, 2, 10000) <= 0) benchFailed("the pipe stalled");
    if (fds[1].revents & POLLOUT) {
      const ssize_t n = ::send(out, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      const ssize_t n = ::recv(in, scratch.data(), scratch.size(), MSG_DONTWAIT);
      if (n == 0) benchFailed("the pipe closed");
      if (n > 0) received += static_cast<size_t>(n);
    }
  }
}

// Two devices on one started simulator, with a pipe open between them and an LE connection.
struct RadioBenchWorld {
  RadioBenchWorld() : server(HVX_RADIOD) {
    if (!server.start()) benchFailed("hvx-radiod did not start");
    const std::map<std::string, std::string> names{{kBenchA, "A"}, {kBenchB, "B"}};
    radioA = platform::makeSimulatorRadio({server.socketPath(), kBenchA});
    radioB = platform::makeSimulatorRadio({server.socketPath(), kBenchB});
    a = std::make_unique<hvx::test::RecordedRadioDevice>(radioA, platform::Queue::main(), names);
    b = std::make_unique<hvx::test::RecordedRadioDevice>(radioB, platform::Queue::main(), names);
    // An LE connect needs the peer on the radio already.
    const auto joined = [](const hvx::test::RecordedRadioDevice& d) {
      return std::find(d.log->events.begin(), d.log->events.end(), "le.state 3") != d.log->events.end();
    };
    if (!engine.runUntil([&] { return joined(*a) && joined(*b); }, kBenchWait)) benchFailed("the devices did not join");
    a->pipes->registerEndpointTypePriority("com.vexlo.hvx", 1, 1);
    b->pipes->registerEndpointTypePriority("com.vexlo.hvx", 1, 1);
    a->central->connectPeripheral(a->central->retrievePeripheralsWithIdentifiers({*platform::RadioUUID::fromString(kBenchB)})[0]);
    a->velith->connectToPeer(platform::RadioUUID::fromString(kBenchB));
    const bool ready = engine.runUntil(
        [&] {
          return !a->pipeDelegate->pipes.empty() && !b->pipeDelegate->pipes.empty() &&
                 std::find(b->log->events.begin(), b->log->events.end(), "le.connected A") != b->log->events.end();
        },
        kBenchWait);
    if (!ready) benchFailed("the devices did not connect");
  }

  platform::TestEngine engine;
  hvx::test::RadioServerProcess server;
  std::shared_ptr<platform::RadioDeviceClient> radioA, radioB;
  std::unique_ptr<hvx::test::RecordedRadioDevice> a, b;
};

// Made by the first benchmark that needs it; main ends it (and the simulator) after the run.
std::unique_ptr<RadioBenchWorld> gRadioBenchWorld;

RadioBenchWorld& world() {
  if (!gRadioBenchWorld) gRadioBenchWorld = std::make_unique<RadioBenchWorld>();
  return *gRadioBenchWorld;
}

void RelayedPipe_Baseline(benchmark::State& state) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) benchFailed("socketpair");
  hvx::UniqueFd out(ends[0]);
  hvx::UniqueFd in(ends[1]);
  const std::vector<uint8_t> bytes(kPipeChunk, 0x5A);
  std::vector<uint8_t> scratch(kPipeChunk);
  for (auto _ : state) pushThrough(out.get(), in.get(), bytes, scratch);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPipeChunk));
}

void RelayedPipe(benchmark::State& state) {
  RadioBenchWorld& w = world();
  const int out = w.a->pipeDelegate->pipes.front()->outputStreamDescriptor();
  const int in = w.b->pipeDelegate->pipes.front()->outputStreamDescriptor();
  const std::vector<uint8_t> bytes(kPipeChunk, 0x5A);
  std::vector<uint8_t> scratch(kPipeChunk);
  for (auto _ : state) pushThrough(out, in, bytes, scratch);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPipeChunk));
}

void LeDatagram_Baseline(benchmark::State& state) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0) benchFailed("socketpair");
  hvx::UniqueFd out(ends[0]);
  hvx::UniqueFd in(ends[1]);
  const std::vector<uint8_t> bytes(kDatagram, 0xA5);
  std::vector<uint8_t> scratch(kDatagram);
  for (auto _ : state) {
    if (::send(out.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
      benchFailed("datagram send");
    }
    if (::recv(in.get(), scratch.data(), scratch.size(), 0) != static_cast<ssize_t>(bytes.size())) {
      benchFailed("datagram receive");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDatagram));
}

void LeDatagram(benchmark::State& state) {
  RadioBenchWorld& w = world();
  const hvx::Data bytes(kDatagram, 0xA5);
  const auto peer = platform::RadioUUID::fromString(kBenchB);
  for (auto _ : state) {
    const size_t before = w.b->log->events.size();
    w.a->velith->sendDataToPeer(bytes, peer);
    if (!w.engine.runUntil([&] { return w.b->log->events.size() > before; }, kBenchWait)) benchFailed("datagram lost");
    // Keep the logs small: what was received has been counted.
    w.a->log->events.clear();
    w.b->log->events.clear();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDatagram));
}

BENCHMARK(RelayedPipe_Baseline)->Name("RelayedPipe_Baseline/16KiB")->UseRealTime();
BENCHMARK(RelayedPipe)->Name("RelayedPipe/16KiB")->UseRealTime();
BENCHMARK(LeDatagram_Baseline)->Name("LeDatagram_Baseline/1KiB")->UseRealTime();
BENCHMARK(LeDatagram)->Name("LeDatagram/1KiB")->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int status = hvx::bench::runWithBaselineRatios(argc, argv);
  gRadioBenchWorld.reset();
  return status;
}
