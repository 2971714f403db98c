#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/core/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/core/broadcast/HVXDaemonBroadcastQueues.h"
#include "HVXAgent/core/clients/ClientTargetLookup.h"
#include "HVXAgent/core/ipc/CallKeys.h"
#include "HVXAgent/core/ipc/DaemonListenerProxy.h"
#include "HVXAgent/core/ipc/ProtocolTableAdapter.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/ipc/IpcConnection.h"
#include "platform/ipc/QLRemoteObject.h"
#include "platform/ipc/QLRemoteObjectBroadcaster.h"
#include "platform/log/Logger.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/TestEngine.h"
#include "tests/support/TemporaryDirectory.h"

namespace broadcast_test {

using hvx::core::ClientTargetLookup;
using hvx::core::HVXDaemonBroadcastQueues;
using EventProxy = ::HVXDaemon::EventProxy;
using Record = std::shared_ptr<HVXIncomingMessageBroadcast>;

// One client over a real socket pair: the daemon holds its event proxy, the test reads what
// reached the client's end.
class TestClient {
 public:
  // `commands`: the commands it registered for; none takes every command.
  TestClient(std::set<std::string> notificationServices, uint32_t capabilities,
             std::optional<std::set<int64_t>> commands = std::nullopt)
      : notificationServices_(std::move(notificationServices)),
        capabilities_(capabilities),
        commands_(std::move(commands)) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return;
    platform::AuditToken token;
    token.pid = 4242;
    daemonEnd_ = platform::IpcConnection::create(hvx::UniqueFd(fds[0]), platform::Queue::main(), token,
                                                 [](const std::shared_ptr<platform::IpcConnection>&, platform::IpcPeerEvent&) {});
    clientEnd_ = platform::IpcConnection::create(
        hvx::UniqueFd(fds[1]), platform::Queue::main(), token,
        [received = received_](const std::shared_ptr<platform::IpcConnection>&, platform::IpcPeerEvent& event) {
          if (event.type == platform::IpcPeerEvent::Type::message && event.message) {
            received->push_back(event.message->body());
          }
        });
    if (!daemonEnd_ || !clientEnd_) return;
    daemonEnd_->resume();
    clientEnd_->resume();
    proxy_ = hvx::createDaemonEventProxy(daemonEnd_);
  }
  ~TestClient() {
    if (daemonEnd_) daemonEnd_->cancel();
    if (clientEnd_) clientEnd_->cancel();
  }

  bool ready() const { return proxy_ != nullptr; }
  const std::shared_ptr<QLRemoteObject>& proxy() const { return proxy_; }
  const std::set<std::string>& notificationServices() const { return notificationServices_; }
  uint32_t capabilities() const { return capabilities_; }
  bool takesCommand(std::optional<int64_t> command) const { return !command || !commands_ || commands_->count(*command); }

  // The GUID argument of every message event that reached the client, in arrival order.
  std::vector<std::string> receivedGUIDs() const {
    std::vector<std::string> guids;
    for (const hvx::ValueDictionary& body : *received_) {
      // The arguments are those callback() passes to the proxy, where the label comes second,
      // hence index 1 below.
      const hvx::Value* arguments = body.find(hvx::kCallArgumentsKey);
      const hvx::Value::Array* list = arguments ? arguments->arrayValue() : nullptr;
      // A body without an argument list, or with fewer than two arguments, is passed over, so the
      // result can be shorter than receivedCount().
      if (!list || list->size() < 2) continue;
      const std::string* guid = (*list)[1].stringValue();
      if (guid) guids.push_back(*guid);
    }
    return guids;
  }
  size_t receivedCount() const { return received_->size(); }

 private:
  std::set<std::string> notificationServices_;
  uint32_t capabilities_;
  std::optional<std::set<int64_t>> commands_;
  std::shared_ptr<platform::IpcConnection> daemonEnd_;
  std::shared_ptr<platform::IpcConnection> clientEnd_;
  std::shared_ptr<QLRemoteObject> proxy_;
  // Shared with the connection's handler, which may run once more after the client is gone.
  std::shared_ptr<std::vector<hvx::ValueDictionary>> received_ = std::make_shared<std::vector<hvx::ValueDictionary>>();
};

// The client registry as the queues see it: matches clients by notification service (or the
// wildcard), command and required capability bits, and makes real broadcast proxies.
class FakeClientRegistry final : public ClientTargetLookup {
 public:
  // Lookups walk this in order, so targets come out in the order the clients were added.
  std::vector<std::shared_ptr<TestClient>> clients;
  // While set, both proxy makers return null. Lookups go on matching clients as before.
  bool hardReset = false;
  // Counts every lookup, also one with a null service that matches nobody.
  size_t lookups = 0;

  Targets lockedRemoteObjectsWithNotificationServiceEntitlementCommandCapabilities(
      const std::shared_ptr<HVXDService>& service, const std::optional<std::string>&, std::optional<int64_t> command,
      uint32_t capabilities) override {
    ++lookups;
    Targets targets;
    if (!service) return targets;
    for (const auto& client : clients) {
      const auto& services = client->notificationServices();
      const bool listens = services.count(service->identifier()) != 0 || services.count("*") != 0;
      if (listens && client->takesCommand(command) && (client->capabilities() & capabilities) == capabilities) {
        targets.push_back(client->proxy());
      }
    }
    return targets;
  }

  EventProxy broadcastProxyForTargets(const Targets& targets, const std::shared_ptr<QLMessageContext>& context) override {
    if (hardReset) return nullptr;
    auto broadcast = QLRemoteObjectBroadcaster::defaultBroadcaster()->broadcastProxyForTargetsMessageContextProtocol(
        targets, context, hvx::ProtocolTableAdapter::daemonListenerProtocol());
    return EventProxy(hvx::makeDaemonListenerProxy(std::move(broadcast)));
  }

  // Takes all clients, whatever they listen to, and goes through broadcastProxyForTargets() so
  // that a hard reset gives null here too.
  EventProxy broadcasterWithMessageContext(const std::shared_ptr<QLMessageContext>& context) override {
    Targets all;
    for (const auto& client : clients) all.push_back(client->proxy());
    return broadcastProxyForTargets(all, context);
  }

  bool isHardReset() const override { return hardReset; }
};

// One call of an event callback: which event, and whether it came with a proxy.
struct CallbackCall {
  // The name given to callback(), which enqueue() sets to the message UUID unless the test passes
  // another.
  std::string label;
  bool withProxy;
};

// The integer under `key`, or none.
inline std::optional<int64_t> integerAt(const hvx::ValueDictionary& dictionary, std::string_view key) {
  const hvx::Value* value = dictionary.find(key);
  // A missing key and a value that is not available as an integer look the same to the caller.
  return value ? value->int64Value() : std::nullopt;
}

// The string under `key`, or none.
inline std::optional<std::string> stringAt(const hvx::ValueDictionary& dictionary, std::string_view key) {
  const hvx::Value* value = dictionary.find(key);
  const std::string* text = value ? value->stringValue() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Identifier and push topic are enough for a plain service; a service that can be woken gets its
// launch name through `more`.
inline hvx::ValueDictionary serviceDefinition(const std::string& identifier, const std::string& topic,
                                              std::initializer_list<hvx::ValueDictionary::Entry> more = {}) {
  hvx::ValueDictionary d;
  d.set(std::string(HVXServicePropertyIdentifier), hvx::Value(identifier));
  d.set(std::string(HVXServicePropertyPushTopic), hvx::Value(topic));
  for (const auto& entry : more) d.set(entry.first, entry.second);
  return d;
}

// The queues on the test engine in a temporary root, with a fake registry of real socket
// clients, a few services, and every event callback recorded.
class BroadcastQueuesFixture : public ::testing::Test {
 protected:
  // Each service uses one name as both identifier and topic. The registry matches by identifier
  // while services_ is keyed by topic, so a test can use the same constant on both sides.
  static constexpr const char* kMessages = "com.example.messages";
  static constexpr const char* kPhotos = "com.example.photos";
  static constexpr const char* kLaunched = "com.example.launched";
  // Not a service of the queues but the endpoint through which kLaunched is woken.
  static constexpr const char* kLaunchService = "com.example.launched.wake";
  static constexpr const char* kNotified = "com.example.notified";
  // A notify name to be posted, where kLaunchService is an endpoint to be sent a message.
  static constexpr const char* kNotifyName = "com.example.notified.launch";
  static constexpr uint32_t kLaunchBit = 1;  // kHVXListenerCapConsumesLaunchOnDemandIncomingMessages

  void SetUp() override {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    // Set to Debug so that the texts tests look for in log_ are not held back by their level.
    hvx::Logger::shared().setMinimumLevel(hvx::LogLevel::Debug);
    ASSERT_TRUE(root_.ready());
    addService(serviceDefinition(kMessages, kMessages));
    addService(serviceDefinition(kPhotos, kPhotos));
    addService(serviceDefinition(
        kLaunched, kLaunched, {{std::string(HVXServicePropertyLaunchMachServiceNotification), hvx::Value(kLaunchService)}}));
    addService(serviceDefinition(
        kNotified, kNotified, {{std::string(HVXServicePropertyLaunchTesselNotification), hvx::Value(kNotifyName)}}));
    // The lookup reads services_ at each call, so a service a test adds later is found as well. An
    // unknown topic gives null.
    queues_ = HVXDaemonBroadcastQueues::create(registry_, [this](const std::string& topic) {
      auto found = services_.find(topic);
      return found == services_.end() ? nullptr : found->second;
    });
  }
  void TearDown() override {
    // Clients go first, since their destructors cancel the connections. The engine then runs the
    // handlers still pending while the fixture's members exist, and only after that are the shared
    // instances reset.
    if (registry_) registry_->clients.clear();
    engine_.runReady();
    hvx::Instances::resetForTesting();
    hvx::Logger::shared().resetSettingsForTesting();
  }

  void addService(const hvx::ValueDictionary& definition) {
    std::shared_ptr<HVXDService> service = hvx::core::HVXDService::initWithServiceDictionary(definition);
    ASSERT_TRUE(service);
    // Keyed by push topic, so a second service with the same topic takes the place of the first.
    services_[service->pushTopic()] = service;
  }
  // An unknown topic throws from at() instead of handing the test a null service.
  std::shared_ptr<HVXDService> service(const std::string& topic) { return services_.at(topic); }

  std::shared_ptr<TestClient> addClient(std::set<std::string> services, uint32_t capabilities = 0,
                                        std::optional<std::set<int64_t>> commands = std::nullopt) {
    auto client = std::make_shared<TestClient>(std::move(services), capabilities, std::move(commands));
    EXPECT_TRUE(client->ready());
    registry_->clients.push_back(client);
    return client;
  }

  // The sender string follows from the UUID, so "m1" comes with "sender-m1".
  static Record record(int64_t priority, bool needsAck, const std::string& uuid) {
    return std::make_shared<HVXIncomingMessageBroadcast>(nullptr, needsAck, uuid, priority, "sender-" + uuid, 7);
  }

  // An event callback that records its call and, given a proxy, sends a message event whose
  // GUID is `label`.
  HVXDaemonBroadcastQueues::EventCallback callback(const std::string& label) {
    // The label is captured by value because a queued event can call back long after enqueue() has
    // returned.
    return [this, label](const EventProxy& proxy) {
      // Recorded before the proxy is looked at, so that a call with a null proxy leaves a trace
      // too.
      calls_.push_back({label, proxy != nullptr});
      if (proxy) {
        proxy->messageReceivedWithGUIDWithPayloadForTopicToIdentifierFromIDContext(
            hvx::ValueDictionary{}, label, hvx::ValueDictionary{}, std::string(kMessages), std::string("to"),
            std::string("from"), hvx::ValueDictionary{});
      }
    };
  }

  // Runs `work` on the queue that owns `priority`'s map and lets it finish.
  void onQueueOf(int64_t priority, std::function<void()> work) {
    // These three priorities have their work handed to the priority queue controller; other
    // values, such as the 0 many tests use, run directly on the caller.
    if (priority == 100 || priority == 200 || priority == 300) {
      hvx::core::HVXDaemonPriorityQueueController::shared()->performBlockWithPriorityPriority(
          [work] { work(); }, static_cast<int32_t>(priority));
      // The work has to be finished on return, because the callers below capture their locals and
      // results by reference.
      engine_.runReady();
    } else {
      work();
    }
  }

  void enqueue(const Record& broadcast, const std::string& topic, uint32_t capabilities = 0,
               std::optional<std::string> label = std::nullopt, std::optional<int64_t> command = std::nullopt) {
    std::string name = label ? *label : broadcast->messageUUID();
    onQueueOf(broadcast->messagePriority(), [&] {
      queues_->enqueueIncomingMessageBroadcastBroadcastDataForTopicEntitlementCommandCapabilitiesMessageContext(
          callback(name), broadcast, topic, std::nullopt, command, capabilities, nullptr);
    });
  }

  bool process(const std::string& service, int64_t priority) {
    bool result = false;
    // Passes false for the forced retry, so this is the ordinary pass over one service's queue.
    onQueueOf(priority, [&] { result = queues_->_processQueuedBroadcastsForServicesPriorityForceRetry({service}, priority, false); });
    return result;
  }

  Record dequeue(int64_t id, const std::string& uuid, const std::string& service, int64_t priority) {
    Record removed;
    onQueueOf(priority, [&] { removed = queues_->dequeueBroadcastWithIDForMessageUUIDServicePriority(id, uuid, service, priority); });
    return removed;
  }

  // Lets the sockets carry what was sent and returns what `client` has received so far.
  std::vector<std::string> deliveredTo(const TestClient& client, size_t expected) {
    // `expected` counts all messages since the client was made, not since the last call. The
    // outcome of the wait is ignored, so a missing message shows up as a difference in the
    // returned list.
    engine_.runUntil([&] { return client.receivedCount() >= expected; }, 5);
    // One more run lets surplus messages arrive, so that an event sent twice is noticed.
    engine_.runReady();
    return client.receivedGUIDs();
  }

  // True lists the events that were given a proxy, false those called back with null, both in call
  // order.
  std::vector<std::string> labelsCalled(bool withProxy) const {
    std::vector<std::string> labels;
    for (const auto& call : calls_) {
      if (call.withProxy == withProxy) labels.push_back(call.label);
    }
    return labels;
  }

  // Declared first and therefore destroyed last, so the members below are released while the
  // engine still exists.
  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_;
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  // Must follow log_, which it is built from.
  hvx::ScopedLogSink scopedLog_{log_};
  std::map<std::string, std::shared_ptr<HVXDService>> services_;
  std::shared_ptr<FakeClientRegistry> registry_ = std::make_shared<FakeClientRegistry>();
  // Declared after services_, which its lookup reads, and so destroyed before it.
  std::shared_ptr<HVXDaemonBroadcastQueues> queues_;
  std::vector<CallbackCall> calls_;
};

}  // namespace broadcast_test
