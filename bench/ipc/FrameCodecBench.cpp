// Framing cost of one typical request: encode and decode through the frame codec, against the
// bare property-list codec on the same dictionary (the baseline of the same run).
#include <benchmark/benchmark.h>

#include "platform/ipc/FrameDecoder.h"
#include "platform/ipc/FrameEncoder.h"
#include "platform/plist/BinaryPlistReader.h"
#include "platform/plist/BinaryPlistWriter.h"

namespace {

// Times one request dictionary going to bytes and back, once as a bare binary property list and
// once as a framed IPC message. Both benchmarks start from the same body, built here with nested
// setup information and 512 bytes of payload, so the gap between them is the cost of framing.
hvx::ValueDictionary typicalRequest() {
  hvx::ValueDictionary setupInfo;
  setupInfo.set("services", hvx::Value(hvx::Value::Array{hvx::Value("com.vexlo.madrid"), hvx::Value("com.vexlo.ess")}));
  setupInfo.set("capabilities", hvx::Value(int64_t{5}));
  setupInfo.set("bundleID", hvx::Value("com.example.client"));
  hvx::ValueDictionary body;
  body.set("setup-request", hvx::Value(true));
  body.set("portName", hvx::Value("com.example.client.listener"));
  body.set("setupInfo", hvx::Value(setupInfo));
  body.set("payload", hvx::Value(hvx::Data(512, 0x42)));
  return body;
}

void BM_BarePlistRoundTrip(benchmark::State& state) {
  const hvx::Value body(typicalRequest());
  for (auto _ : state) {
    hvx::PlistEncodeResult encoded = hvx::BinaryPlistWriter::encode(body);
    hvx::PlistDecodeResult decoded = hvx::BinaryPlistReader::decode(*encoded.bytes);
    benchmark::DoNotOptimize(decoded.value);
  }
}
BENCHMARK(BM_BarePlistRoundTrip);

void BM_FrameRoundTrip(benchmark::State& state) {
  platform::IpcMessage message(typicalRequest());
  message.setMessageId(1);
  for (auto _ : state) {
    std::optional<hvx::Data> frame = platform::FrameEncoder::encode(message, nullptr);
    // A new decoder per round holds no bytes from an earlier frame, and the whole frame is fed in
    // one call, so a complete message can come out at once. Making the decoder is part of the
    // figure.
    platform::FrameDecoder decoder;
    platform::FrameDecoder::Result result = decoder.feed(*frame, {}, nullptr);
    benchmark::DoNotOptimize(result.message);
  }
}
BENCHMARK(BM_FrameRoundTrip);

}  // namespace

BENCHMARK_MAIN();
