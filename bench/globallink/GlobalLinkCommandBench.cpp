// Control commands of the global link written and read with their HMAC, against raw HMAC-SHA1
// over the same bytes in the same run (the "_Baseline" twins): what the codec adds to the
// digest. Argument 0: a heartbeat acknowledgement (0x8003 with its counter); argument 1: a
// connection-data command carrying 300 bytes of connection data and a counter.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>
#include <vector>

#include "HVXAgent/globallink/commands/HVXGlobalLinkMessage.h"
#include "bench/support/BaselineRatioReporter.h"

namespace {

// One key serves the command's attribute, the check in GlobalLinkCommandRead and the raw HMAC. If
// the writing and checking sides used different keys, the read benchmark would abort on its first
// iteration.
const hvx::Data kGlobalLinkBenchKey(16, 0x6B);

// Any kind other than 0 gives the larger command. The HMAC attribute carries the key, not a
// digest: the digest is worked out when the command is written.
std::unique_ptr<HVXGlobalLinkMessage> globalLinkBenchCommand(int kind) {
  if (kind == 0) {
    return HVXGlobalLinkMessage::messageWithCommandAttributes(
        0x8003, {{HVXGlobalLinkAttributeCounterKey, int64_t{7}}, {HVXGlobalLinkAttributeHMacKey, kGlobalLinkBenchKey}});
  }
  return HVXGlobalLinkMessage::messageWithCommandAttributes(
      4, {{HVXGlobalLinkAttributeConnDataKey, hvx::Data(300, 0x21)},
          {HVXGlobalLinkAttributeCounterKey, int64_t{2}},
          {HVXGlobalLinkAttributeHMacKey, kGlobalLinkBenchKey}});
}

void GlobalLinkCommandWrite(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  std::vector<uint8_t> out(HVXGlobalLinkMessage::kMaxLength);
  for (auto _ : state) {
    // The command is built inside the loop, so filling the attributes and copying the 300 data
    // bytes count as part of the write. The output buffer is made once and reused.
    auto message = globalLinkBenchCommand(kind);
    int32_t length = 0;
    if (!message->writeOutputLength(out, &length)) std::abort();
    benchmark::DoNotOptimize(length);
  }
}

// One command is written before the loop and the same bytes are then read every round. Each round
// checks the digest first and parses after that, so the time covers both passes over the buffer.
void GlobalLinkCommandRead(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  std::vector<uint8_t> bytes(HVXGlobalLinkMessage::kMaxLength);
  int32_t length = 0;
  globalLinkBenchCommand(kind)->writeOutputLength(bytes, &length);
  for (auto _ : state) {
    if (!HVXGlobalLinkMessage::verifyHMacDigestWithKeyInputBufferInputLength(kGlobalLinkBenchKey, bytes.data(), length)) {
      std::abort();
    }
    auto message = HVXGlobalLinkMessage::messageWithBufferLength(bytes.data(), length);
    benchmark::DoNotOptimize(message);
  }
}

// OpenSSL's HMAC-SHA1 over the bytes the digest covers, a context made once.
void GlobalLinkCommandHmac(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  std::vector<uint8_t> bytes(HVXGlobalLinkMessage::kMaxLength);
  int32_t length = 0;
  globalLinkBenchCommand(kind)->writeOutputLength(bytes, &length);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
  // The parameter constructor takes a pointer to non-const char, hence an array and not a literal.
  // The length 0 passed with it tells OpenSSL to measure the string itself.
  char digestName[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_CTX_set_params(context, params);
  uint8_t digest[20];
  size_t digestLength = 0;
  for (auto _ : state) {
    // Final ends a computation, so every round needs a new init. Passing the key again makes the
    // keying part of the measured time, while the digest choice set on the context before the loop
    // stays in force.
    EVP_MAC_init(context, kGlobalLinkBenchKey.data(), kGlobalLinkBenchKey.size(), nullptr);
    // The digest does not cover the last 24 bytes of the written command, which is 4 more than the
    // 20 bytes of a SHA-1 value. The length has to be at least 24: the subtraction is unsigned, so
    // a length of 10 would wrap to a huge count.
    EVP_MAC_update(context, bytes.data(), static_cast<size_t>(length) - 24);
    EVP_MAC_final(context, digest, &digestLength, sizeof(digest));
    benchmark::DoNotOptimize(digest);
  }
  EVP_MAC_CTX_free(context);
  EVP_MAC_free(mac);
}

// Writing and reading each need one digest over the same bytes, so both twins run the same code.
// They are separate functions so that each benchmark has a counterpart under its own name.
void GlobalLinkCommandWrite_Baseline(benchmark::State& state) { GlobalLinkCommandHmac(state); }
void GlobalLinkCommandRead_Baseline(benchmark::State& state) { GlobalLinkCommandHmac(state); }

// DenseRange(0, 1) runs arguments 0 and 1, the two kinds that globalLinkBenchCommand tells apart.
BENCHMARK(GlobalLinkCommandWrite)->DenseRange(0, 1);
BENCHMARK(GlobalLinkCommandWrite_Baseline)->DenseRange(0, 1);
BENCHMARK(GlobalLinkCommandRead)->DenseRange(0, 1);
BENCHMARK(GlobalLinkCommandRead_Baseline)->DenseRange(0, 1);

}  // namespace

int main(int argc, char** argv) { return hvx::bench::runWithBaselineRatios(argc, argv); }
