// A 1200-byte legacy frame sealed and opened (the E0 00 framing and the packet transform, both
// directions) against OpenSSL's AES-256-CTR encrypting and decrypting the same bytes, in one run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "HVXAgent/sessions/session/LegacyFrames.h"
#include "HVXAgent/tunnel/SessionPacketTransform.h"
#include "bench/support/BaselineRatioReporter.h"

namespace {

constexpr size_t kLegacyFrameBenchPayload = 1200;

// Builds one end of a pair. Both ends derive the same key bytes, and the two number pairs are
// swapped between them, so what one end uses for sending the other uses for receiving.
std::unique_ptr<HVXSessionPacketTransform> legacyFrameBenchTransform(bool initiator) {
  uint8_t key[60];
  // The cast keeps the low eight bits: index 19 gives 248, and index 20 gives 261, stored as 5.
  for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(i * 13 + 1);
  std::unique_ptr<HVXSessionPacketTransform> transform = hvx::tunnel::makeSessionPacketTransforms()->makeTransform();
  if (initiator) {
    transform->setUp(key, true, 1, 0, 2, 0, true);
  } else {
    transform->setUp(key, false, 2, 0, 1, 0, true);
  }
  return transform;
}

void BM_LegacyFrameSealAndOpen(benchmark::State& state) {
  std::unique_ptr<HVXSessionPacketTransform> sender = legacyFrameBenchTransform(true);
  std::unique_ptr<HVXSessionPacketTransform> receiver = legacyFrameBenchTransform(false);
  const std::vector<uint8_t> payload(kLegacyFrameBenchPayload, 0x42);
  hvx::Data frame;
  hvx::Data opened;
  uint16_t sequence = 0;
  uint16_t marker = 0;
  int32_t result = 0;
  for (auto _ : state) {
    // Each frame is opened right after it is sealed, so the two transforms advance in step. The
    // 16-bit sequence goes from 65535 back to 0 on long runs.
    hvx::sessions::sealLegacyFrame(payload, sequence++, *sender, frame, result);
    benchmark::DoNotOptimize(hvx::sessions::openLegacyFrame(frame, *receiver, opened, marker, result));
    benchmark::ClobberMemory();
  }
  // A round counts 1200 bytes although they are processed twice; the baseline counts the same way,
  // so the rates compare.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLegacyFrameBenchPayload));
}

void BM_LegacyFrameSealAndOpen_Baseline(benchmark::State& state) {
  const std::vector<uint8_t> key(32, 0x17);
  uint8_t iv[16] = {};
  std::vector<uint8_t> bytes(kLegacyFrameBenchPayload, 0x42);
  for (auto _ : state) {
    // In CTR mode encrypting and decrypting are the same XOR with the keystream. The second pass,
    // with the same key and IV, restores the 0x42 bytes in place.
    for (int direction = 0; direction < 2; ++direction) {
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      int written = 0;
      EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv);
      EVP_EncryptUpdate(ctx, bytes.data(), &written, bytes.data(), static_cast<int>(bytes.size()));
      EVP_CIPHER_CTX_free(ctx);
    }
    // The IV may change only after both passes, or the second would not undo the first. The byte
    // wraps after 256 rounds without a carry.
    ++iv[15];
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLegacyFrameBenchPayload));
}

}  // namespace

BENCHMARK(BM_LegacyFrameSealAndOpen);
BENCHMARK(BM_LegacyFrameSealAndOpen_Baseline);

int main(int argc, char** argv) { return hvx::bench::runWithBaselineRatios(argc, argv); }
