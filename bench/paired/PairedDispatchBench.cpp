// One data message of the paired device from the delivery controller's callback to its queued
// broadcast: the duplicate-free path through the main queue and the priority queue, with the
// broadcast context, the record and the shared power assertion, into the daemon's broadcast
// queues (a consumer present, so the event goes out and the record leaves). The baseline is the
// same path with the broadcast stubbed (the daemon drops the event), so the ratio shows what the
// queued broadcast adds. Both run on the test engine, one message per iteration; every 1000
// messages the engine's clock moves 2.5 s so that the power assertion's holds end.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/core/broadcast/HVXDaemonBroadcastQueues.h"
#include "HVXAgent/core/clients/ClientTargetLookup.h"
#include "HVXAgent/store/paired/IncomingLocalMessages.h"
#include "bench/support/BaselineRatioReporter.h"
#include "bench/support/QuietDaemon.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/runtime/TestEngine.h"

namespace {

constexpr const char* kTopic = "com.example.bench.paired";

class OneService final : public ::HVXDServiceController {
 public:
  void updateSubServicesForServiceDeviceUniqueID(const std::vector<std::string>&, const std::string&,
                                                 const std::string&) override {}
  ServicePointer service;
  ServicePointer serviceWithIdentifier(std::optional<std::string_view>) const override { return service; }
  ServicePointer serviceWithName(std::optional<std::string_view>) const override { return service; }
  ServicePointer serviceWithPushTopic(std::optional<std::string_view>) const override { return service; }
  std::vector<ServicePointer> allServices() const override { return {service}; }
  std::vector<std::string> allServicesStrings() const override { return {}; }
  std::vector<ServicePointer> allServicesWithAdHocServiceType(uint32_t) const override { return {}; }
  std::vector<ServicePointer> allPrimaryServices() const override { return {}; }
};

// One consumer that gets no proxy: the broadcast queues do all their work, the event reaches
// nobody.
class OneConsumer final : public hvx::core::ClientTargetLookup {
 public:
  Targets lockedRemoteObjectsWithNotificationServiceEntitlementCommandCapabilities(
      const std::shared_ptr<HVXDService>&, const std::optional<std::string>&, std::optional<int64_t>,
      uint32_t) override {
    return Targets(1);
  }
  ::HVXDaemon::EventProxy broadcastProxyForTargets(const Targets&, const std::shared_ptr<QLMessageContext>&) override {
    return nullptr;
  }
  ::HVXDaemon::EventProxy broadcasterWithMessageContext(const std::shared_ptr<QLMessageContext>&) override {
    return nullptr;
  }
  bool isHardReset() const override { return false; }
};

// A daemon whose incoming-message broadcasts go to real broadcast queues, or nowhere.
class BenchDaemon final : public hvx::bench::QuietDaemon {
 public:
  std::shared_ptr<hvx::core::HVXDaemonBroadcastQueues> queues;  // null: the broadcast is stubbed
  uint64_t queued = 0;

  void enqueueIncomingMessageBroadcastBroadcastDataForTopicEntitlementCommandCapabilitiesMessageContext(
      BroadcastBlock block, const std::shared_ptr<HVXIncomingMessageBroadcast>& broadcast,
      const std::optional<std::string>& topic, const std::optional<std::string>& entitlement,
      std::optional<int64_t> command, uint32_t capabilities, const std::shared_ptr<QLMessageContext>& context) override {
    ++queued;
    if (!queues) return;
    queues->enqueueIncomingMessageBroadcastBroadcastDataForTopicEntitlementCommandCapabilitiesMessageContext(
        std::move(block), broadcast, topic, entitlement, command, capabilities, context);
  }
};

struct Setup {
  explicit Setup(bool stubbed) {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    hvx::Logger::shared().setMinimumLevel(hvx::LogLevel::Always);
    hvx::ValueDictionary definition;
    definition.set(std::string(HVXServicePropertyIdentifier), hvx::Value(kTopic));
    definition.set(std::string(HVXServicePropertyPushTopic), hvx::Value(kTopic));
    definition.set(std::string(HVXServicePropertyDataProtectionClass), hvx::Value(int64_t{2}));
    services->service = hvx::core::HVXDService::initWithServiceDictionary(definition);
    hvx::Instances::installForTesting<::HVXDServiceController>(services);
    if (!stubbed) {
      daemon->queues = hvx::core::HVXDaemonBroadcastQueues::create(consumer, [this](const std::string&) {
        return services->service;
      });
    }
    hvx::Instances::installForTesting<::HVXDaemon>(daemon);
    message.kind = HVXLocalIncomingMessage::Kind::data;
    message.payload = hvx::Data(512, 0x5A);
    message.topic = kTopic;
    message.command = 140;
    message.deviceID = std::string("5A1B2C3D-0000-4000-8000-00000000AAAA");
    message.btUUID = std::string("0F0E0D0C-1111-4222-8333-444455556666");
    message.messageID = 1;
    message.priority = 300;
  }
  ~Setup() {
    incoming.reset();
    engine.runReady();
    hvx::Instances::resetForTesting();
  }

  platform::TestEngine engine;
  std::shared_ptr<OneService> services = std::make_shared<OneService>();
  std::shared_ptr<OneConsumer> consumer = std::make_shared<OneConsumer>();
  std::shared_ptr<BenchDaemon> daemon = std::make_shared<BenchDaemon>();
  std::shared_ptr<hvx::store::IncomingLocalMessages> incoming = hvx::store::IncomingLocalMessages::create();
  HVXLocalIncomingMessage message;
};

void run(benchmark::State& state, bool stubbed) {
  Setup setup(stubbed);
  uint64_t sent = 0;
  for (auto _ : state) {
    setup.message.messageUUID = std::to_string(sent);
    setup.incoming->deliveryControllerDidReceiveLocalMessage(setup.message);
    setup.engine.runReady();
    if (++sent % 1000 == 0) setup.engine.advance(2.5);
  }
  if (setup.daemon->queued != sent) state.SkipWithError("a message was not queued");
  state.SetItemsProcessed(static_cast<int64_t>(sent));
}

void PairedCallbackToQueuedBroadcast(benchmark::State& state) { run(state, false); }
void PairedCallbackToQueuedBroadcast_Baseline(benchmark::State& state) { run(state, true); }

BENCHMARK(PairedCallbackToQueuedBroadcast_Baseline);
BENCHMARK(PairedCallbackToQueuedBroadcast);

}  // namespace

int main(int argc, char** argv) { return hvx::bench::runWithBaselineRatios(argc, argv); }
