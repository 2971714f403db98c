// A synchronous submission to an encryption queue from a thread that serves none (the tunnel's
// path) against the same crypto run inline; and storing a peer key with more than 300 entries
// (each store runs the orphan purge, asking the peer-ID cache per entry) against fewer.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/encryption/controller/HVXEncryptionController.h"
#include "HVXAgent/encryption/keys/HVXPublicKeyStorage.h"
#include "bench/support/BaselineRatioReporter.h"
#include "platform/crypto/Cryptone.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/runtime/ProductionEngine.h"
#include "tests/HVXAgent/encryption/fakes/RecordingPeerIDManager.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Every peer has tokens: the purge walks all entries and removes none.
class EveryPeerHasTokens final : public hvx::test::RecordingPeerIDManager {
 public:
  bool hasPeerTokensForURIFromURIService(const std::string&, const std::string&, const std::string&) override {
    return true;
  }
};

struct World {
  platform::ProductionEngine engine;
  std::shared_ptr<hvx::encryption::HVXEncryptionController> controller =
      hvx::encryption::HVXEncryptionController::create();
  std::shared_ptr<CRNFullIdentity> sender = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
  std::shared_ptr<CRNPublicIdentity> recipient =
      CRNPublicIdentityCopyFromPrivate(CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr), nullptr);
  World() {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    hvx::Instances::installForTesting<::HVXEncryptionController>(controller);
    hvx::Instances::installForTesting<::HVXPeerIDManager>(std::make_shared<EveryPeerHasTokens>());
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

const Bytes kPayload(4096, 7);

void SealOnQueue(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    Bytes out;
    w.controller->performBlockWaitUntilDonePriority(
        [&] { CRNSignAndProtectMessage(kPayload, w.sender, w.recipient, out, nullptr); }, true, 300);
    benchmark::DoNotOptimize(out.data());
  }
}

void SealOnQueue_Baseline(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    Bytes out;
    CRNSignAndProtectMessage(kPayload, w.sender, w.recipient, out, nullptr);
    benchmark::DoNotOptimize(out.data());
  }
}

// A store holding `entries` entries; the measured store replaces one entry's key.
void storeWith(benchmark::State& state, int entries) {
  world();
  std::shared_ptr<hvx::encryption::HVXPublicKeyStorage> storage = hvx::encryption::HVXPublicKeyStorage::create();
  for (int i = 0; i < entries; ++i) {
    storage->storePublicKeyForTokenForURIFromURIForService(Bytes{1, 2}, Bytes{3}, "peer-" + std::to_string(i),
                                                           std::string("me"), "com.vexlo.torvik");
  }
  uint8_t round = 0;
  for (auto _ : state) {
    storage->storePublicKeyForTokenForURIFromURIForService(Bytes{1, ++round}, Bytes{3}, std::string("peer-0"),
                                                           std::string("me"), "com.vexlo.torvik");
  }
}

void StoreAbove300(benchmark::State& state) { storeWith(state, static_cast<int>(state.range(0))); }
void StoreAbove300_Baseline(benchmark::State& state) { storeWith(state, 250); }

// Real time: the submitting thread sleeps while the queue works.
BENCHMARK(SealOnQueue_Baseline)->UseRealTime();
BENCHMARK(SealOnQueue)->UseRealTime();
BENCHMARK(StoreAbove300_Baseline);
BENCHMARK(StoreAbove300)->Arg(1000)->Arg(5000);

}  // namespace

int main(int argc, char** argv) { return hvx::bench::runWithBaselineRatios(argc, argv); }
