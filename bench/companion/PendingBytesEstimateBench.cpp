// The room estimate of a companion connection right after an intake (its cache just made
// stale): the queue's per-topic statistics and the sent-but-unacknowledged counters of 1, 10 and
// 100 topics summed, against summing the same counters from a flat array.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/tunneldelivery/connection/HVXUTunConnection.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXLocalDeliveryMessage.h"
#include "bench/support/SerialPriorityQueues.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/runtime/TestEngine.h"

namespace {

// The baseline's 500 bytes per counter is this count times the 100-byte payload, so changing
// either one means changing that figure too.
constexpr int kPendingEstimateBenchMessagesPerTopic = 5;

std::string pendingEstimateBenchTopic(int64_t i) { return "com.example.pending" + std::to_string(i); }

// Fills a connection that is never enabled, so no socket is opened for it, then times the estimate
// alone.
void BM_PendingBytesEstimateAfterIntake(benchmark::State& state) {
  platform::TestEngine engine;
  hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
  hvx::Logger::shared().setMinimumLevel(hvx::LogLevel::Warning);
  auto queues = std::make_shared<hvx::bench::SerialPriorityQueues>("bench.pendingestimate");
  // Installed before the connection is created, so that the connection and the block below use the
  // same queues.
  hvx::Instances::installForTesting<::HVXDaemonPriorityQueueController>(queues);
  const int64_t topics = state.range(0);
  auto connection = hvx::tunneldelivery::HVXUTunConnection::
      initWithIdentifierSocketPriorityBtUUIDUniqueIDIncomingServiceMapOutgoingServiceMapIsCloudEnabled(
          "bench-Default", 200, std::nullopt, "bench-device", nullptr, nullptr, false);
  // Setup and timed loop share one block on the connection's queue. It runs inside the first
  // runReady below, while the captured locals still exist.
  queues->queueForPriority(200).async([&] {
    for (int64_t t = 0; t < topics; ++t) {
      for (int i = 0; i < kPendingEstimateBenchMessagesPerTopic; ++i) {
        auto message = std::make_shared<HVXLocalDeliveryMessage>();
        message->setTopic(pendingEstimateBenchTopic(t));
        message->setCommand(242);
        message->setPayload(hvx::Data(100, 0x11));
        connection->sendMessage(message);
        // Raises the sent counters directly, without any sending. With 10 topics, this makes 50
        // additions of 100 bytes.
        connection->_addOutgoingMessageSizeForTopicDataProtectionClassIsResource(100, pendingEstimateBenchTopic(t), 0,
                                                                                false);
      }
    }
    for (auto _ : state) {
      connection->invalidateCachedBytes(0);  // what an intake does
      benchmark::DoNotOptimize(connection->_pendingOutgoingBytesForClass(0));
    }
  });
  engine.runReady();
  // Released first, then drained, so that leftover blocks run before the instances are reset.
  connection.reset();
  engine.runReady();
  hvx::Instances::resetForTesting();
}

struct PendingEstimateBenchCounters {
  uint64_t count = 0;
  uint64_t bytes = 0;
};

void BM_PendingBytesEstimateAfterIntake_Baseline(benchmark::State& state) {
  // The queue's and the sent counters of each topic, side by side.
  std::vector<PendingEstimateBenchCounters> counters(static_cast<size_t>(state.range(0)) * 2,
                                                     {kPendingEstimateBenchMessagesPerTopic, 500});
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const auto& c : counters) {
      // Read as signed, a byte counter that has dropped below zero adds nothing. One holding 0
      // minus 100 would otherwise add a huge unsigned number. The allowance per message is added
      // either way.
      sum += (static_cast<int64_t>(c.bytes) > 0 ? c.bytes : 0) +
             hvx::tunneldelivery::kHVXUTunConnectionPendingMessageAllowance * c.count;
    }
    benchmark::DoNotOptimize(sum);
  }
}

}  // namespace

BENCHMARK(BM_PendingBytesEstimateAfterIntake)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_PendingBytesEstimateAfterIntake_Baseline)->Arg(1)->Arg(10)->Arg(100);
