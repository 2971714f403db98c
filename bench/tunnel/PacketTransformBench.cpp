// The tunnel's per-packet transform against OpenSSL's AES-256-CTR one-shot (a context made,
// keyed and freed per packet) over the same bytes, at 64, 512, 1340 and 1600 bytes; and the
// set-up of an encryption state.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "HVXAgent/tunnel/packets/HVXSRTP.h"
#include "bench/support/BaselineRatioReporter.h"

namespace {

// Times the transform of one packet, and apart from it the set-up and release of a state. The key
// material is a fixed pattern, byte i being i * 13 + 1 cut to 8 bits, so runs are alike. A state
// must be set up before its send half transforms packets, and is destroyed after the loop. The
// packet is transformed in place and not refilled between iterations.
std::vector<uint8_t> packetTransformBenchKeyMaterial() {
  std::vector<uint8_t> material(kHVXSRTPKeyMaterialLength);
  for (size_t i = 0; i < material.size(); ++i) material[i] = static_cast<uint8_t>(i * 13 + 1);
  return material;
}

void BM_SRTPTransformPacket(benchmark::State& state) {
  const std::vector<uint8_t> material = packetTransformBenchKeyMaterial();
  HVXSRTPEncryptionState encryption;
  HVXSRTPSetup(&encryption, material.data(), material.size(), 1, 1, 0, 2, 0, 1);
  std::vector<uint8_t> packet(static_cast<size_t>(state.range(0)), 0x42);
  uint16_t sequence = 0;
  for (auto _ : state) {
    // The number goes up by one per packet and, being 16 bits wide, goes from 65535 back to 0.
    benchmark::DoNotOptimize(HVXSRTPTransformPacket(&encryption.send, sequence++, packet.data(), packet.size()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  HVXSRTPDestroy(&encryption);
}

void BM_SRTPTransformPacket_Baseline(benchmark::State& state) {
  // AES-256 takes a 32-byte key, and CTR a 16-byte counter block.
  const std::vector<uint8_t> key(32, 0x17);
  uint8_t iv[16] = {};
  std::vector<uint8_t> packet(static_cast<size_t>(state.range(0)), 0x42);
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int written = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv);
    // CTR gives as many bytes as it takes and may work in place. It adds no padding, so no final
    // call is needed to get the last bytes.
    EVP_EncryptUpdate(ctx, packet.data(), &written, packet.data(), static_cast<int>(packet.size()));
    EVP_CIPHER_CTX_free(ctx);
    ++iv[15];
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_SRTPSetup(benchmark::State& state) {
  const std::vector<uint8_t> material = packetTransformBenchKeyMaterial();
  for (auto _ : state) {
    HVXSRTPEncryptionState encryption;
    // The release below is timed along with the set-up, since both are inside the loop.
    benchmark::DoNotOptimize(HVXSRTPSetup(&encryption, material.data(), material.size(), 1, 1, 0, 2, 0, 1));
    HVXSRTPDestroy(&encryption);
  }
}

}  // namespace

BENCHMARK(BM_SRTPTransformPacket)->Arg(64)->Arg(512)->Arg(1340)->Arg(1600);
BENCHMARK(BM_SRTPTransformPacket_Baseline)->Arg(64)->Arg(512)->Arg(1340)->Arg(1600);
BENCHMARK(BM_SRTPSetup);

int main(int argc, char** argv) { return hvx::bench::runWithBaselineRatios(argc, argv); }
