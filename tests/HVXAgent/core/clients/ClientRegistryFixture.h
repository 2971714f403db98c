#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/core/HVXDServiceController.h"
#include "HVXAgent/core/clients/HVXDaemonClientRegistry.h"
#include "HVXAgent/core/ipc/CallKeys.h"
#include "HVXAgent/core/ipc/HVXDaemonMIGInterface.h"
#include "platform/client/ServiceConnection.h"
#include "platform/entitlements/EntitlementPolicy.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/instances/Instances.h"
#include "platform/ipc/PeerCredentialSource.h"
#include "platform/ipc/QLLocalObject.h"
#include "platform/ipc/fake/ScriptedPeerCredentialSource.h"
#include "platform/log/Logger.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/process/Process.h"
#include "platform/runtime/TestEngine.h"
#include "platform/system/ApplicationProcessTable.h"
#include "platform/system/PLSApplicationStateMonitor.h"
#include "tests/HVXAgent/core/clients/ClientRegistryNeighbours.h"
#include "tests/HVXAgent/core/fakes/RecordingDaemon.h"
#include "tests/HVXAgent/core/ipc/EndpointTestSupport.h"
#include "tests/HVXAgent/pairing/FakePairingManager.h"
#include "tests/support/TemporaryDirectory.h"

namespace clients_test {

using hvx::Value;
using hvx::ValueDictionary;
using hvx::core::HVXDaemonClientRegistry;

constexpr double kWait = 5;  // real seconds a socket round trip may take

inline Value strings(std::initializer_list<const char*> items) {
  Value::Array out;
  for (const char* item : items) out.emplace_back(item);
  return Value(std::move(out));
}

// One event a client received: its selector and arguments.
struct ReceivedEvent {
  std::string selector;
  Value::Array arguments;
};

// An in-process client of the endpoint with its own identity.
struct TestClient {
  std::string name;
  platform::AuditToken token;
  std::unique_ptr<hvx::client::ServiceConnection> connection;
  std::vector<ReceivedEvent> events;
  std::vector<platform::IpcReply> replies;
  // Set by the connection's closing handler; it does not turn back to false.
  bool disconnected = false;

  size_t countOf(const std::string& selector) const {
    size_t count = 0;
    // Each comparison adds one or zero, so the sum is the number of matching events.
    for (const ReceivedEvent& event : events) count += event.selector == selector;
    return count;
  }
  // Searches from the newest event back and gives null if there is none. The pointer leads into
  // events, so it must not be kept while the engine runs: a new event may move the storage.
  const ReceivedEvent* last(const std::string& selector) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->selector == selector) return &*it;
    }
    return nullptr;
  }
};

// The endpoint's delegate in the tests: hands every set-up to the registry and keeps the
// connection, so a test can reach the request proxy bound to it.
class RecordingAdmission final : public HVXDaemonMIGInterfaceDelegate {
 public:
  // Weak, so the endpoint's delegate does not keep the registry alive past its reset in TearDown.
  std::weak_ptr<HVXDaemonClientRegistry> registry;
  // One entry for each set-up request, oldest first. The connections are weak, so recording them
  // does not prolong their life.
  std::vector<std::pair<platform::AuditToken, std::weak_ptr<platform::IpcConnection>>> connections;

  bool daemonInterfaceShouldGrantAccessForPIDAuditTokenPortNameListenerConnectionSetupInfoSetupResponse(
      HVXDaemonMIGInterface& endpoint, pid_t pid, const platform::AuditToken& token,
      const std::optional<std::string>& portName, const std::shared_ptr<platform::IpcConnection>& connection,
      const std::optional<ValueDictionary>& setupInfo, std::optional<Value>* response) override {
    // Recorded before the registry decides, so the connection of a refused set-up is listed as
    // well.
    connections.emplace_back(token, connection);
    std::shared_ptr<HVXDaemonClientRegistry> target = registry.lock();
    // With the registry gone the answer is a refusal, and response stays untouched.
    return target &&
           target->daemonInterfaceShouldGrantAccessForPIDAuditTokenPortNameListenerConnectionSetupInfoSetupResponse(
               endpoint, pid, token, portName, connection, setupInfo, response);
  }
};

// A temporary root with an entitlement policy the test writes, the built-in services, fakes of
// the registry's neighbours, the endpoint listening with the registry admitting, and clients
// that each connect with an identity of their own.
class ClientRegistryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    ASSERT_TRUE(root_.ready());
    credentials_ = std::make_shared<platform::ScriptedPeerCredentialSource>();
    platform::PeerCredentialSource::setCurrentForTesting(credentials_);
    platform::Process::setExitHookForTesting([this](int status) { exits_.push_back(status); });
    platform::EntitlementPolicy::setSharedForTesting(
        std::make_shared<platform::EntitlementPolicy>(policyFile(), "/nonexistent/halvixd", ::geteuid()));
    writePolicy();

    hvx::Instances::installForTesting<HVXPairingManager>(pairing_);
    hvx::Instances::installForTesting<HVXDServiceController>(hvx::core::HVXDServiceController::create());
    hvx::Instances::installForTesting<HVXDAccountController>(accounts_);
    hvx::Instances::installForTesting<HVXCurrentDevice>(device_);
    hvx::Instances::installForTesting<HVXDSessionController>(notingSessionController(calls_));
    hvx::Instances::installForTesting<HVXUTunController>(notingTunnelController(calls_));
    hvx::Instances::installForTesting<HVXRZLinkManager>(std::make_shared<RecordingLinkManager>(calls_));
    hvx::Instances::installForTesting<HVXCadenzInterface>(std::make_shared<RecordingCadenzInterface>(calls_));
    hvx::Instances::installForTesting<hvx::core::DaemonCompanionRequests>(
        std::make_shared<RecordingCompanionRequests>(calls_));

    registry_ = HVXDaemonClientRegistry::create([this](std::string_view point) {
      if (fault_) fault_(point);
    });
    registry_->setDaemon(daemon_);
    registry_->setBroadcastQueueHooks(hooks_);
    registry_->setApplicationProcessTable(processTable_);
    registry_->setApplicationStateMonitor(monitor_);
    registry_->setRequestTarget(requestTarget_);
    admission_->registry = registry_;

    endpoint_ = std::make_shared<HVXDaemonMIGInterface>();
    endpoint_->setDelegate(admission_);
    endpoint_->acceptIncomingGrantRequests();
    ASSERT_TRUE(endpoint_->server());
  }

  void TearDown() override {
    // Connections are dropped while their TestClient objects are still whole, because their
    // handlers write into events and disconnected through a raw pointer.
    for (auto& client : clients_) client->connection.reset();
    clients_.clear();
    endpoint_.reset();
    registry_.reset();
    monitor_->invalidate();
    // Runs the work that the closing steps left in the queue, while the fakes and hooks it may
    // touch are still installed.
    engine_.runReady();
    hvx::Instances::resetForTesting();
    platform::EntitlementPolicy::setSharedForTesting(nullptr);
    platform::Process::setExitHookForTesting(nullptr);
    platform::PeerCredentialSource::setCurrentForTesting(nullptr);
    hvx::Logger::shared().resetSettingsForTesting();
  }

  std::filesystem::path policyFile() const { return root_.path() / "conf" / "entitlements.plist"; }

  // Grants `entitlements` to the executable for every uid, from the next admission on.
  void grant(const std::string& executable, ValueDictionary entitlements) {
    // The policy nests executable, then uid, then entitlements, and the star stands for every uid.
    // The whole of policy_ is written again, so grants to other executables are kept.
    ValueDictionary perUid;
    perUid.set("*", Value(std::move(entitlements)));
    policy_.set(executable, Value(std::move(perUid)));
    writePolicy();
  }

  void writePolicy() {
    std::filesystem::create_directories(policyFile().parent_path());
    hvx::PlistEncodeResult encoded = hvx::XmlPlistWriter::encode(Value(policy_));
    ASSERT_TRUE(encoded) << encoded.error;
    // The new file is made in the same directory as the old one, which lets the rename swap them
    // in one step. A reader finds the old policy or the new one, not half of either.
    const std::filesystem::path temporary = policyFile().string() + ".new";
    // The stream is a temporary object, so it is flushed and closed at the end of this statement,
    // before the rename.
    std::ofstream(temporary, std::ios::binary)
        .write(reinterpret_cast<const char*>(encoded.bytes->data()), static_cast<std::streamsize>(encoded.bytes->size()));
    ::chmod(temporary.c_str(), 0644);
    std::filesystem::rename(temporary, policyFile());
  }

  // Pid, start time and path are invented by the test, while uid and gid are those of the test
  // process.
  static platform::AuditToken identity(pid_t pid, uint64_t startTime, const std::string& executable) {
    platform::AuditToken token;
    token.pid = pid;
    token.uid = ::getuid();
    token.gid = ::getgid();
    token.startTime = startTime;
    token.executablePath = executable;
    return token;
  }

  // A client connected under `token`, once the endpoint has accepted it.
  TestClient& connect(const std::string& name, const platform::AuditToken& token) {
    // Queued before connecting, so the identity is ready when the endpoint accepts the peer. Since
    // connect also waits for that accept, clients connected one after another cannot swap
    // identities.
    credentials_->enqueue(token);
    const size_t before = endpoint_->server()->peerCount();
    auto client = std::make_unique<TestClient>();
    // The object lives on the heap, so this pointer and the returned reference stay valid when
    // clients_ grows.
    TestClient* raw = client.get();
    raw->name = name;
    raw->token = token;
    std::string error;
    // Handlers run on the main queue, so events arrive while a test runs the engine and not in
    // between.
    client->connection = hvx::client::ServiceConnection::connect(
        kHVXDaemonAuthGrantPortName, platform::Queue::main(),
        [raw](platform::IpcMessage& message) {
          ReceivedEvent event;
          // A message without a selector, or with one that is not a string, is still recorded,
          // under an empty selector.
          event.selector = message.body().find(hvx::kCallSelectorKey)
                               ? message.body().find(hvx::kCallSelectorKey)->as<std::string>().value_or("")
                               : "";
          if (const Value* arguments = message.body().find(hvx::kCallArgumentsKey)) {
            event.arguments = arguments->as<Value::Array>().value_or(Value::Array());
          }
          raw->events.push_back(std::move(event));
        },
        [raw](const std::string&) { raw->disconnected = true; }, &error);
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(client->connection) << error;
    EXPECT_TRUE(engine_.runUntil([&] { return endpoint_->server()->peerCount() > before; }, kWait));
    clients_.push_back(std::move(client));
    return *raw;
  }

  // Sends a set-up request and waits for its (empty) reply; everything the endpoint did for it
  // is done by then, the setup event included, though it may still be in flight.
  void setUp(TestClient& client, std::optional<std::string> portName, ValueDictionary setupInfo = {}) {
    ValueDictionary body;
    body.set("setup-request", Value(true));
    // With no port name the key is left out altogether, whereas setupInfo is always sent, even
    // when empty.
    if (portName) body.set("portName", Value(*portName));
    body.set("setupInfo", Value(std::move(setupInfo)));
    // Replies are kept from one set-up to the next, so the wait looks for growth and not for a
    // first reply.
    const size_t before = client.replies.size();
    ASSERT_TRUE(client.connection->sendWithReply(
        platform::IpcMessage(std::move(body)),
        [&client](platform::IpcReply& reply) { client.replies.push_back(std::move(reply)); }));
    // A failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_TRUE(engine_.runUntil([&] { return client.replies.size() > before; }, kWait));
  }

  // setUp, then waits for the setupCompleteWithInfo: event and returns its dictionary.
  std::optional<ValueDictionary> setUpAndWait(TestClient& client, const std::string& portName,
                                              ValueDictionary setupInfo = {}) {
    // Counted before sending, because the event can arrive while setUp still waits for the reply.
    // Counting afterwards would miss it and run into the timeout.
    const size_t before = client.countOf("setupCompleteWithInfo:");
    setUp(client, portName, std::move(setupInfo));
    // Empty when no event comes within kWait, which is how a refused set-up looks to the caller.
    if (!engine_.runUntil([&] { return client.countOf("setupCompleteWithInfo:") > before; }, kWait)) return std::nullopt;
    const ReceivedEvent* event = client.last("setupCompleteWithInfo:");
    if (!event || event->arguments.empty()) return std::nullopt;
    return event->arguments[0].as<ValueDictionary>();
  }

  // The request proxy bound to the client's newest admitted connection.
  std::shared_ptr<QLLocalObject> proxyOf(const TestClient& client) {
    // Newest first, as a client that sets up twice has two entries.
    for (auto it = admission_->connections.rbegin(); it != admission_->connections.rend(); ++it) {
      // Clients are told apart by token alone, so two clients given equal identities would be
      // confused here.
      if (it->first == client.token) {
        std::shared_ptr<platform::IpcConnection> connection = it->second.lock();
        // Null once the connection has died, since the entry does not keep it alive.
        return connection ? ql_local_object_from_connection(connection) : nullptr;
      }
    }
    return nullptr;
  }

  std::shared_ptr<QLMessageContext> contextOf(const TestClient& client) {
    auto context = std::make_shared<QLMessageContext>();
    // For a client that never sent a set-up, the context carries a null local object.
    context->setLocalObject(proxyOf(client));
    return context;
  }

  // Closes the client's connection and waits until the registry has let it go.
  void disconnect(TestClient& client) {
    // The client must have been admitted: the wait is for the listener count to fall, and for a
    // refused client it would not, so the check would fail after kWait.
    const size_t before = registry_->listenerCount();
    client.connection->close();
    EXPECT_TRUE(engine_.runUntil([&] { return registry_->listenerCount() < before; }, kWait));
  }

  // Declared first, so it is built before the members below and outlives them.
  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_;
  // The full policy in memory; the file is a copy made by writePolicy.
  ValueDictionary policy_;
  std::shared_ptr<platform::ScriptedPeerCredentialSource> credentials_;
  std::vector<int> exits_;

  // Shared by several fakes, so their calls end up in one record. It must stay above accounts_,
  // whose initializer uses it, because members are initialized in the order of declaration.
  std::shared_ptr<NeighbourCalls> calls_ = std::make_shared<NeighbourCalls>();
  std::shared_ptr<hvx::test::FakePairingManager> pairing_ = std::make_shared<hvx::test::FakePairingManager>();
  std::shared_ptr<FakeAccountController> accounts_ = std::make_shared<FakeAccountController>(calls_);
  std::shared_ptr<FakeCurrentDevice> device_ = std::make_shared<FakeCurrentDevice>();
  std::shared_ptr<hvx::testing::RecordingDaemon> daemon_ = std::make_shared<hvx::testing::RecordingDaemon>();
  std::shared_ptr<RecordingBroadcastQueueHooks> hooks_ = std::make_shared<RecordingBroadcastQueueHooks>();
  // The registry and monitor_ use this same table, so both see the same processes. It has to be
  // declared before monitor_, which takes it on creation.
  std::shared_ptr<platform::ApplicationProcessTable> processTable_ = std::make_shared<platform::ApplicationProcessTable>();
  std::shared_ptr<PLSApplicationStateMonitor> monitor_ =
      PLSApplicationStateMonitor::create(platform::ProcessStatusSource::system(), processTable_);
  std::shared_ptr<hvxtest::RecordingDaemonHandlers> handlers_ = std::make_shared<hvxtest::RecordingDaemonHandlers>();
  // Needs handlers_ to be declared above it.
  std::shared_ptr<hvx::DaemonRequestTarget> requestTarget_ = std::make_shared<hvx::DaemonRequestTarget>(handlers_);
  std::shared_ptr<RecordingAdmission> admission_ = std::make_shared<RecordingAdmission>();

  HVXDaemonClientRegistry::FaultHook fault_;  // the registry's faults; empty: none
  // Left null until SetUp has installed the fakes, and released in TearDown before they are taken
  // away.
  std::shared_ptr<HVXDaemonClientRegistry> registry_;
  std::shared_ptr<HVXDaemonMIGInterface> endpoint_;
  // Owns the clients, including refused and disconnected ones, until TearDown.
  std::vector<std::unique_ptr<TestClient>> clients_;
};

}  // namespace clients_test
