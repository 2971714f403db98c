// Encode and decode of a typical message dictionary with our binary property-list codec and
// with libplist on the same dictionary, in one run; the last lines give our time as a ratio
// of libplist's.
#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include <cstdio>
#include <map>
#include <string>

#include "platform/plist/BinaryPlistReader.h"
#include "platform/plist/BinaryPlistWriter.h"

namespace {

// Builds one message dictionary twice, as our value and as a libplist tree, and times encoding and
// decoding with each codec. The inputs are made before the timed loops, while the results are
// released inside them on both sides. The reporter keeps each time under its benchmark's name and
// prints the ratios after the last run, so the names registered in main have to match those it
// looks up.
constexpr size_t kPayloadBytes = 2048;

hvx::Data payload() {
  hvx::Data bytes(kPayloadBytes);
  // The cast keeps the value modulo 256: 7, 138, 13 and so on. As 131 is odd, 256 bytes in a row
  // all differ; the pattern then repeats, eight times in 2048 bytes.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  return bytes;
}

// A dozen keys: strings, a few integers, a payload, a nested dictionary, an array of strings.
hvx::Value ourMessage() {
  // Keys and values have to stay the same as in libplistMessage, or the two encoders would be
  // timed on different work.
  return hvx::Value(hvx::ValueDictionary{
      {"c", 100},
      {"U", "6F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"},
      {"sP", "mailto:sender@example.com"},
      {"tP", "tel:+15550100123"},
      {"t", "com.example.messages"},
      {"i", 1234567},
      {"e", uint64_t{1700000000123456}},
      {"pri", 200},
      {"P", payload()},
      {"D", hvx::ValueDictionary{{"dp", "C"}, {"expires", 86400}, {"wantsReceipt", true}, {"version", 2}}},
      {"a", hvx::Value::Array{"tel:+15550100123", "mailto:one@example.com", "mailto:two@example.com"}},
      {"s", "Hello there, this is a message of a typical length."},
  });
}

// plist_dict_set_item and plist_array_append_item hand the item over to its container, so inner
// and list need no free of their own; the caller releases the whole tree with one plist_free.
plist_t libplistMessage() {
  const hvx::Data bytes = payload();
  plist_t d = plist_new_dict();
  plist_dict_set_item(d, "c", plist_new_uint(100));
  plist_dict_set_item(d, "U", plist_new_string("6F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"));
  plist_dict_set_item(d, "sP", plist_new_string("mailto:sender@example.com"));
  plist_dict_set_item(d, "tP", plist_new_string("tel:+15550100123"));
  plist_dict_set_item(d, "t", plist_new_string("com.example.messages"));
  plist_dict_set_item(d, "i", plist_new_uint(1234567));
  plist_dict_set_item(d, "e", plist_new_uint(1700000000123456));
  plist_dict_set_item(d, "pri", plist_new_uint(200));
  plist_dict_set_item(d, "P", plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  plist_t inner = plist_new_dict();
  plist_dict_set_item(inner, "dp", plist_new_string("C"));
  plist_dict_set_item(inner, "expires", plist_new_uint(86400));
  plist_dict_set_item(inner, "wantsReceipt", plist_new_bool(1));
  plist_dict_set_item(inner, "version", plist_new_uint(2));
  plist_dict_set_item(d, "D", inner);
  plist_t list = plist_new_array();
  for (const char* s : {"tel:+15550100123", "mailto:one@example.com", "mailto:two@example.com"}) {
    plist_array_append_item(list, plist_new_string(s));
  }
  plist_dict_set_item(d, "a", list);
  plist_dict_set_item(d, "s", plist_new_string("Hello there, this is a message of a typical length."));
  return d;
}

void encodeOurs(benchmark::State& state) {
  const hvx::Value message = ourMessage();
  for (auto _ : state) {
    hvx::PlistEncodeResult encoded = hvx::BinaryPlistWriter::encode(message);
    benchmark::DoNotOptimize(encoded.bytes->data());
  }
}

void encodeLibplist(benchmark::State& state) {
  plist_t message = libplistMessage();
  for (auto _ : state) {
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(message, &bytes, &length);
    benchmark::DoNotOptimize(bytes);
    // plist_to_bin allocates a new buffer on each call, so it is freed in the loop; otherwise
    // memory would grow with the iteration count.
    plist_to_bin_free(bytes);
  }
  plist_free(message);
}

// Both decoders read the same bytes: our encoding of the message.
const hvx::Data& encodedMessage() {
  // Encoded once, on the first call, which both decode benchmarks make before their loops.
  static const hvx::Data bytes = *hvx::BinaryPlistWriter::encode(ourMessage()).bytes;
  return bytes;
}

void decodeOurs(benchmark::State& state) {
  const hvx::Data& bytes = encodedMessage();
  for (auto _ : state) {
    hvx::PlistDecodeResult decoded = hvx::BinaryPlistReader::decode(bytes);
    benchmark::DoNotOptimize(decoded.value->kind());
  }
}

void decodeLibplist(benchmark::State& state) {
  const hvx::Data& bytes = encodedMessage();
  for (auto _ : state) {
    plist_t decoded = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), &decoded);
    benchmark::DoNotOptimize(decoded);
    plist_free(decoded);
  }
}

// Prints as the console does, then each operation's time with our codec over libplist's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Aggregate rows such as a mean are left out. With repetitions, a later run of the same name
      // overwrites the earlier one.
      if (run.run_type == Run::RT_Iteration) nanoseconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* operation : {"encode", "decode"}) {
      auto ours = nanoseconds_.find(std::string(operation) + "/hvx");
      auto baseline = nanoseconds_.find(std::string(operation) + "/libplist");
      // A filter can leave one side of a pair unrun; that operation then gets no line, and a zero
      // time is never a divisor.
      if (ours == nanoseconds_.end() || baseline == nanoseconds_.end() || baseline->second <= 0) continue;
      char line[96];
      // A ratio below 1 means our codec is faster: 1500 ns against libplist's 1000 ns prints 1.50.
      std::snprintf(line, sizeof line, "%s of a message dictionary: hvx/libplist time ratio %.2f\n", operation,
                    ours->second / baseline->second);
      GetOutputStream() << line << std::flush;
    }
  }

 private:
  std::map<std::string, double> nanoseconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("encode/hvx", encodeOurs);
  benchmark::RegisterBenchmark("encode/libplist", encodeLibplist);
  benchmark::RegisterBenchmark("decode/hvx", decodeOurs);
  benchmark::RegisterBenchmark("decode/libplist", decodeLibplist);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // Runs the benchmarks and calls the reporter's Finalize at the end, so the ratio lines come
  // last.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
