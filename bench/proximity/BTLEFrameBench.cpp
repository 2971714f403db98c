// The Bluetooth LE link's per-datagram work in the release tree: framing a packet with its
// checksum in place, and checking and stripping a received frame, of 64, 512 and 8192 bytes,
// against a memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "HVXAgent/links/proximity/BTLEFrame.h"
#include "bench/support/BaselineRatioReporter.h"
#include "platform/foundation/HVXLinkPacketBuffer.h"

namespace {

// A packet buffer (headroom 15) holding `size` bytes whose first byte asks for a checksum.
hvx::LinkPacketBufferPtr btleBenchPacket(size_t size) {
  hvx::LinkPacketBufferPtr packet(HVXLinkPacketBufferCreateWithStart(hvx::links::kBTLEReceiveHeadroom));
  for (size_t i = 0; i < size; ++i) packet->data[i] = static_cast<uint8_t>(i * 31 + 7);
  packet->data[0] = 0x85;
  packet->length = static_cast<int64_t>(size);
  return packet;
}

void BM_BTLEFrame(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  hvx::LinkPacketBufferPtr packet = btleBenchPacket(size);
  uint8_t* const start = packet->data;
  for (auto _ : state) {
    packet->data = start;
    packet->length = static_cast<int64_t>(size);
    start[0] = 0x85;  // the frame wrote the checksum's low byte over it
    benchmark::DoNotOptimize(hvx::links::BTLEFramePacketInPlace(packet.get()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_BTLECheckAndStrip(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  hvx::LinkPacketBufferPtr packet = btleBenchPacket(size - hvx::links::kBTLEFrameChecksumBytes);
  if (!hvx::links::BTLEFramePacketInPlace(packet.get())) std::abort();
  uint8_t* const start = packet->data;
  const uint8_t lowChecksumByte = start[2];
  uint16_t stored = 0;
  uint16_t computed = 0;
  for (auto _ : state) {
    packet->data = start;
    packet->length = static_cast<int64_t>(size);
    start[2] = lowChecksumByte;  // the strip wrote the first byte over it
    benchmark::DoNotOptimize(hvx::links::BTLEUnframePacketInPlace(packet.get(), &stored, &computed));
    benchmark::ClobberMemory();
  }
  if (stored != computed) std::abort();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_BTLEFrame_Baseline(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  hvx::LinkPacketBufferPtr packet = btleBenchPacket(size);
  std::vector<uint8_t> copy(size);
  for (auto _ : state) {
    std::memcpy(copy.data(), packet->data, size);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_BTLECheckAndStrip_Baseline(benchmark::State& state) { BM_BTLEFrame_Baseline(state); }

}  // namespace

BENCHMARK(BM_BTLEFrame)->Arg(64)->Arg(512)->Arg(8192);
BENCHMARK(BM_BTLEFrame_Baseline)->Arg(64)->Arg(512)->Arg(8192);
BENCHMARK(BM_BTLECheckAndStrip)->Arg(64)->Arg(512)->Arg(8192);
BENCHMARK(BM_BTLECheckAndStrip_Baseline)->Arg(64)->Arg(512)->Arg(8192);

int main(int argc, char** argv) { return hvx::bench::runWithBaselineRatios(argc, argv); }
