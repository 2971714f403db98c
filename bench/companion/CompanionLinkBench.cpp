// Two paired companion devices on this machine (tests/e2e/CompanionHarness.h: a halvixd in each of
// two network namespaces joined by a veth pair, hvx-radiod as the radio, OTR on from their start),
// each case beside a baseline of the same bytes in the same run:
//   PairedRoundTrip/1KiB  A's client sends 1 KiB to the paired device; until B's client heard it,
//                         acknowledged it and A's client heard the last update 0. Baseline: the
//                         1 KiB over the raw road between the same namespaces (a TUN device in
//                         each relayed over UDP on the same veth pair, one AES-256-CTR pass a
//                         packet) to an echo in B's namespace, read back whole.
//   TunnelData/8MiB       8 MiB as 8000-byte data messages from A's client; until B's client heard
//                         every byte (acknowledging each as it comes). Baseline: the same bytes
//                         in 8000-byte writes to a loopback TCP peer that reads them all.
//   Resource/4MiB         a 4 MiB file sent as a resource; until B's client heard the file's
//                         message (the file whole in B's incoming files). Baseline: the file read,
//                         copied over loopback TCP and written to a new file beside B's root.
// Each case names the link it ran over in its label. Needs root (the namespaces): without, it says
// why and runs nothing.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BaselineRatioReporter.h"
#include "bench/companion/RawCompanionRelay.h"
#include "bench/support/ExactSocketIo.h"
#include "platform/guid/StringGUID.h"
#include "platform/value/Value.h"
#include "tests/e2e/CompanionHarness.h"
#include "tests/e2e/CompanionMessages.h"
#include "tests/support/NetworkNamespaces.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;
using hvx::e2e::CompanionHarness;
using namespace hvx::e2e::companion;
using CompanionLinkBenchClock = std::chrono::steady_clock;

constexpr double kCompanionLinkBenchEventSeconds = 60;  // no event for this long: the case fails
constexpr size_t kCompanionLinkBenchPiece = 8000;
constexpr const char* kCompanionLinkBenchDataSelector = "dataReceived:withGUID:forTopic:toIdentifier:fromID:context:";

// The pair every case runs on, started once by main, and the link A's daemon made current last.
struct CompanionLinkBenchPair {
  CompanionHarness harness;
  std::string accountA;
  std::string accountB;
  std::string link = "unknown";
};
CompanionLinkBenchPair* companionLinkBenchPair = nullptr;

// The link A's daemon named current last ("... to Fluxar[Connected]", "current link: InfraWiFi")
// among the lines it still keeps (a long case pushes the older ones out), else the one known.
std::string companionLinkBenchLink(CompanionLinkBenchPair& pair) {
  for (const std::string& line : pair.harness.a().lines()) {
    size_t at = line.find("current link: ");
    if (at != std::string::npos) {
      pair.link = line.substr(at + 14, line.find_first_of(" [", at + 14) - at - 14);
      continue;
    }
    at = line.find("set current link from ");
    if (at != std::string::npos && (at = line.find(" to ", at)) != std::string::npos) {
      pair.link = line.substr(at + 4, line.find_first_of(" [", at + 4) - at - 4);
    }
  }
  return "over " + pair.link;
}

// Reads the client's events until `done` holds; false when one wait passes without any.
template <class Done>
bool companionLinkBenchAwait(hvx::e2e::ServiceClient& client, Done done) {
  client.drain();
  while (!done()) {
    if (!client.awaitEvent(kCompanionLinkBenchEventSeconds)) return false;
  }
  return true;
}

double companionLinkBenchSince(CompanionLinkBenchClock::time_point start) {
  return std::chrono::duration<double>(CompanionLinkBenchClock::now() - start).count();
}

// A connected loopback TCP pair: `first` the connecting end, `second` the accepted one.
struct CompanionLinkBenchLoopback {
  int first = -1;
  int second = -1;
  CompanionLinkBenchLoopback() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (listener >= 0) ::close(listener);
      return;
    }
    first = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (first >= 0 && ::connect(first, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      second = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ::close(listener);
  }
  ~CompanionLinkBenchLoopback() {
    if (first >= 0) ::close(first);
    if (second >= 0) ::close(second);
  }
  CompanionLinkBenchLoopback(const CompanionLinkBenchLoopback&) = delete;
  CompanionLinkBenchLoopback& operator=(const CompanionLinkBenchLoopback&) = delete;
  bool valid() const { return first >= 0 && second >= 0; }
};

// The raw halves move bytes with the shared exact reads and writes (bench/support/ExactSocketIo.h).
bool companionLinkBenchWriteAll(int fd, const uint8_t* bytes, size_t size) {
  return hvxbench::writeExactly(fd, reinterpret_cast<const char*>(bytes), size);
}

bool companionLinkBenchReadAll(int fd, uint8_t* bytes, size_t size) {
  return hvxbench::readExactly(fd, reinterpret_cast<char*>(bytes), size);
}

hvx::Data companionLinkBenchFileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return hvx::Data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether a file in the device's incoming files holds exactly `bytes`.
bool companionLinkBenchIncomingHolds(const CompanionHarness::Device& device, const hvx::Data& bytes) {
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(device.root / "Library" / "Halvix" / "IncomingFiles", error)) {
    if (entry.file_size(error) == bytes.size() && companionLinkBenchFileBytes(entry.path()) == bytes) return true;
  }
  return false;
}

void BM_PairedRoundTrip(benchmark::State& state, size_t bytesOfCase) {
  CompanionLinkBenchPair& pair = *companionLinkBenchPair;
  CompanionHarness::Device& a = pair.harness.a();
  CompanionHarness::Device& b = pair.harness.b();
  for (auto _ : state) {
    a.client->forget();
    b.client->forget();
    const std::string identifier = StringGUID();
    const hvx::Data payload = companionPayload(bytesOfCase, "bench-" + identifier);
    const CompanionLinkBenchClock::time_point start = CompanionLinkBenchClock::now();
    std::optional<CompanionReceived> message;
    bool done = companionSend(a, pair.accountA, identifier,
                              ValueDictionary{{"message", Value(ValueDictionary{{kCompanionPayloadKey, Value(payload)}})}}) &&
                companionLinkBenchAwait(*b.client, [&] {
                  for (const CompanionReceived& received : companionReceivedBy(*b.client)) {
                    if (received.payload == payload) message = received;
                  }
                  return message.has_value();
                }) &&
                companionAcknowledge(b, pair.accountB, *message) &&
                companionLinkBenchAwait(*a.client, [&] { return !companionFinalCodes(*a.client, identifier).empty(); });
    state.SetIterationTime(companionLinkBenchSince(start));
    if (!done || companionFinalCodes(*a.client, identifier) != std::vector<int64_t>{0}) {
      state.SkipWithError("the message did not reach B, or A's send did not end with code 0");
      return;
    }
  }
  state.SetLabel(companionLinkBenchLink(pair));
}

// The same bytes echoed over the raw road between the devices' namespaces (RawCompanionRelay.h).
void BM_PairedRoundTrip_Baseline(benchmark::State& state, size_t bytesOfCase) {
  CompanionHarness::Device& a = companionLinkBenchPair->harness.a();
  CompanionHarness::Device& b = companionLinkBenchPair->harness.b();
  hvx::bench::companion::RawCompanionRelay relay;
  if (const std::string failure = relay.start(a.space->name(), a.wifiAddress, b.space->name(), b.wifiAddress);
      !failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  bool done = true;
  for (auto _ : state) {
    const hvx::Data payload = companionPayload(bytesOfCase, "baseline");
    const CompanionLinkBenchClock::time_point start = CompanionLinkBenchClock::now();
    done = relay.roundTrip(payload);
    state.SetIterationTime(companionLinkBenchSince(start));
    if (!done) break;
  }
  if (!done) state.SkipWithError("the raw round trip failed");
  state.SetLabel("over the raw TUN road on the veth pair");
}

void BM_TunnelData(benchmark::State& state, size_t bytesOfCase) {
  CompanionLinkBenchPair& pair = *companionLinkBenchPair;
  CompanionHarness::Device& a = pair.harness.a();
  CompanionHarness::Device& b = pair.harness.b();
  const size_t total = bytesOfCase;
  for (auto _ : state) {
    a.client->forget();
    b.client->forget();
    const hvx::Data bytes = companionPayload(total, "bench-data-" + StringGUID());
    const CompanionLinkBenchClock::time_point start = CompanionLinkBenchClock::now();
    bool sent = true;
    for (size_t offset = 0; offset < total && sent; offset += kCompanionLinkBenchPiece) {
      const hvx::Data piece(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                            bytes.begin() + static_cast<std::ptrdiff_t>(std::min(total, offset + kCompanionLinkBenchPiece)));
      sent = companionSend(a, pair.accountA, StringGUID(), ValueDictionary{{"data", Value(piece)}});
    }
    // B's client takes each piece as it comes and acknowledges it, as a client does.
    size_t heard = 0;
    size_t taken = 0;
    const bool done = sent && companionLinkBenchAwait(*b.client, [&] {
      a.client->drain();  // A's updates, so that its daemon never waits on a full client socket
      const std::vector<Value::Array> pieces = b.client->named(kCompanionLinkBenchDataSelector);
      for (; taken < pieces.size(); ++taken) {
        const Value::Array& arguments = pieces[taken];
        if (arguments.empty() || !arguments[0].dataValue()) continue;
        heard += arguments[0].dataValue()->size();
        companionAcknowledge(b, pair.accountB, CompanionReceived{std::nullopt, arguments.back()});
      }
      return heard >= total;
    });
    state.SetIterationTime(companionLinkBenchSince(start));
    if (!done || heard != total) {
      state.SkipWithError("B's client did not hear every piece");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  state.SetLabel(companionLinkBenchLink(pair));
}

void BM_TunnelData_Baseline(benchmark::State& state, size_t bytesOfCase) {
  const size_t total = bytesOfCase;
  bool done = true;
  for (auto _ : state) {
    CompanionLinkBenchLoopback loopback;
    if (!loopback.valid()) {
      state.SkipWithError("no loopback TCP pair");
      return;
    }
    const hvx::Data bytes = companionPayload(total, "baseline-data");
    const CompanionLinkBenchClock::time_point start = CompanionLinkBenchClock::now();
    bool received = false;
    const int reader = loopback.second;
    std::thread reading([&received, reader, total] {
      hvx::Data into(total);
      received = companionLinkBenchReadAll(reader, into.data(), total);
    });
    for (size_t offset = 0; offset < total && done; offset += kCompanionLinkBenchPiece) {
      done = companionLinkBenchWriteAll(loopback.first, bytes.data() + offset, std::min(kCompanionLinkBenchPiece, total - offset));
    }
    reading.join();
    state.SetIterationTime(companionLinkBenchSince(start));
    if (!done || !received) break;
  }
  if (!done) state.SkipWithError("the loopback copy failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  state.SetLabel("over loopback TCP");
}

void BM_Resource(benchmark::State& state, size_t bytesOfCase) {
  CompanionLinkBenchPair& pair = *companionLinkBenchPair;
  CompanionHarness::Device& a = pair.harness.a();
  CompanionHarness::Device& b = pair.harness.b();
  const size_t size = bytesOfCase;
  const std::filesystem::path file = a.scratch.path() / "bench-resource.bin";
  for (auto _ : state) {
    a.client->forget();
    b.client->forget();
    const hvx::Data bytes = companionPayload(size, "bench-resource-" + StringGUID());
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
    const std::string identifier = StringGUID();
    const CompanionLinkBenchClock::time_point start = CompanionLinkBenchClock::now();
    const bool heard =
        companionSend(a, pair.accountA, identifier, ValueDictionary{{"resourcePath", Value(file.string())}}) &&
        companionLinkBenchAwait(*b.client, [&] { return !companionReceivedBy(*b.client).empty(); });
    state.SetIterationTime(companionLinkBenchSince(start));
    if (!heard || !companionLinkBenchIncomingHolds(b, bytes)) {
      state.SkipWithError("the file did not arrive whole in B's incoming files");
      return;
    }
    // Outside the timing: B's client takes the file, A's client hears its last update.
    if (!companionAcknowledge(b, pair.accountB, companionReceivedBy(*b.client).front()) ||
        !companionLinkBenchAwait(*a.client, [&] { return !companionFinalCodes(*a.client, identifier).empty(); })) {
      state.SkipWithError("A's send of the file did not end");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetLabel(companionLinkBenchLink(pair));
}

void BM_Resource_Baseline(benchmark::State& state, size_t bytesOfCase) {
  CompanionLinkBenchPair& pair = *companionLinkBenchPair;
  const size_t size = bytesOfCase;
  const std::filesystem::path from = pair.harness.a().scratch.path() / "bench-baseline.bin";
  const std::filesystem::path to = pair.harness.b().scratch.path() / "bench-baseline-copy.bin";
  bool done = true;
  for (auto _ : state) {
    const hvx::Data bytes = companionPayload(size, "baseline-resource");
    std::ofstream(from, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
    CompanionLinkBenchLoopback loopback;
    if (!loopback.valid()) {
      state.SkipWithError("no loopback TCP pair");
      return;
    }
    const CompanionLinkBenchClock::time_point start = CompanionLinkBenchClock::now();
    bool written = false;
    const int reader = loopback.second;
    std::thread receiving([&written, reader, size, &to] {
      hvx::Data into(size);
      if (!companionLinkBenchReadAll(reader, into.data(), size)) return;
      std::ofstream out(to, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(into.data()), static_cast<std::streamsize>(size));
      out.close();
      written = static_cast<bool>(out);
    });
    const hvx::Data read = companionLinkBenchFileBytes(from);
    done = companionLinkBenchWriteAll(loopback.first, read.data(), read.size());
    receiving.join();
    state.SetIterationTime(companionLinkBenchSince(start));
    done = done && written;
    if (!done) break;
  }
  if (!done) state.SkipWithError("the loopback copy failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetLabel("over loopback TCP");
}

// Process benchmarks: a fixed count of iterations, each timed by hand.
void registerCompanionLinkBenchmarks() {
  struct Case {
    const char* name;
    void (*run)(benchmark::State&, size_t);
    size_t bytes;
    int iterations;
  };
  const Case cases[] = {
      {"PairedRoundTrip/1KiB", BM_PairedRoundTrip, 1024, 30},
      {"PairedRoundTrip_Baseline/1KiB", BM_PairedRoundTrip_Baseline, 1024, 30},
      {"TunnelData/8MiB", BM_TunnelData, 8 << 20, 2},
      {"TunnelData_Baseline/8MiB", BM_TunnelData_Baseline, 8 << 20, 2},
      {"Resource/4MiB", BM_Resource, 4 << 20, 2},
      {"Resource_Baseline/4MiB", BM_Resource_Baseline, 4 << 20, 2},
  };
  for (const Case& row : cases) {
    benchmark::RegisterBenchmark(row.name, row.run, row.bytes)
        ->Iterations(row.iterations)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::string reason = hvx::test::networkNamespacesUnavailableReason(); !reason.empty()) {
    std::printf("bench_companion_link: no companion benchmark ran (it needs two network namespaces): %s\n",
                reason.c_str());
    return 0;
  }
  // The pair's start-up is not what is measured: one that fails (now and then its tunnel's Hello
  // never comes; the reason and both logs are printed) is stopped and a fresh pair tried once.
  std::unique_ptr<CompanionLinkBenchPair> pair;
  for (int attempt = 1; attempt <= 2 && !pair; ++attempt) {
    pair = std::make_unique<CompanionLinkBenchPair>();
    if (pair->harness.start()) break;
    std::fprintf(stderr, "bench_companion_link: the companion pair did not start (attempt %d of 2): %s\n%s", attempt,
                 pair->harness.error().c_str(), pair->harness.logs().c_str());
    pair.reset();
  }
  if (!pair) return 1;
  pair->accountA = companionLocalAccountOf(pair->harness.a());
  pair->accountB = companionLocalAccountOf(pair->harness.b());
  if (pair->accountA.empty() || pair->accountB.empty()) {
    std::fprintf(stderr, "bench_companion_link: a device has no Local account\n%s", pair->harness.logs().c_str());
    return 1;
  }
  // The classic link current before the first case (bounded by the harness's wait).
  pair->harness.waitFor(pair->harness.a(), [&] {
    return pair->harness.a().logged(kCompanionCurrentLinkLine) || pair->harness.a().logged("current link: ");
  });
  companionLinkBenchLink(*pair);
  companionLinkBenchPair = pair.get();
  registerCompanionLinkBenchmarks();
  const int status = hvx::bench::runWithBaselineRatios(argc, argv);
  companionLinkBenchPair = nullptr;
  return status;
}
