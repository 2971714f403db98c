// Identity parsing runs once per peer token on every encryption, GCM sealing and sign-and-protect
// once per message and token. Each is measured beside raw OpenSSL doing the same work, and the ratio is printed.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/support/ProtectedMessageBench.h"
#include "platform/crypto/AesGcm.h"
#include "platform/crypto/Cryptone.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Times identity parsing and AES-256-GCM sealing through the project's own functions and through
// bare EVP calls on the same input. Fixture makes one identity and serializes its private and
// public forms, which the parsing benchmarks share through fixture(), so both halves of a pair
// read the same bytes. RatioReporter collects times by name as results arrive and works out the
// ratios only in Finalize, when both halves of a pair are known.
struct Fixture {
  Bytes publicData;
  Bytes fullData;
  Fixture() {
    auto identity = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
    CRNFIAppendSerialization(identity, fullData, nullptr);
    CRNPIAppendSerialization(CRNPublicIdentityCopyFromPrivate(identity, nullptr), publicData, nullptr);
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void PublicIdentityFromData_Baseline(benchmark::State& state) {
  // Fetched before the loop, so creating the identity on first use is not timed.
  const Bytes& data = fixture().publicData;
  for (auto _ : state) {
    // The offsets follow the serialized layout: 2 leading bytes, the Ed25519 key in bytes 2 to 33,
    // then the X25519 key from 34 (2 + 32).
    EVP_PKEY* ed = EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, data.data() + 2, 32);
    EVP_PKEY* x = EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, data.data() + 34, 32);
    benchmark::DoNotOptimize(ed);
    benchmark::DoNotOptimize(x);
    EVP_PKEY_free(ed);
    EVP_PKEY_free(x);
  }
}

void PublicIdentityFromData(benchmark::State& state) {
  const Bytes& data = fixture().publicData;
  for (auto _ : state) benchmark::DoNotOptimize(CRNPublicIdentityCreateFromData(data, nullptr));
}

void FullIdentityFromData_Baseline(benchmark::State& state) {
  const Bytes& data = fixture().fullData;
  for (auto _ : state) {
    // In the full form the first private key fills bytes 10 to 41 and the second starts at 44, so
    // bytes 42 and 43 are stepped over.
    EVP_PKEY* ed = EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, data.data() + 10, 32);
    EVP_PKEY* x = EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, data.data() + 44, 32);
    benchmark::DoNotOptimize(ed);
    benchmark::DoNotOptimize(x);
    EVP_PKEY_free(ed);
    EVP_PKEY_free(x);
  }
}

void FullIdentityFromData(benchmark::State& state) {
  const Bytes& data = fixture().fullData;
  for (auto _ : state) benchmark::DoNotOptimize(CRNFullIdentityCreateFromData(data, nullptr));
}

const Bytes kKey(32, 1), kNonce(12, 2), kMessage(4096, 3);

void GCMSeal4KiB_Baseline(benchmark::State& state) {
  // Room for the ciphertext, as long as the message, and the 16-byte tag: 4096 + 16 = 4112.
  Bytes out(kMessage.size() + 16);
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey.data(), kNonce.data());
    EVP_EncryptUpdate(ctx, out.data(), &n, kMessage.data(), static_cast<int>(kMessage.size()));
    // GCM adds no padding, so this call writes no bytes and sets n to 0. The tag's offset below
    // therefore comes from kMessage.size(), not from n.
    EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + kMessage.size());
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out.data());
  }
}

void GCMSeal4KiB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(hvx::crypto::aesGCMSeal(kKey, kNonce, {}, kMessage));
}

BENCHMARK(PublicIdentityFromData_Baseline);
BENCHMARK(PublicIdentityFromData);
BENCHMARK(FullIdentityFromData_Baseline);
BENCHMARK(FullIdentityFromData);
BENCHMARK(GCMSeal4KiB_Baseline);
BENCHMARK(GCMSeal4KiB);

// Prints as usual, then each measurement's ratio to its "_Baseline" twin.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // Results come in over several calls, so they are gathered here; a name reported again keeps
    // its last time. The time is CPU time per iteration in the run's own unit, so both halves of a
    // pair need the same unit.
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, time] : times_) {
      // "X/arg" is compared with "X_Baseline/arg".
      const std::string::size_type slash = name.find('/');
      const std::string baselineName = slash == std::string::npos
                                           ? name + "_Baseline"
                                           : name.substr(0, slash) + "_Baseline" + name.substr(slash);
      auto baseline = times_.find(baselineName);
      // A baseline entry looks for its own name with a second "_Baseline", finds none and is
      // skipped. The zero check protects the division.
      if (baseline == times_.end() || baseline->second <= 0) continue;
      std::printf("%-28s %.2fx raw OpenSSL\n", name.c_str(), time / baseline->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Sign-and-protect per destination token (bench/support/ProtectedMessageBench.h).
  hvx::bench::registerProtectedMessageBenchmarks(
      {{"256B", 256}, {"4KiB", 4096}, {"64KiB", 65536}, {"1MiB", 1048576}, {"5MiB", 5242880}}, /*opening=*/false);
  // Must come before the run, which obeys the flags parsed here.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
