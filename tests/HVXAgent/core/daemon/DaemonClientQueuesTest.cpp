// The daemon's own client registry and broadcast queues together, behind its client endpoint:
// clients over real sockets, requests at every priority a message may name, broadcasts queued
// on the queue of their priority. On the test engine a task that touches main-queue state off
// the main queue aborts, so these runs also show where each request is performed.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/core/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/core/broadcast/HVXDaemonBroadcastQueues.h"
#include "HVXAgent/core/clients/HVXDaemonClientRegistry.h"
#include "HVXAgent/core/ipc/CallEncoding.h"
#include "HVXAgent/core/ipc/CallKeys.h"
#include "platform/client/ServiceConnection.h"
#include "platform/entitlements/EntitlementPolicy.h"
#include "platform/foundation/HVXClientRouting.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/ipc/PeerCredentialSource.h"
#include "platform/ipc/fake/ScriptedPeerCredentialSource.h"
#include "platform/plist/XmlPlistWriter.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/core/daemon/DaemonFixture.h"

namespace daemon_test {
namespace {

using hvx::Value;
using hvx::ValueDictionary;

constexpr const char* kTorvik = "com.vexlo.torvik";
constexpr const char* kClientApp = "/usr/libexec/queues-test-client";
constexpr double kWait = 5;  // real seconds a socket round trip may take
constexpr int64_t kPriorities[] = {0, 100, 200, 300};

// A client of the daemon's endpoint: what it received, by selector, with the GUID of each
// incoming-message event.
struct Client {
  std::unique_ptr<hvx::client::ServiceConnection> connection;
  std::vector<std::string> selectors;
  std::vector<std::string> messageGUIDs;
  size_t replies = 0;

  size_t countOf(const std::string& selector) const {
    return static_cast<size_t>(std::count(selectors.begin(), selectors.end(), selector));
  }
};

class DaemonClientQueuesTest : public DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    credentials_ = std::make_shared<platform::ScriptedPeerCredentialSource>();
    platform::PeerCredentialSource::setCurrentForTesting(credentials_);
    writePolicy();
    platform::EntitlementPolicy::setSharedForTesting(
        std::make_shared<platform::EntitlementPolicy>(policyFile(), "/nonexistent/halvixd", ::geteuid()));
    start();
    ASSERT_TRUE(HVXDaemonMIGInterface::sharedInstance()->server());
    queues_ = daemon_->broadcastQueues();
    ASSERT_TRUE(queues_);

    // A registered account, so that a client listening to the service brings its push topic.
    auto account = std::make_shared<hvx::testing::FakeAccount>();
    account->serviceValue = HVXDServiceController::sharedInstance()->serviceWithIdentifier(kTorvik);
    account->registrationStatusValue = 5;
    accounts_->registered[account->serviceValue.get()] = {account};
  }

  void TearDown() override {
    clients_.clear();
    engine_.runReady();
    DaemonFixture::TearDown();
    platform::EntitlementPolicy::setSharedForTesting(nullptr);
    platform::PeerCredentialSource::setCurrentForTesting(nullptr);
  }

  std::filesystem::path policyFile() const { return root_.path() / "conf" / "entitlements.plist"; }

  // The test client's executable holds the messaging entitlement for the service.
  void writePolicy() {
    ValueDictionary perUid;
    perUid.set("*", Value(ValueDictionary{{std::string(kHVXMessagingEntitlement), Value(Value::Array{Value(kTorvik)})}}));
    ValueDictionary policy;
    policy.set(kClientApp, Value(std::move(perUid)));
    hvx::PlistEncodeResult encoded = hvx::XmlPlistWriter::encode(Value(policy));
    ASSERT_TRUE(encoded) << encoded.error;
    std::filesystem::create_directories(policyFile().parent_path());
    std::ofstream(policyFile(), std::ios::binary)
        .write(reinterpret_cast<const char*>(encoded.bytes->data()), static_cast<std::streamsize>(encoded.bytes->size()));
    ::chmod(policyFile().c_str(), 0644);
  }

  // A client connected as its own process that has set up with `setupInfo` and received its
  // setup dictionary.
  Client& setUpClient(const std::string& listenerID, ValueDictionary setupInfo = {}) {
    platform::AuditToken token;
    token.pid = ++nextPid_;
    token.uid = ::getuid();
    token.gid = ::getgid();
    token.startTime = 1;
    token.executablePath = kClientApp;
    credentials_->enqueue(token);
    auto client = std::make_unique<Client>();
    Client* raw = client.get();
    std::string error;
    client->connection = hvx::client::ServiceConnection::connect(
        kHVXDaemonAuthGrantPortName, platform::Queue::main(),
        [raw](platform::IpcMessage& message) {
          const Value body(message.body());
          raw->selectors.push_back(body.get<std::string>(hvx::kCallSelectorKey).value_or(""));
          const Value::Array arguments = body.get<Value::Array>(hvx::kCallArgumentsKey).value_or(Value::Array());
          if (raw->selectors.back().rfind("messageReceived:", 0) == 0 && arguments.size() > 1) {
            raw->messageGUIDs.push_back(arguments[1].as<std::string>().value_or(""));
          }
        },
        [](const std::string&) {}, &error);
    EXPECT_TRUE(client->connection) << error;
    clients_.push_back(std::move(client));
    if (!raw->connection) return *raw;

    ValueDictionary request;
    request.set("setup-request", Value(true));
    request.set("portName", Value(listenerID));
    request.set("setupInfo", Value(std::move(setupInfo)));
    EXPECT_TRUE(raw->connection->sendWithReply(platform::IpcMessage(std::move(request)),
                                               [raw](platform::IpcReply&) { ++raw->replies; }));
    EXPECT_TRUE(engine_.runUntil([&] { return raw->countOf("setupCompleteWithInfo:") == 1; }, kWait)) << listenerID;
    return *raw;
  }

  void send(Client& client, const std::string& selector, Value::Array arguments, int64_t priority) {
    const Value call = hvx::encodeCall(selector, std::move(arguments), priority);
    ASSERT_TRUE(client.connection->send(platform::IpcMessage(*call.dictionaryValue())));
  }

  // Runs `work` on the queue that owns the broadcasts of `priority` and lets it finish.
  void onQueueOf(int64_t priority, const std::function<void()>& work) {
    if (priority == 0) {
      work();
      return;
    }
    hvx::core::HVXDaemonPriorityQueueController::shared()->performBlockWithPriorityPriority(
        [work] { work(); }, static_cast<int32_t>(priority));
    engine_.runReady();
  }

  // Queues an incoming message for the service's consumers, on its priority's queue; its GUID is
  // `label`. Nobody consumes the service yet, so it waits: for an acknowledgement, or, without
  // one, for a consumer that can be launched.
  std::shared_ptr<HVXIncomingMessageBroadcast> enqueue(int64_t priority, const std::string& label, bool needsAck) {
    auto record = std::make_shared<HVXIncomingMessageBroadcast>(nullptr, needsAck, label, priority, "sender", 1);
    const uint32_t capabilities = needsAck ? 0 : kHVXListenerCapConsumesLaunchOnDemandIncomingMessages;
    onQueueOf(priority, [&] {
      queues_->enqueueIncomingMessageBroadcastBroadcastDataForTopicEntitlementCommandCapabilitiesMessageContext(
          [label](const ::HVXDaemon::EventProxy& proxy) {
            if (!proxy) return;
            proxy->messageReceivedWithGUIDWithPayloadForTopicToIdentifierFromIDContext(
                ValueDictionary{}, label, ValueDictionary{}, std::string(kTorvik), std::string("to"),
                std::string("from"), ValueDictionary{});
          },
          record, std::string(kTorvik), std::string(kHVXMessagingEntitlement), std::nullopt, capabilities, nullptr);
    });
    return record;
  }

  // Acknowledges a delivered record on its priority's queue; true when it was there.
  bool acknowledge(const std::shared_ptr<HVXIncomingMessageBroadcast>& record) {
    std::shared_ptr<HVXIncomingMessageBroadcast> removed;
    onQueueOf(record->messagePriority(), [&] {
      removed = queues_->dequeueBroadcastWithIDForMessageUUIDServicePriority(record->broadcastID(), record->messageUUID(),
                                                                             kTorvik, record->messagePriority());
    });
    return removed == record;
  }

  std::set<std::string> handlerTopics() const {
    return pushHandler()->topicsForListener(static_cast<const HVXPushHandlerDelegate*>(daemon_.get())).value_or(
        std::set<std::string>{"(not a listener)"});
  }

  static std::vector<std::string> sorted(std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    return texts;
  }

  std::shared_ptr<platform::ScriptedPeerCredentialSource> credentials_;
  std::shared_ptr<hvx::core::HVXDaemonBroadcastQueues> queues_;
  std::vector<std::unique_ptr<Client>> clients_;
  pid_t nextPid_ = 7000;
};

// At each priority a message may name, a client's new services reach the push handler as the
// topic of their registered account, and its new notification services get the broadcasts
// queued for them at every priority.
TEST_F(DaemonClientQueuesTest, AClientsUpdatesAtEveryPriorityReachThePushHandlerAndTheQueues) {
  const Value services(Value::Array{Value(kTorvik)});
  for (int64_t priority : kPriorities) {
    SCOPED_TRACE(priority);
    std::vector<std::shared_ptr<HVXIncomingMessageBroadcast>> queued;
    std::vector<std::string> labels;
    for (int64_t at : kPriorities) {
      labels.push_back("sent-at-" + std::to_string(priority) + "-queued-at-" + std::to_string(at));
      queued.push_back(enqueue(at, labels.back(), true));
    }
    Client& client = setUpClient("updates-" + std::to_string(priority));
    EXPECT_TRUE(client.messageGUIDs.empty());  // it consumes nothing yet

    send(client, "setListenerServices:commands:capabilities:", {services, Value(Value::Array{}), Value(0)}, priority);
    ASSERT_TRUE(engine_.runUntil([&] { return handlerTopics() == std::set<std::string>{kTorvik}; }, kWait));

    send(client, "registerForNotificationsOnServices:", {services}, priority);
    ASSERT_TRUE(engine_.runUntil([&] { return client.messageGUIDs.size() >= labels.size(); }, kWait));
    engine_.runReady();
    EXPECT_EQ(sorted(client.messageGUIDs), sorted(labels));
    for (const auto& record : queued) EXPECT_TRUE(acknowledge(record)) << record->messageUUID();

    client.connection->close();
    ASSERT_TRUE(engine_.runUntil([&] { return daemon_->clientRegistry()->listenerCount() == 0; }, kWait));
    EXPECT_EQ(handlerTopics(), std::set<std::string>{});
  }
}

// Broadcasts queued at every priority before any consumer runs reach the client that sets up
// with the service among its notification services; those that need no acknowledgement leave
// the queues, the others stay until acknowledged.
TEST_F(DaemonClientQueuesTest, QueuedBroadcastsReachAClientThatSetsUpAfterwards) {
  std::vector<std::string> labels;
  std::vector<std::shared_ptr<HVXIncomingMessageBroadcast>> needingAck;
  for (int64_t priority : kPriorities) {
    labels.push_back("ack-" + std::to_string(priority));
    needingAck.push_back(enqueue(priority, labels.back(), true));
    labels.push_back("launch-" + std::to_string(priority));
    enqueue(priority, labels.back(), false);
  }
  EXPECT_EQ(queues_->deliveryControllerQueuedIncomingMessageDictionary(nullptr),
            (ValueDictionary{{kTorvik, Value(2)}}));

  Client& client = setUpClient(
      "consumer", {{"notificationServices", Value(Value::Array{Value(kTorvik)})},
                   {"capabilities", Value(int64_t{kHVXListenerCapConsumesLaunchOnDemandIncomingMessages})}});
  ASSERT_TRUE(engine_.runUntil([&] { return client.messageGUIDs.size() >= labels.size(); }, kWait));
  engine_.runReady();
  EXPECT_EQ(sorted(client.messageGUIDs), sorted(labels));
  // Of the main queue's two, the one awaiting its acknowledgement is left.
  EXPECT_EQ(queues_->deliveryControllerQueuedIncomingMessageDictionary(nullptr),
            (ValueDictionary{{kTorvik, Value(1)}}));
  for (const auto& record : needingAck) EXPECT_TRUE(acknowledge(record)) << record->messageUUID();
  EXPECT_FALSE(queues_->deliveryControllerQueuedIncomingMessageDictionary(nullptr));
}

}  // namespace
}  // namespace daemon_test
