// One send through the delivery controller to one device: the controller's fan-out on the
// priority queue, the message it builds and the peer's choice of connection, down to a
// connection that drops the message; against posting the same captured work to the same
// priority queue and running it, which is all a send must cost at the least.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunConnection.h"
#include "HVXAgent/tunneldelivery/controller/HVXUTunDeliveryController.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXLocalDeliveryMessage.h"
#include "bench/support/BaselineRatioReporter.h"
#include "platform/instances/Instances.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/tunneldelivery/fakes/QuietUTunConnection.h"

namespace {

constexpr int kDeliverySendBenchBatch = 64;

// Counts the messages it is given and keeps none.
class DeliverySendBenchConnection final : public hvx::tunneldelivery::testing::QuietUTunConnection {
 public:
  explicit DeliverySendBenchConnection(std::shared_ptr<int64_t> dropped) : dropped_(std::move(dropped)) {}
  bool isConnected() const override { return true; }
  void sendMessage(const std::shared_ptr<HVXLocalDeliveryMessage>& message) override {
    benchmark::DoNotOptimize(message->messageID());
    ++*dropped_;
  }

 private:
  std::shared_ptr<int64_t> dropped_;
};
using DeliverySendBenchConnections =
    hvx::tunneldelivery::testing::SharedStateUTunConnectionFactory<DeliverySendBenchConnection, int64_t>;

// One engine for the program: the daemon's priority queues are made once, on it.
platform::TestEngine& deliverySendBenchEngine() {
  static platform::TestEngine engine;
  return engine;
}

const std::map<std::string, hvx::ValueDictionary>& deliverySendBenchDestinations() {
  static const std::map<std::string, hvx::ValueDictionary> destinations = [] {
    hvx::ValueDictionary entry;
    entry.set("device-id", hvx::Value(std::string("bench-device")));
    entry.set("bt-id", hvx::Value(std::string("BENCH-BT")));
    return std::map<std::string, hvx::ValueDictionary>{{"bench-uri", entry}};
  }();
  return destinations;
}

void BM_DeliveryControllerSend(benchmark::State& state) {
  platform::TestEngine& engine = deliverySendBenchEngine();
  auto connections = std::make_shared<DeliverySendBenchConnections>();
  hvx::Instances::installForTesting<::HVXUTunConnectionFactory>(connections);
  auto controller = hvx::tunneldelivery::HVXUTunDeliveryController::create();
  engine.runReady();
  const hvx::Data payload(100, 0x42);
  const std::string topic = "com.vexlo.bench";
  for (auto _ : state) {
    for (int i = 0; i < kDeliverySendBenchBatch; ++i) {
      controller
          ->sendDataServiceProtobufResourcePathResourceMetadataPriorityDataProtectionClassNonWakingRequireBluetoothQueueOneIdentifierExpirationDateEnforceRemoteTimeoutsExpectsPeerResponseWantsAppAckCompressPayloadCompressedPeerResponseIdentifierMessageIDTopicQmtTopicCommandFromIDUriToDeviceIDBypassCadenzCadenzIdentifiersOverrideMessageTypeFallbackBlockCompletionBlock(
              payload, nullptr, std::nullopt, std::nullopt, std::nullopt, 200, 0, false, false, std::nullopt,
              std::nullopt, false, false, false, false, false, std::nullopt, std::string("GUID"), topic, topic,
              std::nullopt, std::nullopt, deliverySendBenchDestinations(), false, std::nullopt, 4, nullptr, nullptr);
    }
    engine.runReady();
  }
  if (*connections->state != state.iterations() * kDeliverySendBenchBatch) state.SkipWithError("a send was lost");
  state.SetItemsProcessed(state.iterations() * kDeliverySendBenchBatch);
  controller.reset();
  engine.runReady();
  hvx::Instances::resetForTesting();
}

// The same captures posted to the same queue, doing nothing but touching them.
void BM_DeliveryControllerSend_Baseline(benchmark::State& state) {
  platform::TestEngine& engine = deliverySendBenchEngine();
  std::shared_ptr<::HVXDaemonPriorityQueueController> queues = ::HVXDaemonPriorityQueueController::sharedInstance();
  const hvx::Data payload(100, 0x42);
  const std::string topic = "com.vexlo.bench";
  int64_t ran = 0;
  for (auto _ : state) {
    for (int i = 0; i < kDeliverySendBenchBatch; ++i) {
      queues->performBlockWithPriorityPriority(
          [&ran, payload, topic, qmtTopic = topic, uuid = std::optional<std::string>("GUID"),
           destinations = deliverySendBenchDestinations()] {
            benchmark::DoNotOptimize(destinations.size() + payload.size() + topic.size() + qmtTopic.size() +
                                     uuid->size());
            ++ran;
          },
          200);
    }
    engine.runReady();
  }
  if (ran != state.iterations() * kDeliverySendBenchBatch) state.SkipWithError("a block did not run");
  state.SetItemsProcessed(state.iterations() * kDeliverySendBenchBatch);
}

}  // namespace

BENCHMARK(BM_DeliveryControllerSend);
BENCHMARK(BM_DeliveryControllerSend_Baseline);

int main(int argc, char** argv) { return hvx::bench::runWithBaselineRatios(argc, argv); }
