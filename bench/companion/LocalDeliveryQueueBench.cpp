// The next sendable message of a companion connection's queue: 10000 queued messages of 50
// topics, 49 of them held, against a plain walk of a vector of the same 10000 records. Range 0
// lays the messages out topic by topic with the free topic last (the walk crosses 9800 held
// messages); range 1 interleaves the topics (the free one comes within the first 50).
#include <benchmark/benchmark.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/tunneldelivery/connection/HVXLocalDeliveryQueue.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXLocalDeliveryMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairMessage.h"
#include "bench/support/BaselineRatioReporter.h"
#include "platform/log/Logger.h"
#include "platform/runtime/TestEngine.h"

namespace {

constexpr size_t kDeliveryQueueBenchMessages = 10000;
constexpr size_t kDeliveryQueueBenchTopics = 50;

std::string deliveryQueueBenchTopic(size_t i) { return "com.example.topic" + std::to_string(i); }

// The topic of the i-th message in the layout of `interleaved`.
size_t deliveryQueueBenchTopicOf(size_t i, bool interleaved) {
  return interleaved ? i % kDeliveryQueueBenchTopics : i / (kDeliveryQueueBenchMessages / kDeliveryQueueBenchTopics);
}

std::set<std::string> deliveryQueueBenchHeldTopics() {
  std::set<std::string> held;
  for (size_t t = 0; t + 1 < kDeliveryQueueBenchTopics; ++t) held.insert(deliveryQueueBenchTopic(t));
  return held;
}

void BM_LocalDeliveryQueueNextNotOnServices(benchmark::State& state) {
  platform::TestEngine engine;
  // The walk, not the log line of each pick, is measured.
  hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
  hvx::Logger::shared().setMinimumLevel(hvx::LogLevel::Warning);
  const bool interleaved = state.range(0) == 1;
  HVXLocalDeliveryQueue queue("bench-Default");
  for (size_t i = 0; i < kDeliveryQueueBenchMessages; ++i) {
    auto message = std::make_shared<HVXLocalDeliveryMessage>();
    message->setTopic(deliveryQueueBenchTopic(deliveryQueueBenchTopicOf(i, interleaved)));
    message->setCommand(242);
    message->setPayload(hvx::Data(16, 0x11));
    queue.enqueueMessage(message);
  }
  const auto held = deliveryQueueBenchHeldTopics();
  for (auto _ : state) benchmark::DoNotOptimize(queue.nextSocketPairMessageNotOnServices(&held));
}

struct DeliveryQueueBenchRecord {
  std::string topic;
  bool deniedToSend = false;
  int payload = 0;
};

void BM_LocalDeliveryQueueNextNotOnServices_Baseline(benchmark::State& state) {
  const bool interleaved = state.range(0) == 1;
  std::vector<DeliveryQueueBenchRecord> records;
  records.reserve(kDeliveryQueueBenchMessages);
  for (size_t i = 0; i < kDeliveryQueueBenchMessages; ++i)
    records.push_back({deliveryQueueBenchTopic(deliveryQueueBenchTopicOf(i, interleaved)), false, static_cast<int>(i)});
  const auto held = deliveryQueueBenchHeldTopics();
  for (auto _ : state) {
    const DeliveryQueueBenchRecord* found = nullptr;
    for (const auto& record : records) {
      if (!record.deniedToSend && held.count(record.topic) == 0) {
        found = &record;
        break;
      }
    }
    benchmark::DoNotOptimize(found);
  }
}

}  // namespace

BENCHMARK(BM_LocalDeliveryQueueNextNotOnServices)->Arg(0)->Arg(1);
BENCHMARK(BM_LocalDeliveryQueueNextNotOnServices_Baseline)->Arg(0)->Arg(1);

int main(int argc, char** argv) { return hvx::bench::runWithBaselineRatios(argc, argv); }
