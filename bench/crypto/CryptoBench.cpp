// Identity parsing runs once per peer token on every encryption, GCM sealing and sign-and-protect
// once per message and token. Each is measured beside raw OpenSSL doing the same work, and the ratio is printed.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/crypto/AesGcm.h"
#include "platform/crypto/Cryptone.h"

namespace {

using Bytes = std::vector<uint8_t>;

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
  const Bytes& data = fixture().publicData;
  for (auto _ : state) {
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
  Bytes out(kMessage.size() + 16);
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey.data(), kNonce.data());
    EVP_EncryptUpdate(ctx, out.data(), &n, kMessage.data(), static_cast<int>(kMessage.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + kMessage.size());
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out.data());
  }
}

void GCMSeal4KiB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(hvx::crypto::aesGCMSeal(kKey, kNonce, {}, kMessage));
}

// Sign-and-protect per destination token: the same steps in raw OpenSSL (an ephemeral X25519
// key and agreement, HKDF-SHA256, an Ed25519 signature over the payload, AES-256-GCM).
struct Devices {
  std::shared_ptr<CRNFullIdentity> sender = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
  std::shared_ptr<CRNFullIdentity> recipient = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
  std::shared_ptr<CRNPublicIdentity> recipientPublic = CRNPublicIdentityCopyFromPrivate(recipient, nullptr);
  EVP_PKEY* senderSigning = nullptr;
  EVP_PKEY* recipientAgreement = nullptr;
  Devices() {
    Bytes full;
    CRNFIAppendSerialization(sender, full, nullptr);
    senderSigning = EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, full.data() + 10, 32);
    const Bytes& pub = recipientPublic->publicData();
    recipientAgreement = EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, pub.data() + 34, 32);
  }
};

const Devices& devices() {
  static const Devices d;
  return d;
}

void SignAndProtect(benchmark::State& state, size_t size) {
  const Bytes payload(size, 7);
  for (auto _ : state) {
    Bytes out;
    CRNSignAndProtectMessage(payload, devices().sender, devices().recipientPublic, out, nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void SignAndProtect_Baseline(benchmark::State& state, size_t size) {
  const Bytes payload(size, 7);
  Bytes out(size + 200);
  for (auto _ : state) {
    EVP_PKEY* ephemeral = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new(ephemeral, nullptr);
    unsigned char secret[32];
    size_t secretLength = sizeof secret;
    EVP_PKEY_derive_init(derive);
    EVP_PKEY_derive_set_peer(derive, devices().recipientAgreement);
    EVP_PKEY_derive(derive, secret, &secretLength);
    EVP_PKEY_CTX_free(derive);
    unsigned char key[32];
    EVP_PKEY_CTX* hkdf = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    size_t keyLength = sizeof key;
    EVP_PKEY_derive_init(hkdf);
    EVP_PKEY_CTX_set_hkdf_md(hkdf, EVP_sha256());
    EVP_PKEY_CTX_set1_hkdf_key(hkdf, secret, 32);
    EVP_PKEY_CTX_add1_hkdf_info(hkdf, reinterpret_cast<const unsigned char*>("CRN1/protect"), 12);
    EVP_PKEY_derive(hkdf, key, &keyLength);
    EVP_PKEY_CTX_free(hkdf);
    EVP_MD_CTX* sign = EVP_MD_CTX_new();
    unsigned char signature[64];
    size_t signatureLength = sizeof signature;
    EVP_DigestSignInit(sign, nullptr, nullptr, nullptr, devices().senderSigning);
    EVP_DigestSign(sign, signature, &signatureLength, payload.data(), payload.size());
    EVP_MD_CTX_free(sign);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, kNonce.data());
    EVP_EncryptUpdate(ctx, out.data(), &n, signature, 64);
    EVP_EncryptUpdate(ctx, out.data() + 64, &n, payload.data(), static_cast<int>(payload.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + 64 + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 64 + payload.size());
    EVP_CIPHER_CTX_free(ctx);
    EVP_PKEY_free(ephemeral);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

BENCHMARK_CAPTURE(SignAndProtect_Baseline, 256B, 256);
BENCHMARK_CAPTURE(SignAndProtect, 256B, 256);
BENCHMARK_CAPTURE(SignAndProtect_Baseline, 4KiB, 4096);
BENCHMARK_CAPTURE(SignAndProtect, 4KiB, 4096);
BENCHMARK_CAPTURE(SignAndProtect_Baseline, 64KiB, 65536);
BENCHMARK_CAPTURE(SignAndProtect, 64KiB, 65536);
BENCHMARK_CAPTURE(SignAndProtect_Baseline, 1MiB, 1048576);
BENCHMARK_CAPTURE(SignAndProtect, 1MiB, 1048576);
BENCHMARK_CAPTURE(SignAndProtect_Baseline, 5MiB, 5242880);
BENCHMARK_CAPTURE(SignAndProtect, 5MiB, 5242880);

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
      if (baseline == times_.end() || baseline->second <= 0) continue;
      std::printf("%-28s %.2fx raw OpenSSL\n", name.c_str(), time / baseline->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
