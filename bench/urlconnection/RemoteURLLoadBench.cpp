// A local load through the running URL-connection agent (the IPC request, the agent's decoding,
// its libcurl transfer inside the address rules, the reply) against a plain libcurl easy GET of
// the same URL from the same loopback responder, interleaved in each iteration and reported as
// a ratio; with keep-alive (both reuse their connection) and without (a new connection each).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/client/BlockingServiceConnection.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/log/Logger.h"
#include "platform/paths/RootDirectory.h"
#include "platform/runtime/Clock.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/EntitlementPolicyFile.h"
#include "tests/support/LoopbackResponder.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;

// Compares two ways to fetch one page by timing them alternately in the same loop. The fixture
// prepares a temporary root, starts the agent on it as a child process, connects to the agent and
// creates a curl handle. Each pass then performs one load by each route and adds its duration to
// that route's own sum. Both routes are tried once before timing starts, and a failure at any
// point skips the benchmark instead of reporting figures.
size_t remoteURLBenchDiscard(char*, size_t size, size_t count, void*) { return size * count; }

struct RemoteURLBenchFixture {
  // The configuration has to be on disk before the agent starts, and the agent must have printed
  // its ready line before the connection is attempted. An early return leaves client and raw null,
  // which ready() reports as false.
  RemoteURLBenchFixture() {
    hvx::Logger::shared().setMinimumLevel(hvx::LogLevel::Warning);
    responder.answer("page", {200, std::string(2048, 'x'), {}, false, 0, false});
    hvx::test::writeEntitlementPolicyFile(
        root.path(), {{hvx::test::thisTestProgram(),
                       hvx::test::trueEntitlementEntries({"com.vexlo.private.hvx.remote-url-connection"})}});
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the agent is launched.
    std::ofstream(root.path() / "conf" / "remote-url.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>AllowedAddresses</key><array>"
           "<string>127.0.0.1</string></array></dict></plist>";
    agent = std::make_unique<hvx::test::ChildProcess>(
        std::vector<std::string>{HVX_REMOTE_URL_CONNECTION_AGENT, "--root", root.path().string()},
        hvx::test::ChildProcess::Options{.readErrors = true});
    if (!agent->started() || !agent->waitForLineEndingWith("Now accepting grants, setup complete")) return;
    // Puts this process on the same root as the agent before it connects.
    platform::RootDirectory::setCurrent(root.path());
    std::string error;
    client = hvx::client::BlockingServiceConnection::connect(kHVXRemoteURLConnectionDaemonAuthGrantPortName, &error);
    raw = curl_easy_init();
  }
  // The connection is dropped before the agent is told to terminate.
  ~RemoteURLBenchFixture() {
    client.reset();
    if (raw) curl_easy_cleanup(raw);
    if (agent) agent->deliver(SIGTERM);
  }

  bool ready() const { return responder.started() && client && raw; }

  // One load through the agent: true when the reply carries the body.
  bool agentLoad(bool keepAlive) {
    hvx::ValueDictionary request{
        {"request", hvx::Value(hvx::ValueDictionary{{"URL", hvx::Value(responder.url("page"))}})},
        {"disableKeepAlive", hvx::Value(!keepAlive)}};
    platform::IpcReply reply = client->sendWithReply(platform::IpcMessage(std::move(request)), 10);
    if (!reply.message) return false;
    const hvx::Value body(reply.message->body());
    // Points into body, which therefore has to stay alive through the check. The expected 2048
    // bytes are the length of the page given to the responder; a missing or shorter result counts
    // as a failed load.
    const hvx::Value* data = body.find("resultData");
    return data && data->dataValue() && data->dataValue()->size() == 2048;
  }

  bool rawLoad(bool keepAlive) {
    const std::string url = responder.url("page");
    curl_easy_setopt(raw, CURLOPT_URL, url.c_str());
    curl_easy_setopt(raw, CURLOPT_HTTPGET, 1L);
    // libcurl treats a returned count that differs from the bytes delivered as a write error, so
    // the callback reports the full size while discarding the data.
    curl_easy_setopt(raw, CURLOPT_WRITEFUNCTION, &remoteURLBenchDiscard);
    curl_easy_setopt(raw, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(raw, CURLOPT_PROXY, "");
    // Without keep-alive the connection is closed after the transfer, and the next option stops an
    // existing one from being picked up. With keep-alive the shared handle holds its connection
    // between calls.
    curl_easy_setopt(raw, CURLOPT_FORBID_REUSE, keepAlive ? 0L : 1L);
    curl_easy_setopt(raw, CURLOPT_FRESH_CONNECT, keepAlive ? 0L : 1L);
    return curl_easy_perform(raw) == CURLE_OK;
  }

  // Members are destroyed in reverse order, so the agent object goes before the directory and the
  // responder it uses.
  hvx::test::LoopbackResponder responder;
  hvx::test::TemporaryDirectory root{"hvx-remote-url-bench"};
  std::unique_ptr<hvx::test::ChildProcess> agent;
  std::unique_ptr<hvx::client::BlockingServiceConnection> client;
  CURL* raw = nullptr;
};

void remoteURLLoads(benchmark::State& state, bool keepAlive) {
  RemoteURLBenchFixture f;
  // These untimed loads prove both routes work and, with keep-alive, let the connections open
  // before measuring.
  if (!f.ready() || !f.agentLoad(keepAlive) || !f.rawLoad(keepAlive)) {
    state.SkipWithError("the agent or the responder did not answer");
    return;
  }
  double agentSeconds = 0;
  double rawSeconds = 0;
  for (auto _ : state) {
    double start = platform::Clock::monotonicNow();
    if (!f.agentLoad(keepAlive)) {
      state.SkipWithError("a load through the agent failed");
      return;
    }
    agentSeconds += platform::Clock::monotonicNow() - start;
    start = platform::Clock::monotonicNow();
    if (!f.rawLoad(keepAlive)) {
      state.SkipWithError("the plain libcurl GET failed");
      return;
    }
    rawSeconds += platform::Clock::monotonicNow() - start;
  }
  const double n = static_cast<double>(state.iterations());
  // Mean microseconds per load: 0.15 s over 300 iterations gives 500. A ratio above 1 means the
  // agent's route took longer.
  state.counters["agent_us"] = agentSeconds / n * 1e6;
  state.counters["raw_curl_us"] = rawSeconds / n * 1e6;
  state.counters["ratio"] = agentSeconds / rawSeconds;
}

void BM_RemoteURLLoadKeepAlive(benchmark::State& state) { remoteURLLoads(state, true); }
// Wall time is used because much of the work happens in the agent process, which this process's
// CPU time would miss.
BENCHMARK(BM_RemoteURLLoadKeepAlive)->Iterations(300)->UseRealTime();

void BM_RemoteURLLoadNoKeepAlive(benchmark::State& state) { remoteURLLoads(state, false); }
BENCHMARK(BM_RemoteURLLoadNoKeepAlive)->Iterations(300)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
