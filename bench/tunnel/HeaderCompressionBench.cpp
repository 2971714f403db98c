// Header compression and decompression of a TCP ACK, a TCP data segment and a UDP datagram,
// each against a memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "HVXAgent/tunnel/packets/HVXHeaderCompression.h"
#include "bench/support/BaselineRatioReporter.h"

namespace {

// Times the compressor and the decompressor on packets made in memory. The benchmark argument
// picks both the packet and its context, so the two helpers must agree on what a kind means. Both
// calls take the address of a data pointer and of a length, so each iteration refills the buffer
// and sets the two again before the call. The baselines leave out the call and keep the copy.
constexpr size_t kHeaderCompressionBenchHeadroom = 8;

// 0: TCP ACK (20 bytes), 1: TCP data (20 + 1320), 2: UDP (8 + 1332).
std::vector<uint8_t> headerCompressionBenchPacket(int64_t kind) {
  const bool udp = kind == 2;
  std::vector<uint8_t> p(udp ? 1340 : (kind == 0 ? 20 : 1340), 0x33);
  // The ports in network order, 0x0400 and 0x0401. They must equal the ports given to
  // HVXHC_CreateContext below.
  p[0] = 0x04;
  p[1] = 0x00;
  p[2] = 0x04;
  p[3] = 0x01;
  if (udp) {
    // The UDP length counts the 8 header bytes too: 1340 is 0x053C, stored as 0x05, 0x3C.
    p[4] = static_cast<uint8_t>(p.size() >> 8);
    p[5] = static_cast<uint8_t>(p.size());
  } else {
    // The high four bits count the header in 32-bit words: 5 * 4 = 20 bytes, so no options. The
    // next byte sets only the ACK flag.
    p[12] = 0x50;
    p[13] = 0x10;
    p[18] = p[19] = 0;
  }
  return p;
}

HVXHCContext* headerCompressionBenchContext(int64_t kind) {
  HVXHCContext* context = nullptr;
  // 17 and 6 are the IP protocol numbers of UDP and TCP.
  HVXHC_CreateContext(&context, kind == 2 ? 17 : 6, 5, 0x0400, 0x0401, 0, 0);
  return context;
}

void BM_HCCompress(benchmark::State& state) {
  const std::vector<uint8_t> packet = headerCompressionBenchPacket(state.range(0));
  HVXHCContext* context = headerCompressionBenchContext(state.range(0));
  std::vector<uint8_t> buffer(packet.size());
  for (auto _ : state) {
    std::memcpy(buffer.data(), packet.data(), packet.size());
    uint8_t* data = buffer.data();
    size_t length = buffer.size();
    benchmark::DoNotOptimize(HVXHC_Compress(context, &data, &length));
    benchmark::ClobberMemory();
  }
  HVXHC_RemoveContext(context);
}

void BM_HCDecompress(benchmark::State& state) {
  std::vector<uint8_t> packet = headerCompressionBenchPacket(state.range(0));
  HVXHCContext* context = headerCompressionBenchContext(state.range(0));
  uint8_t* data = packet.data();
  size_t length = packet.size();
  // Done once, outside the timing; afterwards data and length describe the compressed bytes.
  HVXHC_Compress(context, &data, &length);
  const std::vector<uint8_t> compressed(data, data + length);
  // The free bytes in front leave the decompressor room to put back a longer header before the
  // payload.
  std::vector<uint8_t> buffer(kHeaderCompressionBenchHeadroom + compressed.size());
  for (auto _ : state) {
    std::memcpy(buffer.data() + kHeaderCompressionBenchHeadroom, compressed.data(), compressed.size());
    uint8_t* start = buffer.data() + kHeaderCompressionBenchHeadroom;
    size_t n = compressed.size();
    benchmark::DoNotOptimize(HVXHC_DecompressSimple(context, &start, &n, kHeaderCompressionBenchHeadroom));
    benchmark::ClobberMemory();
  }
  HVXHC_RemoveContext(context);
}

// The copy both loops above make, alone.
void BM_HCCompress_Baseline(benchmark::State& state) {
  const std::vector<uint8_t> packet = headerCompressionBenchPacket(state.range(0));
  std::vector<uint8_t> buffer(packet.size());
  for (auto _ : state) {
    std::memcpy(buffer.data(), packet.data(), packet.size());
    benchmark::ClobberMemory();
  }
}

void BM_HCDecompress_Baseline(benchmark::State& state) { BM_HCCompress_Baseline(state); }

}  // namespace

BENCHMARK(BM_HCCompress)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_HCCompress_Baseline)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_HCDecompress)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_HCDecompress_Baseline)->Arg(0)->Arg(1)->Arg(2);

int main(int argc, char** argv) { return hvx::bench::runWithBaselineRatios(argc, argv); }
