// The broadcast queues with 10,000 records queued for one service: enqueueing one more, the
// delivery of a new event (which first resumes the service's queue) and the acknowledgement's
// removal of a record from the middle. Each is measured in the same run against the same
// records in a std::deque handled the plain way (append; walk from the front past delivered
// records; search from the front), and reported as a ratio (queues / deque).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>

#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/core/broadcast/HVXDaemonBroadcastQueues.h"
#include "HVXAgent/core/clients/ClientTargetLookup.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/log/Logger.h"
#include "platform/runtime/Clock.h"

namespace {

using hvx::core::ClientTargetLookup;
using hvx::core::HVXDaemonBroadcastQueues;
using Record = std::shared_ptr<HVXIncomingMessageBroadcast>;

constexpr int kQueued = 10000;
constexpr const char* kService = "com.example.bench.messages";

// A registry with one consumer (or none) that makes no proxies: the event callbacks get null,
// so only the queues' own work is measured.
class BenchRegistry final : public ClientTargetLookup {
 public:
  bool consumerPresent = false;
  Targets lockedRemoteObjectsWithNotificationServiceEntitlementCommandCapabilities(
      const std::shared_ptr<HVXDService>&, const std::optional<std::string>&, std::optional<int64_t>,
      uint32_t) override {
    return consumerPresent ? Targets(1) : Targets();
  }
  ::HVXDaemon::EventProxy broadcastProxyForTargets(const Targets&, const std::shared_ptr<QLMessageContext>&) override {
    return nullptr;
  }
  ::HVXDaemon::EventProxy broadcasterWithMessageContext(const std::shared_ptr<QLMessageContext>&) override {
    return nullptr;
  }
  bool isHardReset() const override { return false; }
};

// The queues on the main thread (priority 0) with one service, and the baseline deque.
struct Setup {
  Setup() {
    // Only the queues' work: no log line is formatted.
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    hvx::Logger::shared().setMinimumLevel(hvx::LogLevel::Warning);
    hvx::ValueDictionary definition;
    definition.set(std::string(HVXServicePropertyIdentifier), hvx::Value(kService));
    definition.set(std::string(HVXServicePropertyPushTopic), hvx::Value(kService));
    service = hvx::core::HVXDService::initWithServiceDictionary(definition);
    queues = HVXDaemonBroadcastQueues::create(registry, [this](const std::string&) { return service; });
  }

  static Record makeRecord(int i, bool performed) {
    auto record = std::make_shared<HVXIncomingMessageBroadcast>(nullptr, true, "uuid-" + std::to_string(i), 0,
                                                                "sender", static_cast<uint32_t>(i));
    record->setBroadcastPerformed(performed);
    return record;
  }

  void enqueue(const Record& record) {
    queues->enqueueIncomingMessageBroadcastBroadcastDataForTopicEntitlementCommandCapabilitiesMessageContext(
        [](const ::HVXDaemon::EventProxy&) {}, record, std::string(kService), std::nullopt, std::nullopt, 0, nullptr);
  }

  // `kQueued` records in both: delivered and awaiting their acknowledgement, or not yet delivered.
  void fill(bool delivered) {
    registry->consumerPresent = delivered;
    for (int i = 0; i < kQueued; ++i) {
      Record record = makeRecord(i, false);
      enqueue(record);
      baseline.push_back(record);
    }
    registry->consumerPresent = false;
  }

  std::shared_ptr<BenchRegistry> registry = std::make_shared<BenchRegistry>();
  std::shared_ptr<HVXDService> service;
  std::shared_ptr<HVXDaemonBroadcastQueues> queues;
  std::deque<Record> baseline;
};

// The plain walk of a delivery: past the delivered records, delivering the rest in order.
bool deliverBaseline(std::deque<Record>& queue, bool consumerPresent) {
  for (const Record& record : queue) {
    if (record->broadcastPerformed()) continue;
    if (!consumerPresent) return false;
    record->setBroadcastPerformed(true);
  }
  return true;
}

void report(benchmark::State& state, double queuesSeconds, double dequeSeconds) {
  const double n = static_cast<double>(state.iterations());
  state.counters["queues_ns"] = queuesSeconds / n * 1e9;
  state.counters["deque_ns"] = dequeSeconds / n * 1e9;
  state.counters["ratio"] = queuesSeconds / dequeSeconds;
}

// No consumer: each new event waits behind the 10,000 not yet delivered.
void BM_EnqueueBehindUndelivered(benchmark::State& state) {
  Setup setup;
  setup.fill(false);
  int next = kQueued;
  double queuesSeconds = 0;
  double dequeSeconds = 0;
  for (auto _ : state) {
    Record ours = Setup::makeRecord(next, false);
    Record theirs = Setup::makeRecord(next, false);
    ++next;
    double start = platform::Clock::monotonicNow();
    setup.enqueue(ours);
    queuesSeconds += platform::Clock::monotonicNow() - start;
    start = platform::Clock::monotonicNow();
    setup.baseline.push_back(theirs);
    dequeSeconds += platform::Clock::monotonicNow() - start;
  }
  report(state, queuesSeconds, dequeSeconds);
}
BENCHMARK(BM_EnqueueBehindUndelivered)->Iterations(20000);

// A consumer present, 10,000 delivered records awaiting acknowledgement: a new event resumes
// the queue (nothing left to deliver) and is delivered and kept.
void BM_PerformWithDeliveredQueue(benchmark::State& state) {
  Setup setup;
  setup.fill(true);
  setup.registry->consumerPresent = true;
  int next = kQueued;
  double queuesSeconds = 0;
  double dequeSeconds = 0;
  for (auto _ : state) {
    Record ours = Setup::makeRecord(next, false);
    Record theirs = Setup::makeRecord(next, false);
    ++next;
    double start = platform::Clock::monotonicNow();
    setup.enqueue(ours);
    queuesSeconds += platform::Clock::monotonicNow() - start;
    start = platform::Clock::monotonicNow();
    if (deliverBaseline(setup.baseline, true)) theirs->setBroadcastPerformed(true);
    setup.baseline.push_back(theirs);
    dequeSeconds += platform::Clock::monotonicNow() - start;
    benchmark::DoNotOptimize(ours->broadcastPerformed());
  }
  report(state, queuesSeconds, dequeSeconds);
}
BENCHMARK(BM_PerformWithDeliveredQueue)->Iterations(2000);

// The acknowledgement of a record in the middle of 10,000 delivered ones; the record is queued
// again at the end (outside the measurement) so the queue keeps its size.
void BM_RemoveFromTheMiddle(benchmark::State& state) {
  Setup setup;
  setup.fill(true);
  double queuesSeconds = 0;
  double dequeSeconds = 0;
  size_t middle = kQueued / 2;
  for (auto _ : state) {
    Record target = setup.baseline[middle];
    const int64_t id = target->broadcastID();
    const std::string uuid = target->messageUUID();
    double start = platform::Clock::monotonicNow();
    Record removed = setup.queues->dequeueBroadcastWithIDForMessageUUIDServicePriority(id, uuid, kService, 0);
    queuesSeconds += platform::Clock::monotonicNow() - start;
    start = platform::Clock::monotonicNow();
    auto found = std::find_if(setup.baseline.begin(), setup.baseline.end(), [&](const Record& r) {
      return r->broadcastID() == id && r->messageUUID() == uuid;
    });
    if (found != setup.baseline.end()) setup.baseline.erase(found);
    dequeSeconds += platform::Clock::monotonicNow() - start;
    if (!removed) {
      state.SkipWithError("the record was not found");
      break;
    }
    setup.registry->consumerPresent = true;
    setup.enqueue(removed);
    setup.registry->consumerPresent = false;
    setup.baseline.push_back(removed);
  }
  report(state, queuesSeconds, dequeSeconds);
}
BENCHMARK(BM_RemoveFromTheMiddle)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
