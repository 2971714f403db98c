// The URL agent's load response to the paired device for a 64 KiB and a 1 MiB body: from the
// load's result to the data handed to the service (the response's archives, the dictionary's
// encoding, gzip), against copying the body once, in the same run. The body is text with a
// random part, so that gzip has work to do and something to gain; the request that precedes
// each response is not timed.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "HVXCredentialsAgent/runtime/HVXAgentDaemon.h"
#include "HVXCredentialsAgent/runtime/HVXAgentIPCServer.h"
#include "HVXCredentialsAgent/runtime/HVXAgentMessageContainer.h"
#include "HVXCredentialsAgent/runtime/HVXAgentProfile.h"
#include "HVXRemoteURLConnectionAgent/HVXRemoteURLConnectionDaemonHVXInterface.h"
#include "HVXRemoteURLConnectionAgent/HVXRemoteURLConnectionKeys.h"
#include "HVXRemoteURLConnectionAgent/HVXRemoteURLWireArchives.h"
#include "bench/support/BaselineRatioReporter.h"
#include "platform/log/Logger.h"
#include "platform/process/Process.h"
#include "platform/runtime/TestEngine.h"

namespace {

// Times how a finished load is turned into a response and handed to the sending port. Each pass
// delivers an encoded load request to the interface, whose start callback merely stores the
// loader, so no network transfer takes place. The benchmark then finishes that loader itself with
// a prepared response and body. The port counts sends and bytes, which are checked and reported
// after the loop. The baseline copies a body of the same content once per pass.
constexpr const char* kPeerResponseBenchFromID = "device:B0C0B0C0-2222-4222-8222-00000000000B";

// The fixed seed makes the body identical for a given size, in both benchmarks and in each run. A
// round adds 70 bytes of text and 24 random ones, so 65536 bytes take 698 rounds, or 65612 bytes,
// and the final resize cuts off the extra 76.
hvx::Data peerResponseBenchBody(size_t size) {
  static const std::string kText = "<p>Remote loads for the paired device, loaded here and sent back.</p>\n";
  std::mt19937 draw(7);
  hvx::Data body;
  body.reserve(size);
  while (body.size() < size) {
    for (char c : kText) body.push_back(static_cast<uint8_t>(c));
    for (int i = 0; i < 24; ++i) body.push_back(static_cast<uint8_t>(draw()));
  }
  body.resize(size);
  return body;
}

// Takes what the interface sends and keeps only its size.
class PeerResponseBenchPort : public HVXRemoteURLServicePort {
 public:
  // Reports success for each send, and fills in the identifier when the caller asks for one.
  bool sendDataToDestinationsPriorityOptionsIdentifierError(const hvx::Data& data, const std::set<std::string>&,
                                                            int64_t, const hvx::ValueDictionary&, std::string* identifier,
                                                            std::optional<HVXError>*) override {
    sentBytes += data.size();
    ++sends;
    if (identifier) *identifier = "bench";
    return true;
  }
  std::vector<HVXServiceDevice> devices() const override {
    HVXServiceDevice device;
    // Matches the sender ID constant above without its "device:" prefix, so the request appears to
    // come from this device.
    device.uniqueID = "B0C0B0C0-2222-4222-8222-00000000000B";
    device.isDefaultPairedDevice = true;
    device.serviceMinCompatibilityVersion = 3;
    return {device};
  }
  // Ignores the ID and gives the single device whatever is asked; it is copied out before the
  // temporary vector goes.
  std::optional<HVXServiceDevice> deviceForFromID(const std::string&) const override { return devices().front(); }

  size_t sentBytes = 0;
  size_t sends = 0;
};

void BM_RemoteURLPeerResponse(benchmark::State& state) {
  hvx::Logger::shared().setMinimumLevel(hvx::LogLevel::Warning);
  platform::Process::setExitHookForTesting([](int) {});
  const hvx::Data body = peerResponseBenchBody(static_cast<size_t>(state.range(0)));
  platform::TestEngine engine;
  auto port = std::make_shared<PeerResponseBenchPort>();
  auto agent = std::make_shared<HVXAgentDaemon>(HVXRemoteURLConnectionAgentProfile(),
                                                HVXAgentIPCServer::create(HVXRemoteURLConnectionAgentProfile()));
  // The start callback writes here by reference, so the vector is declared before the interface
  // and outlives it.
  std::vector<std::shared_ptr<HVXRemoteAgentURLLoader>> started;
  std::shared_ptr<HVXRemoteURLConnectionDaemonHVXInterface> interface = HVXRemoteURLConnectionDaemonHVXInterface::create(
      port, platform::RemoteURLConnectionEnvironment{}, [agent] { return agent; },
      [&started](const std::shared_ptr<HVXRemoteAgentURLLoader>& loader) { started.push_back(loader); });
  platform::RemoteURLRequest request;
  request.url = "http://192.0.2.1/page";
  platform::RemoteURLResponse response;
  response.url = request.url;
  response.statusCode = 200;
  // The declared length follows the real body size, keeping the response consistent for both
  // arguments.
  response.headers = {{"Content-Type", "text/html"}, {"Content-Length", std::to_string(body.size())}};
  response.httpVersion = "1.1";
  uint64_t serial = 0;
  for (auto _ : state) {
    // Building and delivering the request, and copying the body, happen while the clock is
    // stopped.
    state.PauseTiming();
    // The serial gives each request its own ID, "bench-1", "bench-2" and so on, so that no pass
    // repeats an earlier one.
    const hvx::ValueDictionary message{
        {std::string(HVXRemoteURLConnectionKeyCommand), hvx::Value(kHVXRemoteURLConnectionCommandLoadRequest)},
        {std::string(HVXRemoteURLConnectionKeyUniqueID), hvx::Value("bench-" + std::to_string(++serial))},
        {std::string(HVXRemoteURLConnectionKeyRequest),
         hvx::Value(HVXArchiveRemoteURLRequest(request, HVXRemoteURLArchiveForm::keyedSecure))},
        {std::string(HVXRemoteURLConnectionKeyVersion), hvx::Value(1)}};
    interface->serviceAccountIncomingDataFromIDContext(*HVXAgentEncodeMessage(message), kPeerResponseBenchFromID, {});
    // Lets the engine run what is ready before the started list is examined.
    engine.runReady();
    // Exactly one loader must have arrived. The list is emptied after each pass, so a leftover
    // cannot hide a request that started nothing.
    if (started.size() != 1) {
      state.SkipWithError("the load request did not start a load");
      return;
    }
    std::shared_ptr<HVXRemoteAgentURLLoader> loader = std::move(started.back());
    started.clear();
    // finish takes the result by move, so each pass needs a fresh copy. Making it before the clock
    // resumes keeps that copy out of the measurement.
    std::optional<hvx::Data> result = body;  // the load's result, as the connection hands it over
    state.ResumeTiming();
    loader->finish(response, 200, std::move(result), std::nullopt);
  }
  // One send per pass is expected; fewer or more turns the run into an error, since its time would
  // not describe one response each.
  if (port->sends != static_cast<size_t>(state.iterations())) state.SkipWithError("a response was not sent");
  // Average bytes handed over per response; the divisor falls back to 1 when nothing was sent.
  state.counters["sent_bytes"] = static_cast<double>(port->sentBytes) / static_cast<double>(port->sends ? port->sends : 1);
  // Counts the original body length, not the bytes sent, so the throughput can be set against the
  // baseline's.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_RemoteURLPeerResponse_Baseline(benchmark::State& state) {
  const hvx::Data body = peerResponseBenchBody(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // Allocates, copies and frees on each pass; the two calls below keep the optimizer from
    // removing the unused copy.
    hvx::Data copy = body;
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

// 64 << 10 is 65536 bytes and 1 << 20 is 1048576. The baseline needs the same arguments for its
// figures to be comparable.
BENCHMARK(BM_RemoteURLPeerResponse)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_RemoteURLPeerResponse_Baseline)->Arg(64 << 10)->Arg(1 << 20);

int main(int argc, char** argv) { return hvx::bench::runWithBaselineRatios(argc, argv); }
