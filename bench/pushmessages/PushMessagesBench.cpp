// Building and encoding one fan-out chunk to 1, 10, 100 and 1000 tokens against building and
// encoding one peer message per token with the same entries, in one run; the last lines give the
// fan-out's time as a ratio of the per-token messages'.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/delivery/messages/HVXPeerAggregatableMessage.h"
#include "HVXAgent/delivery/messages/HVXPeerAggregateMessage.h"
#include "HVXAgent/delivery/messages/HVXPeerMessage.h"
#include "platform/log/Logger.h"
#include "platform/messaging/QJCoding.h"

namespace {

constexpr size_t kPayloadBytes = 160;  // an encrypted text message of a few words
// Read both by main, which registers the two benchmarks for each count, and by
// RatioReporter::Finalize, which looks the results up by the same counts. A count added here
// therefore gets its ratio line with no other change.
const int64_t kTokenCounts[] = {1, 10, 100, 1000};

struct Destination {
  hvx::Data token;
  hvx::Data sessionToken;
  std::string uri;
  hvx::Data payload;
};

// The fill byte is the index cut to 8 bits, so tokens and payloads repeat every 256 entries: index
// 256 gets the bytes of index 0. The session token's byte wraps one step earlier, to 0 at index
// 255. The URI uses the whole index and stays unique.
std::vector<Destination> destinations(int64_t count) {
  std::vector<Destination> made;
  for (int64_t i = 0; i < count; ++i) {
    const uint8_t n = static_cast<uint8_t>(i);
    made.push_back({hvx::Data(32, n), hvx::Data(48, static_cast<uint8_t>(n + 1)),
                    "mailto:peer" + std::to_string(i) + "@example.com", hvx::Data(kPayloadBytes, n)});
  }
  return made;
}

// The shared part, as the delivery controller prepares it.
std::shared_ptr<HVXPeerMessage> templateMessage() {
  std::shared_ptr<HVXPeerMessage> m = HVXPeerMessage::initWithHighPriority(false);
  m->setTopic("com.vexlo.private.kq");
  m->setMessageID("12345678-9ABC-4DEF-8001-23456789ABCD");
  m->setSourcePeerID("mailto:sender@example.com");
  m->setEncryptionType("pair");
  m->setPriority(5);
  m->setAdditionalDictionary(hvx::ValueDictionary{{"c", int64_t{100}}, {"i", int64_t{77}}});
  return m;
}

// Targets and template are made before the loop, so the time covers creating the chunk, adding an
// entry per target, and building and encoding the body.
void fanOut(benchmark::State& state) {
  const std::vector<Destination> targets = destinations(state.range(0));
  const std::shared_ptr<HVXPeerMessage> peer = templateMessage();
  size_t bytes = 0;
  for (auto _ : state) {
    // The limit is far above what the largest run adds: 1000 entries of 32 + 48 + 160 bytes plus a
    // URI of at most 26 come to under 270 KB.
    std::shared_ptr<HVXPeerAggregateMessage> chunk = HVXPeerAggregateMessage::initWithPeerMessageServiceFromIdentityMaxSize(
        *peer, std::string("com.vexlo.private.kq"), hvx::Data{1}, UINT64_MAX / 2);
    for (const Destination& d : targets) {
      chunk->addAggregatableMessage(
          HVXPeerAggregatableMessage::initWithTargetTokenSessionTokenTargetPeerIDEncryptedDataWantsDeliveryStatusAckBlockCompletionBlock(
              d.token, d.sessionToken, d.uri, d.payload, false, nullptr, nullptr));
    }
    chunk->setIsFinalMessage(true);
    std::optional<hvx::Data> encoded = QJEncodeDictionary(*chunk->messageBody());
    // Overwritten in each iteration, so the counter gives the size of one encoded chunk, not a sum
    // over iterations.
    bytes = encoded->size();
    benchmark::DoNotOptimize(encoded->data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void perTokenMessages(benchmark::State& state) {
  const std::vector<Destination> targets = destinations(state.range(0));
  const std::shared_ptr<HVXPeerMessage> peer = templateMessage();
  size_t bytes = 0;
  for (auto _ : state) {
    // Starts again in each iteration, so the counter is the total for one message per token and
    // compares directly with the fan-out's single chunk.
    bytes = 0;
    for (const Destination& d : targets) {
      // The setters below act on a copy, which leaves the template ready for the next token. The
      // copy comes back as a base pointer; the static cast holds because the template is an
      // HVXPeerMessage.
      std::shared_ptr<HVXBaseMessage> copied = peer->copy();
      auto& single = static_cast<HVXPeerMessage&>(*copied);
      single.setTargetToken(d.token);
      single.setTargetSessionToken(d.sessionToken);
      single.setTargetPeerID(d.uri);
      single.setEncryptedData(d.payload);
      std::optional<hvx::Data> encoded = QJEncodeDictionary(*single.messageBody());
      bytes += encoded->size();
      benchmark::DoNotOptimize(encoded->data());
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// Prints as the console does, then for each token count the fan-out's time over the per-token
// messages'.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps plain runs and passes over aggregates such as mean or median. Under repetitions, runs
  // share a name and the last one's time stays.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) nanoseconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }
  // A count whose pair is incomplete, for example because a filter left one benchmark out, gets no
  // line, nor does one with a zero baseline. Times of 50 and 200 print as 0.25.
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (int64_t count : kTokenCounts) {
      auto ours = nanoseconds_.find("fanout/" + std::to_string(count));
      auto baseline = nanoseconds_.find("per-token/" + std::to_string(count));
      if (ours == nanoseconds_.end() || baseline == nanoseconds_.end() || baseline->second <= 0) continue;
      char line[160];
      std::snprintf(line, sizeof line, "fan-out to %lld tokens: fan-out/per-token time ratio %.2f\n",
                    static_cast<long long>(count), ours->second / baseline->second);
      GetOutputStream() << line;
    }
  }

 private:
  std::map<std::string, double> nanoseconds_;
};

}  // namespace

int main(int argc, char** argv) {
  hvx::Logger::shared().setMinimumLevel(hvx::LogLevel::Warning);
  for (int64_t count : kTokenCounts) {
    // Arg appends the count to the name, giving "fanout/100", which is the key Finalize builds;
    // renaming a benchmark here means changing it there too.
    benchmark::RegisterBenchmark("fanout", fanOut)->Arg(count);
    benchmark::RegisterBenchmark("per-token", perTokenMessages)->Arg(count);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
