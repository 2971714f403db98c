// A response 18 of 500 account infos as the credentials agents carry it: the dictionary encoded,
// gzip-compressed at the level given, then inflated and decoded again, against the binary
// property-list codec alone on the same dictionary (encode and decode, no gzip). Counters: the
// message's size on the wire and the encoding's size.
#include <benchmark/benchmark.h>

#include <string>

#include "HVXCredentialsAgent/protocol/HVXRemoteCredentialKeys.h"
#include "HVXCredentialsAgent/protocol/HVXRemoteCredentialMessage.h"
#include "bench/support/BaselineRatioReporter.h"
#include "platform/gzip/Gzip.h"
#include "platform/messaging/QJCoding.h"

namespace {

using hvx::Value;

// 500 account infos as the account controller describes them, spread over two services.
hvx::ValueDictionary credentialsBenchResponse() {
  Value::Array qalmo;
  Value::Array pellux;
  for (int i = 0; i < 500; ++i) {
    const std::string n = std::to_string(i);
    Value info(hvx::ValueDictionary{
        {"UniqueID", Value("8C1F0A2E-53B4-4C7D-9E10-" + std::string(12 - n.size(), '0') + n)},
        {"LoginAs", Value("user" + n + "@example.com")},
        {"AccountType", Value(int64_t{i % 3 == 0 ? 0 : 1})},
        {"ServiceName", Value(i % 2 ? "com.vexlo.torvik" : "com.vexlo.qvt")},
        {"DisplayName", Value("User " + n)},
        {"Aliases", Value(Value::Array{Value("mailto:user" + n + "@example.com"), Value("tel:+1555010" + n)})},
        {"RegistrationStatus", Value(int64_t{5})},
        {"Enabled", Value(true)}});
    (i % 2 ? qalmo : pellux).push_back(std::move(info));
  }
  return hvx::ValueDictionary{
      {std::string(HVXRemoteCredentialKeyCommand), Value(uint64_t{18})},
      {std::string(HVXRemoteCredentialKeyUniqueID), Value("0A1B2C3D-0000-4000-8000-000000000018")},
      {std::string(HVXRemoteCredentialKeyAccountMap),
       Value(hvx::ValueDictionary{{"com.vexlo.torvik", Value(std::move(qalmo))}, {"com.vexlo.qvt", Value(std::move(pellux))}})}};
}

void CredentialsResponse18(benchmark::State& state) {
  const hvx::ValueDictionary response = credentialsBenchResponse();
  const int level = static_cast<int>(state.range(0));
  size_t wire = 0;
  for (auto _ : state) {
    hvx::Data data = *hvx::gzip::compress(*QJEncodeDictionary(response), level);
    wire = data.size();
    std::optional<hvx::ValueDictionary> decoded = HVXRemoteCredentialDecodeMessage(data);
    benchmark::DoNotOptimize(decoded);
    if (!decoded || decoded->size() != response.size()) state.SkipWithError("the message did not come back");
  }
  state.counters["wire_bytes"] = static_cast<double>(wire);
}
BENCHMARK(CredentialsResponse18)->Arg(1)->Arg(6)->Arg(9)->Unit(benchmark::kMicrosecond);

void CredentialsResponse18_Baseline(benchmark::State& state) {
  const hvx::ValueDictionary response = credentialsBenchResponse();
  size_t encodedSize = 0;
  for (auto _ : state) {
    hvx::Data data = *QJEncodeDictionary(response);
    encodedSize = data.size();
    std::optional<hvx::ValueDictionary> decoded = QJDecodeDictionary(data);
    benchmark::DoNotOptimize(decoded);
    if (!decoded || decoded->size() != response.size()) state.SkipWithError("the message did not come back");
  }
  state.counters["encoded_bytes"] = static_cast<double>(encodedSize);
}
BENCHMARK(CredentialsResponse18_Baseline)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return hvx::bench::runWithBaselineRatios(argc, argv); }
