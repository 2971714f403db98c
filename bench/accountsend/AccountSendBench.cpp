// The account send entry's payload shaping (the message dictionary encoded, gzipped, and the
// gzip kept only when shorter) for payloads of 1 KiB to 5 MiB, against zlib's compress2 alone
// on the same payload bytes (the baseline), in one run; the last lines give shaping's time as a
// ratio of compress2's for each size.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "HVXAgent/delivery/send/SendPayloadShaping.h"
#include "bench/support/BaselineRatioReporter.h"
#include "platform/log/Logger.h"

namespace {

const int64_t kSizes[] = {1024, 16 * 1024, 256 * 1024, 1024 * 1024, 5 * 1024 * 1024 - 4096};

// Text-like bytes: words from a small vocabulary with a counter, so gzip saves about half.
hvx::Data payload(int64_t size) {
  static const char* const kWords[] = {"message ", "halvix ", "device ", "token ", "send ", "paired ", "queue "};
  hvx::Data bytes;
  bytes.reserve(static_cast<size_t>(size));
  uint32_t state = 12345;
  while (static_cast<int64_t>(bytes.size()) < size) {
    state = state * 1103515245u + 12345u;
    const char* word = kWords[(state >> 16) % 7];
    for (const char* c = word; *c && static_cast<int64_t>(bytes.size()) < size; ++c) bytes.push_back(static_cast<uint8_t>(*c));
    if (static_cast<int64_t>(bytes.size()) < size) bytes.push_back(static_cast<uint8_t>('0' + (state >> 24) % 10));
  }
  return bytes;
}

void shaping(benchmark::State& state) {
  const hvx::Data bytes = payload(state.range(0));
  HVXSendParameters parameters;
  parameters.setMessage(hvx::ValueDictionary{{"d", hvx::Value(bytes)}});
  parameters.setCompressPayload(true);
  uint64_t total = 0;
  for (auto _ : state) {
    HVXSendParameters p = parameters;
    hvx::delivery::ShapedPayload shaped = hvx::delivery::shapeSendPayload(p);
    total = shaped.totalSize;
    benchmark::DoNotOptimize(shaped.data);
  }
  state.counters["sent-bytes"] = static_cast<double>(total);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void compress2Alone(benchmark::State& state) {
  const hvx::Data bytes = payload(state.range(0));
  std::vector<Bytef> out(compressBound(static_cast<uLong>(bytes.size())));
  uLongf length = 0;
  for (auto _ : state) {
    length = static_cast<uLongf>(out.size());
    if (compress2(out.data(), &length, bytes.data(), static_cast<uLong>(bytes.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
      state.SkipWithError("compress2 failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["sent-bytes"] = static_cast<double>(length);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

int main(int argc, char** argv) {
  hvx::Logger::shared().setMinimumLevel(hvx::LogLevel::Warning);
  for (int64_t size : kSizes) {
    benchmark::RegisterBenchmark("Shaping", shaping)->Arg(size);
    benchmark::RegisterBenchmark("Shaping_Baseline", compress2Alone)->Arg(size);
  }
  return hvx::bench::runWithBaselineRatios(argc, argv);
}
