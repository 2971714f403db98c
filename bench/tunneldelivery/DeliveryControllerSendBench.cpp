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

namespace {

constexpr int kDeliverySendBenchBatch = 64;

// Counts the messages it is given and keeps none.
class DeliverySendBenchConnection final : public ::HVXUTunConnection {
 public:
  explicit DeliverySendBenchConnection(std::shared_ptr<int64_t> dropped) : dropped_(std::move(dropped)) {}
  void setSupportsLegacyOTRSessionToken(bool) override {}
  void setMaxQueueSize(uint64_t) override {}
  void setSupportedMessageTypes(std::vector<int64_t>) override {}
  std::vector<int64_t> supportedMessageTypes() const override { return {}; }
  void setDelegate(std::weak_ptr<HVXUTunConnectionDelegate>) override {}
  void setEnabled(bool) override {}
  void setCbuuid(const std::optional<std::string>&) override {}
  void setIsAlwaysConnected(bool) override {}
  bool isCloudEnabled() const override { return false; }
  bool isConnected() const override { return true; }
  bool isEmpty() const override { return true; }
  bool hasSpaceForMessagesWithDataProtectionClass(uint32_t) const override { return true; }
  void sendMessage(const std::shared_ptr<HVXLocalDeliveryMessage>& message) override {
    benchmark::DoNotOptimize(message->messageID());
    ++*dropped_;
  }
  void sendAckForMessageWithSequenceNumber(uint32_t) override {}
  void cancelMessageID(const std::string&) override {}
  void flushAllMessagesForReason(int64_t) override {}
  void dropDisallowedMessages() override {}
  void trafficClassesChanged() override {}
  void clearStats() override {}
  void setEnableOTR(bool) override {}
  void setIsPeerAwake(bool) override {}
  void forceOTRNegotiationPriorityCompletionBlock(const std::string&, int64_t,
                                                  OTRNegotiationCompletion completion) override {
    if (completion) completion(std::nullopt, 0, std::nullopt);
  }
  void admissionPolicyChangedForTopicAllowed(const std::string&, bool) override {}
  hvx::ValueDictionary queueStatistics() const override { return {}; }
  hvx::ValueDictionary sendingMessageStatistics() const override { return {}; }
  hvx::ValueDictionary cumulativeOutgoingStatistics() const override { return {}; }
  hvx::ValueDictionary cumulativeIncomingStatistics() const override { return {}; }

 private:
  std::shared_ptr<int64_t> dropped_;
};

class DeliverySendBenchConnections final : public ::HVXUTunConnectionFactory {
 public:
  std::shared_ptr<::HVXUTunConnection> initWithIdentifierSocketPriorityBtUUIDUniqueIDIncomingServiceMapOutgoingServiceMapIsCloudEnabled(
      const std::string&, int64_t, const std::optional<std::string>&, const std::string&,
      const std::shared_ptr<HVXUTunPeerServiceMap>&, const std::shared_ptr<HVXUTunPeerServiceMap>&, bool) override {
    return std::make_shared<DeliverySendBenchConnection>(dropped);
  }
  std::shared_ptr<int64_t> dropped = std::make_shared<int64_t>(0);
};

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
  if (*connections->dropped != state.iterations() * kDeliverySendBenchBatch) state.SkipWithError("a send was lost");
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
