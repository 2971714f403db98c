// The peer-ID cache on the send path and on the answer path, each measured in the same run
// against its baseline and reported as a ratio (1.0 means no overhead):
// - sessionTokensForURIs for 1 to 50 destinations against an unordered_map find of the same
//   keys holding the same device lists;
// - storing the answers for 10 URIs of 5 devices each with two client-data observers (the
//   encryption controller's and one more) against the same stores without observers.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "HVXAgent/encryption/peers/HVXPeerIDManager.h"
#include "tests/support/delivery/RecordingMessageDelivery.h"
#include "platform/foundation/HVXRegistrationProperties.h"
#include "platform/log/Logger.h"
#include "platform/runtime/Clock.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using Manager = hvx::encryption::HVXPeerIDManager;

constexpr const char* kFrom = "mailto:me@example.com";
constexpr const char* kService = "com.vexlo.torvik";
constexpr int kDevicesPerURI = 5;
constexpr int kStoredURIs = 10;

hvx::Data bytes(const std::string& text) { return hvx::Data(text.begin(), text.end()); }

std::string peerURI(int n) { return "mailto:peer" + std::to_string(n) + "@example.com"; }

// The answer for one URI: its devices, each with a 32-byte push token, a session token, both
// times and a client data of a key and two capability properties.
hvx::Value answerFor(const std::string& uri) {
  hvx::Value::Array devices;
  for (int d = 0; d < kDevicesPerURI; ++d) {
    hvx::ValueDictionary clientData{
        {std::string(HVXIdentityClientInfoNameString()), hvx::Value(hvx::Data(64, static_cast<uint8_t>(d)))},
        {std::string(HVXRegistrationPropertyShowPeerErrors), hvx::Value(true)},
        {std::string(HVXRegistrationPropertySupportsInlineAttachments), hvx::Value(int64_t{1})},
        {"supports-media-v2", hvx::Value(true)}};
    hvx::Data push = bytes(uri + "#" + std::to_string(d));
    push.resize(32, 0x70);
    devices.push_back(hvx::Value(hvx::ValueDictionary{
        {"push-token", hvx::Value(push)},
        {"session-token", hvx::Value(hvx::Data(80, static_cast<uint8_t>(d + 1)))},
        {"session-token-expires-seconds", hvx::Value(int64_t{86400})},
        {"session-token-refresh-seconds", hvx::Value(int64_t{43200})},
        {"client-data", hvx::Value(std::move(clientData))}}));
  }
  return hvx::Value(hvx::ValueDictionary{
      {uri, hvx::Value(hvx::ValueDictionary{{"identities", hvx::Value(std::move(devices))}})}});
}

// A root of its own (the debugging defaults and bags are read from it) and a manager on it.
struct Setup {
  Setup() {
    // Only the cache's work: no log line is formatted.
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    hvx::Logger::shared().setMinimumLevel(hvx::LogLevel::Warning);
    manager = Manager::initWithMessageDeliveryDualMessageDelivery(
        std::make_shared<hvx::delivery::RecordingMessageDelivery>(), nullptr);
  }

  hvx::test::TemporaryRoot root{"hvx-peer-bench"};
  std::shared_ptr<Manager> manager;  // made, and released, while the root is current
};

void report(benchmark::State& state, const char* subject, double subjectSeconds, const char* baseline,
            double baselineSeconds) {
  const double n = static_cast<double>(state.iterations());
  state.counters[std::string(subject) + "_ns"] = subjectSeconds / n * 1e9;
  state.counters[std::string(baseline) + "_ns"] = baselineSeconds / n * 1e9;
  state.counters["ratio"] = subjectSeconds / baselineSeconds;
}

void BM_SessionTokensForURIs(benchmark::State& state) {
  const int destinations = static_cast<int>(state.range(0));
  Setup setup;
  std::vector<std::string> uris;
  std::unordered_map<std::string, hvx::PeerSessionTokens> baseline;
  for (int n = 0; n < destinations; ++n) {
    uris.push_back(peerURI(n));
    setup.manager->_setIdentityInfoForURIFromURIService(answerFor(uris.back()), uris.back(), kFrom, kService);
    baseline[uris.back()] = setup.manager
                                ->sessionTokensForURIsFromURIServiceFromIdentityIncludeSelfDeviceFullyRemoveSelfDevice(
                                    {uris.back()}, kFrom, kService, hvx::Value(), true, false)[uris.back()];
  }
  // Each side is timed over a batch of lookups, so that the clock's own cost stays out.
  constexpr int kBatch = 32;
  double managerSeconds = 0;
  double mapSeconds = 0;
  for (auto _ : state) {
    size_t listed = 0;
    double start = platform::Clock::monotonicNow();
    for (int i = 0; i < kBatch; ++i) {
      hvx::PeerSessionTokensByURI tokens =
          setup.manager->sessionTokensForURIsFromURIServiceFromIdentityIncludeSelfDeviceFullyRemoveSelfDevice(
              uris, kFrom, kService, hvx::Value(), true, false);
      for (const auto& [uri, devices] : tokens) listed += devices.pushTokens.size();
      benchmark::DoNotOptimize(tokens);
    }
    managerSeconds += platform::Clock::monotonicNow() - start;

    size_t found = 0;
    start = platform::Clock::monotonicNow();
    for (int i = 0; i < kBatch; ++i) {
      for (const std::string& uri : uris) {
        auto entry = baseline.find(uri);
        if (entry != baseline.end()) found += entry->second.pushTokens.size();
      }
      benchmark::DoNotOptimize(found);
    }
    mapSeconds += platform::Clock::monotonicNow() - start;
    const size_t expected = static_cast<size_t>(kBatch) * uris.size() * kDevicesPerURI;
    if (listed != expected || found != expected) state.SkipWithError("wrong lookup");
  }
  report(state, "cache", managerSeconds / kBatch, "unordered_map", mapSeconds / kBatch);
}
BENCHMARK(BM_SessionTokensForURIs)->Arg(1)->Arg(5)->Arg(10)->Arg(50)->UseRealTime();

void BM_StoreTenURIsWithObservers(benchmark::State& state) {
  Setup observed;
  Setup plain;
  size_t heard = 0;
  for (const char* token : {"kHVXEncryptionControllerToken", "HVXIDStatusQueryController"}) {
    observed.manager->addClientDataUpdateBlockForToken(
        [&heard](const std::string&, const hvx::Data& pushToken, const std::string&, const std::string&,
                 const hvx::ValueDictionary& clientData) { heard += pushToken.size() + clientData.size(); },
        std::string(token));
  }
  std::vector<std::string> uris;
  std::vector<hvx::Value> answers;
  for (int n = 0; n < kStoredURIs; ++n) {
    uris.push_back(peerURI(n));
    answers.push_back(answerFor(uris.back()));
  }
  double observedSeconds = 0;
  double plainSeconds = 0;
  for (auto _ : state) {
    double start = platform::Clock::monotonicNow();
    for (int n = 0; n < kStoredURIs; ++n) {
      observed.manager->_setIdentityInfoForURIFromURIService(answers[n], uris[n], kFrom, kService);
    }
    observedSeconds += platform::Clock::monotonicNow() - start;

    start = platform::Clock::monotonicNow();
    for (int n = 0; n < kStoredURIs; ++n) {
      plain.manager->_setIdentityInfoForURIFromURIService(answers[n], uris[n], kFrom, kService);
    }
    plainSeconds += platform::Clock::monotonicNow() - start;
  }
  benchmark::DoNotOptimize(heard);
  report(state, "with_observers", observedSeconds, "without", plainSeconds);
}
BENCHMARK(BM_StoreTenURIsWithObservers)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
