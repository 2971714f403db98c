#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/links/api/HVXRZLinkManager.h"
#include "HVXAgent/tunneldelivery/connection/HVXUTunConnection.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXLocalDeliveryMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairControlMessages.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXOpenSocketOptions.h"
#include "platform/instances/Instances.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/tunneldelivery/FakeUTunDeliveryController.h"
#include "tests/support/companion/FakeUTunSocketAPI.h"

namespace {

using UTunConnectionTestSubject = hvx::tunneldelivery::HVXUTunConnection;

class UTunConnectionTestQueues final : public ::HVXDaemonPriorityQueueController {
 public:
  platform::Queue queueForPriority(int64_t priority) const override {
    return priority == 300 ? urgent_ : priority == 100 ? sync_ : default_;
  }
  platform::Queue _queueForImplicitPriority(int64_t priority) const override { return queueForPriority(priority); }
  void performBlockWithImplicitPriority(Block block, int32_t priority) const override {
    queueForPriority(priority).async(std::move(block));
  }
  void performBlockSyncPriority(Block block) const override { sync_.async(std::move(block)); }
  void performBlockDefaultPriority(Block block) const override { default_.async(std::move(block)); }
  void performBlockUrgentPriority(Block block) const override { urgent_.async(std::move(block)); }
  void performBlockMainQueue(Block block) const override { platform::Queue::main().async(std::move(block)); }
  void performBlockWithPriorityPriority(Block block, int32_t priority) const override {
    queueForPriority(priority).async(std::move(block));
  }
  void performBlockSYNCHRONOUSLYWithPriorityPriority(Block block, int32_t priority) const override {
    queueForPriority(priority).sync(std::move(block));
  }
  void assertRunningWithPriority(int64_t priority) const override {
    EXPECT_TRUE(queueForPriority(priority).isCurrent()) << "not on the queue of " << priority;
  }
  void assertRunningOnMain() const override { EXPECT_TRUE(platform::Queue::main().isCurrent()); }

 private:
  platform::Queue sync_ = platform::Queue::serial("test.utunconnection.sync");
  platform::Queue default_ = platform::Queue::serial("test.utunconnection.default");
  platform::Queue urgent_ = platform::Queue::serial("test.utunconnection.urgent");
};

class UTunConnectionTestRZLinkManager final : public ::HVXRZLinkManager {
 public:
  void connectToPeer(const std::string& peer) override { connects.push_back(peer); }
  void disconnectFromPeer(const std::string&) override {}
  void removeLink(const std::shared_ptr<HVXBTLELink>&) override {}
  void setAlwaysConnectedForCBUUID(const std::string&) override {}
  void setDelegate(std::weak_ptr<HVXRZLinkManagerDelegate>) override {}
  void addConnectivityDelegate(std::weak_ptr<HVXRZLinkManagerConnectivityDelegate>) override {}
  void removeConnectivityDelegate(const std::shared_ptr<HVXRZLinkManagerConnectivityDelegate>&) override {}
  bool isScanningOrAdvertising() const override { return false; }
  int64_t state() const override { return 3; }
  void startAdvertisingOfTypeWithDataWithOptions(int64_t, const std::optional<hvx::Data>&,
                                                 const std::optional<hvx::ValueDictionary>&) override {}
  void stopAdvertisingOfType(int64_t) override {}
  void startScanningForTypeWithDataMaskPeers(int64_t, const std::optional<hvx::Data>&,
                                             const std::optional<hvx::Data>&,
                                             const std::optional<hvx::Value::Array>&) override {}
  void startScanningForTypeWithDataMask(int64_t, const std::optional<hvx::Data>&,
                                        const std::optional<hvx::Data>&) override {}
  void startScanningForTypeWithDataMaskPeersBoostedScanDuplicates(int64_t, const std::optional<hvx::Data>&,
                                                                  const std::optional<hvx::Data>&,
                                                                  const std::optional<hvx::Value::Array>&, bool,
                                                                  bool) override {}
  void startScanningForTypeWithDataMaskBoostedScanDuplicates(int64_t, const std::optional<hvx::Data>&,
                                                             const std::optional<hvx::Data>&, bool, bool) override {}
  void stopScanningForType(int64_t) override {}
  void velithStartTrackingPeerForType(const std::optional<std::string>&, int64_t) override {}
  void velithStopTrackingPeerForType(const std::optional<std::string>&, int64_t) override {}
  void clientInstanceCreatedWithMessageContext(const std::shared_ptr<QLMessageContext>&) override {}
  void clientInstancesRemoved() override {}
  void sendReset() override {}

  std::vector<std::string> connects;
};

class UTunConnectionTestDeliveryController final : public hvx::test::FakeUTunDeliveryController {
 public:
  std::optional<std::string> lockedVelithPeerID(const std::string& identifier) const override {
    auto it = locks.find(identifier);
    return it == locks.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::map<std::string, std::string> locks;
};

// Records the connection's reports and the queue each came on.
class UTunConnectionTestDelegate final : public HVXUTunConnectionDelegate {
 public:
  void connectionConnectivityChanged(const std::shared_ptr<::HVXUTunConnection>&) override {
    events.push_back("connectivity");
  }
  void connectionProtobufReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDIsCompressed(
      const std::shared_ptr<::HVXUTunConnection>&, const HVXProtobuf&, const std::string&, int64_t,
      const std::optional<std::string>&, uint32_t, bool, bool, const std::optional<std::string>&,
      const std::optional<std::string>&, bool) override {}
  void connectionDataReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDIsCompressed(
      const std::shared_ptr<::HVXUTunConnection>&, const hvx::Data&, const std::string&, int64_t,
      const std::optional<std::string>&, uint32_t, bool, bool, const std::optional<std::string>&,
      const std::optional<std::string>&, bool) override {}
  void connectionMessageReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDIsCompressed(
      const std::shared_ptr<::HVXUTunConnection>&, const hvx::Data&, const std::string&, int64_t,
      const std::optional<std::string>&, uint32_t, bool, bool, const std::optional<std::string>&,
      const std::optional<std::string>&, bool) override {}
  void connectionReceivedAppLevelAckWithTopicFromIDMessageIDPeerResponseIdentifier(
      const std::shared_ptr<::HVXUTunConnection>&, const std::string&, const std::optional<std::string>&, uint32_t,
      const std::optional<std::string>&) override {}
  void connectionHasSpaceForMessagesDataProtectionClass(const std::shared_ptr<::HVXUTunConnection>&,
                                                        uint32_t dataProtectionClass) override {
    onMain("space " + std::to_string(dataProtectionClass));
  }
  void connectionIsEmpty(const std::shared_ptr<::HVXUTunConnection>&) override { onMain("empty"); }
  void connectionIsEmptyOfCloudMessages(const std::shared_ptr<::HVXUTunConnection>&) override { onMain("cloud empty"); }

  std::vector<std::string> events;

 private:
  void onMain(const std::string& event) {
    events.push_back(platform::Queue::main().isCurrent() ? event : event + " (off main)");
  }
};

const std::string kUTunConnectionTestNearbyUUID = "B1B2B3B4-0000-0000-0000-000000000001";
const std::string kUTunConnectionTestNearbyUniqueID = "nearby-device";

class UTunConnectionFixture : public ::testing::Test {
 public:
  UTunConnectionFixture() {
    hvx::Instances::installForTesting<::HVXDaemonPriorityQueueController>(queues);
    hvx::Instances::installForTesting<::HVXRZLinkManager>(rz);
    hvx::Instances::installForTesting<::HVXUTunDeliveryController>(deliveryController);
    hvx::Instances::installForTesting<::HVXUTunController>(socketAPI);
  }
  ~UTunConnectionFixture() override {
    connections.clear();
    engine.runReady();
    hvx::Instances::resetForTesting();
  }

  // A Default-priority connection: to the default paired device, or to a nearby device.
  std::shared_ptr<UTunConnectionTestSubject> make(bool nearby, bool cloud = false) {
    auto connection = UTunConnectionTestSubject::
        initWithIdentifierSocketPriorityBtUUIDUniqueIDIncomingServiceMapOutgoingServiceMapIsCloudEnabled(
            cloud ? "peer-DefaultCloud" : "peer-Default", 200,
            nearby ? std::optional<std::string>(kUTunConnectionTestNearbyUUID) : std::nullopt,
            nearby ? kUTunConnectionTestNearbyUniqueID : std::string(HVXDeviceDefaultPairedDeviceUniqueID), incoming,
            outgoing, cloud);
    onQueue([&] { connection->setDelegate(delegate); });
    connections.push_back(connection);
    return connection;
  }
  void onQueue(const std::function<void()>& block) {
    queues->queueForPriority(200).async(block);
    engine.runReady();
  }
  bool connected(const std::shared_ptr<UTunConnectionTestSubject>& c) {
    bool result = false;
    onQueue([&] { result = c->isConnected(); });
    return result;
  }
  // Every byte waiting on the test's end of the latest socket.
  hvx::Data readPeer() {
    hvx::Data out;
    uint8_t buffer[4096];
    for (int i = 0; i < 64; ++i) {
      const ssize_t n = ::recv(socketAPI->lastPeerSocket(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      out.insert(out.end(), buffer, buffer + n);
    }
    return out;
  }

  platform::TestEngine engine;
  std::shared_ptr<UTunConnectionTestQueues> queues = std::make_shared<UTunConnectionTestQueues>();
  std::shared_ptr<UTunConnectionTestRZLinkManager> rz = std::make_shared<UTunConnectionTestRZLinkManager>();
  std::shared_ptr<UTunConnectionTestDeliveryController> deliveryController =
      std::make_shared<UTunConnectionTestDeliveryController>();
  std::shared_ptr<hvx::test::FakeUTunSocketAPI> socketAPI = std::make_shared<hvx::test::FakeUTunSocketAPI>();
  std::shared_ptr<HVXUTunPeerServiceMap> incoming = std::make_shared<HVXUTunPeerServiceMap>();
  std::shared_ptr<HVXUTunPeerServiceMap> outgoing = std::make_shared<HVXUTunPeerServiceMap>();
  std::shared_ptr<UTunConnectionTestDelegate> delegate = std::make_shared<UTunConnectionTestDelegate>();
  std::vector<std::shared_ptr<UTunConnectionTestSubject>> connections;
};

}  // namespace

// Enable, disable, failed opens and Bluetooth changes, counted in the tunnel controller's calls.
TEST_F(UTunConnectionFixture, LifecycleTable) {
  struct Case {
    const char* name;
    bool nearby;
    std::function<void(UTunConnectionFixture&, const std::shared_ptr<UTunConnectionTestSubject>&)> steps;
    int opens, closes, suspends, resumes;
    bool connectedAfter;
  };
  auto set = [](bool enabled) {
    return [enabled](UTunConnectionFixture& f, const std::shared_ptr<UTunConnectionTestSubject>& c) {
      f.onQueue([&] { c->setEnabled(enabled); });
    };
  };
  auto seq = [](std::vector<std::function<void(UTunConnectionFixture&, const std::shared_ptr<UTunConnectionTestSubject>&)>>
                    steps) {
    return [steps](UTunConnectionFixture& f, const std::shared_ptr<UTunConnectionTestSubject>& c) {
      for (const auto& step : steps) step(f, c);
    };
  };
  auto advance = [](double seconds) {
    return [seconds](UTunConnectionFixture& f, const std::shared_ptr<UTunConnectionTestSubject>&) { f.engine.advance(seconds); };
  };
  auto failOpens = [](int n) {
    return [n](UTunConnectionFixture& f, const std::shared_ptr<UTunConnectionTestSubject>&) { f.socketAPI->failNextOpens(n); };
  };
  auto startAgain = [](UTunConnectionFixture& f, const std::shared_ptr<UTunConnectionTestSubject>& c) {
    f.onQueue([&] { c->_startConnection(); });
  };
  auto newUUID = [](std::optional<std::string> uuid) {
    return [uuid](UTunConnectionFixture& f, const std::shared_ptr<UTunConnectionTestSubject>& c) {
      f.onQueue([&] { c->setCbuuid(uuid); });
    };
  };
  const std::vector<Case> cases = {
      {"enable opens once", false, set(true), 1, 0, 0, 1, true},
      {"enabling twice does nothing more", false, seq({set(true), set(true)}), 1, 0, 0, 1, true},
      {"disabling a disabled one does nothing", false, set(false), 0, 0, 0, 0, false},
      {"disable closes the default device's socket", false, seq({set(true), set(false)}), 1, 1, 0, 1, false},
      {"disable only suspends a nearby device's socket", true, seq({set(true), set(false)}), 1, 0, 1, 1, false},
      {"enable again resumes without a new open", true, seq({set(true), set(false), set(true)}), 1, 0, 1, 2, true},
      {"start while opened only resumes", false, seq({set(true), startAgain}), 1, 0, 0, 2, true},
      {"failed open retried 0.5 s later", false, seq({failOpens(1), set(true), advance(0.49)}), 1, 1, 0, 1, false},
      {"failed open, retry succeeds", false, seq({failOpens(1), set(true), advance(0.5)}), 2, 1, 0, 2, true},
      {"failed opens keep retrying", false, seq({failOpens(3), set(true), advance(2.0)}), 4, 3, 0, 4, true},
      {"no retry once disabled", false, seq({failOpens(1), set(true), set(false), advance(5.0)}), 1, 1, 0, 1, false},
      {"disabled while opening: the late socket is not used", false,
       [](UTunConnectionFixture& f, const std::shared_ptr<UTunConnectionTestSubject>& c) {
         f.onQueue([&] {
           c->setEnabled(true);
           c->setEnabled(false);
         });
       },
       1, 1, 0, 1, false},
      {"re-enabled while opening: only the latest open's socket is used", false,
       [](UTunConnectionFixture& f, const std::shared_ptr<UTunConnectionTestSubject>& c) {
         f.onQueue([&] {
           c->setEnabled(true);
           c->setEnabled(false);
           c->setEnabled(true);
         });
       },
       2, 1, 0, 2, true},
      {"new UUID stops and reopens", true, seq({set(true), newUUID("C1C2C3C4-0000-0000-0000-000000000002")}), 2, 1, 0,
       2, true},
      {"same UUID ignored", true, seq({set(true), newUUID(kUTunConnectionTestNearbyUUID)}), 1, 0, 0, 1, true},
      {"no UUID ignored", true, seq({set(true), newUUID(std::nullopt)}), 1, 0, 0, 1, true},
      {"UUID on the default device ignored", false, seq({set(true), newUUID("C1C2C3C4-0000-0000-0000-000000000002")}),
       1, 0, 0, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    socketAPI = std::make_shared<hvx::test::FakeUTunSocketAPI>();
    hvx::Instances::installForTesting<::HVXUTunController>(socketAPI);
    auto connection = make(c.nearby);
    c.steps(*this, connection);
    engine.runReady();
    EXPECT_EQ(socketAPI->count("open"), c.opens);
    EXPECT_EQ(socketAPI->count("close"), c.closes);
    EXPECT_EQ(socketAPI->count("suspend"), c.suspends);
    EXPECT_EQ(socketAPI->count("resume"), c.resumes);
    EXPECT_EQ(connected(connection), c.connectedAfter);
    onQueue([&] { connection->setEnabled(false); });
    connections.clear();
  }
}

// The options name the stream, priority, cloud flag and device; a nearby device is asked to
// connect unless its link is always up.
TEST_F(UTunConnectionFixture, SocketOptionsAndBluetoothConnect) {
  auto nearby = make(true);
  onQueue([&] { nearby->setEnabled(true); });
  auto calls = socketAPI->calls();
  ASSERT_FALSE(calls.empty());
  const auto& options = calls.back().options;
  EXPECT_EQ(*options.find(HVXOpenSocketOptionStreamNameKey)->stringValue(), "peer-Default");
  EXPECT_EQ(*options.find(HVXOpenSocketOptionCBUUIDKey)->stringValue(), kUTunConnectionTestNearbyUUID);
  EXPECT_EQ(*options.find(HVXOpenSocketOptionDeviceUniqueIDKey)->stringValue(), kUTunConnectionTestNearbyUniqueID);
  EXPECT_EQ(rz->connects, std::vector<std::string>{kUTunConnectionTestNearbyUUID});

  auto paired = make(false);
  onQueue([&] {
    paired->setIsAlwaysConnected(true);
    paired->setEnabled(true);
  });
  EXPECT_EQ(*socketAPI->calls().back().options.find(HVXOpenSocketOptionCBUUIDKey)->stringValue(),
            std::string(kHVXDefaultPairedDeviceID));
  EXPECT_EQ(rz->connects.size(), 1u);
}

// A nearby connection whose UUID is locked for another device disables itself instead of
// retrying; locked for itself, it retries.
TEST_F(UTunConnectionFixture, LockedForAnotherDeviceDisablesInsteadOfRetrying) {
  for (const auto& [holder, expectedOpens] :
       std::vector<std::pair<std::string, int>>{{"other-device", 1}, {kUTunConnectionTestNearbyUniqueID, 2}}) {
    SCOPED_TRACE(holder);
    socketAPI = std::make_shared<hvx::test::FakeUTunSocketAPI>();
    hvx::Instances::installForTesting<::HVXUTunController>(socketAPI);
    deliveryController->locks[kUTunConnectionTestNearbyUUID] = holder;
    socketAPI->failNextOpens(1);
    auto connection = make(true);
    onQueue([&] { connection->setEnabled(true); });
    engine.advance(3.0);
    EXPECT_EQ(socketAPI->count("open"), expectedOpens);
    bool enabled = true;
    onQueue([&] { enabled = connection->isEnabled(); });
    EXPECT_EQ(enabled, expectedOpens == 2);
    onQueue([&] { connection->setEnabled(false); });
    connections.clear();
  }
}

// Bits 0-4 and 6 of the flag word; 1 and 6 only count on the default paired device.
TEST_F(UTunConnectionFixture, FlagWordTable) {
  struct Case {
    const char* name;
    bool nearby;
    uint64_t flags;
    bool newService, shared, resume, dynamic, optimization, named;
  };
  const std::vector<Case> cases = {
      {"none", false, 0, false, false, false, false, false, false},
      {"bit 0 new service", false, 1, true, false, false, false, false, false},
      {"bit 1 shared OTR", false, 2, false, true, false, false, false, false},
      {"bit 2 resume transfers", false, 4, false, false, true, false, false, false},
      {"bit 3 dynamic services", false, 8, false, false, false, true, false, false},
      {"bit 4 optimisation", false, 16, false, false, false, false, true, false},
      {"bit 5 unused", false, 32, false, false, false, false, false, false},
      {"bit 6 named token", false, 64, false, false, false, false, false, true},
      {"all", false, 0x5F, true, true, true, true, true, true},
      {"nearby: 1 and 6 ignored (defaults stay)", true, 0, false, true, false, false, false, true},
      {"nearby: all", true, 0x5F, true, true, true, true, true, true},
      {"nearby: only 0", true, 1, true, true, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hvx::test::FakeUTunSocketAPI::Script script;
    script.flags = c.flags;
    script.serviceMinCompatibilityVersion = 7;
    socketAPI->setScript(script);
    auto connection = make(c.nearby);
    onQueue([&] { connection->setEnabled(true); });
    EXPECT_EQ(connection->newServiceSupported(), c.newService);
    EXPECT_EQ(connection->useSharedOTRSession(), c.shared);
    EXPECT_EQ(connection->resumeResourceTransfers(), c.resume);
    EXPECT_EQ(connection->supportDynamicServices(), c.dynamic);
    EXPECT_EQ(connection->supportDynamicServicesOptimization(), c.optimization);
    EXPECT_EQ(connection->useNamedOTRSessionToken(), c.named);
    EXPECT_EQ(connection->serviceMinCompatibilityVersion(), 7);
    onQueue([&] { connection->setEnabled(false); });
    connections.clear();
  }
}

// The greeting is the first frame the other end reads; a new socket empties the per-socket
// tables and hands its instance ID to both service maps.
TEST_F(UTunConnectionFixture, NewSocketGreetsFirstAndStartsClean) {
  hvx::test::FakeUTunSocketAPI::Script script;
  script.instanceID = HVXUTunInstanceID{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  socketAPI->setScript(script);
  auto connection = make(false);
  connection->incomingServiceMapUpdateCounter()["svc"] = 3;
  connection->tokenToOTRError()["token"] = HVXError("OTR", 1);
  for (const auto& map : {incoming, outgoing}) {
    bool changed = false;
    map->associateServiceNameWithStreamIDRemoteInstanceIDRemoteInstanceIDChanged("svc", 1, HVXUTunInstanceID{}, &changed);
  }
  onQueue([&] { connection->setEnabled(true); });
  engine.runReady();

  const hvx::Data bytes = readPeer();
  ASSERT_GE(bytes.size(), HVXSocketPairMessage::headerDataSize());
  const size_t frameLength =
      HVXSocketPairMessage::headerDataSize() + HVXSocketPairMessage::dataLengthFromHeaderData(bytes);
  ASSERT_GE(bytes.size(), frameLength);
  auto first = HVXSocketPairMessage::messageWithData(std::span<const uint8_t>(bytes.data(), frameLength));
  auto* handshake = dynamic_cast<HVXSocketPairHandshake*>(first.get());
  ASSERT_NE(handshake, nullptr);
  EXPECT_EQ(handshake->versionNumber(), 4u);
  EXPECT_TRUE(connection->needsHandshake());

  EXPECT_TRUE(connection->incomingServiceMapUpdateCounter().empty());
  EXPECT_TRUE(connection->tokenToOTRError().empty());
  EXPECT_EQ(connection->remoteInstanceID(), *script.instanceID);
  // Both maps hold the new instance (no change reported) and dropped the old one's mapping.
  for (const auto& map : {incoming, outgoing}) {
    bool changed = false;
    std::string name;
    EXPECT_FALSE(
        map->translateStreamIDToServiceNameRemoteInstanceIDRemoteInstanceIDChanged(1, &name, *script.instanceID, &changed));
    EXPECT_FALSE(changed);
  }
  EXPECT_EQ(delegate->events, std::vector<std::string>{"connectivity"});
  onQueue([&] { connection->setEnabled(false); });
}

// Two connections opened through the socket API joined back to back read each other's greeting.
TEST_F(UTunConnectionFixture, BackToBackConnectionsExchangeGreetings) {
  socketAPI->setJoinBackToBack(true);
  auto a = make(false);
  auto b = make(false);
  onQueue([&] {
    a->setEnabled(true);
    b->setEnabled(true);
  });
  engine.runReady();
  EXPECT_TRUE(connected(a));
  EXPECT_TRUE(connected(b));
  onQueue([&] {
    a->setEnabled(false);
    b->setEnabled(false);
  });
}

// Local: empty with nothing queued. Cloud: also 10 s after the last socket activity.
TEST_F(UTunConnectionFixture, CloudConnectionEmptyOnlyTenSecondsAfterActivity) {
  auto local = make(false, false);
  auto cloud = make(false, true);
  onQueue([&] {
    local->setEnabled(true);
    cloud->setEnabled(true);
  });
  engine.runReady();
  auto empty = [&](const std::shared_ptr<UTunConnectionTestSubject>& c) {
    bool result = false;
    onQueue([&] { result = c->isEmpty(); });
    return result;
  };
  EXPECT_TRUE(empty(local));
  EXPECT_FALSE(empty(cloud));
  engine.advance(9.9);
  EXPECT_FALSE(empty(cloud));
  engine.advance(0.1);
  EXPECT_TRUE(empty(cloud));

  auto message = std::make_shared<HVXLocalDeliveryMessage>();
  message->setTopic("t");
  message->setCommand(242);
  onQueue([&] { local->sendMessage(message); });
  EXPECT_FALSE(empty(local));
  onQueue([&] {
    local->setEnabled(false);
    cloud->setEnabled(false);
  });
}

// Room, empty and cloud-empty reports reach the delegate on the main queue.
TEST_F(UTunConnectionFixture, ReportsArriveOnTheMainQueue) {
  auto connection = make(false);
  auto message = std::make_shared<HVXLocalDeliveryMessage>();
  message->setTopic("t");
  message->setCommand(242);
  onQueue([&] {
    connection->sendMessage(message);
    connection->_handleBecomingEmptyForDataProtectionClass(2);
  });
  onQueue([&] {
    connection->deliveryQueue().dequeueMessage(message);
    connection->_handleBecomingEmptyForDataProtectionClass(2);
  });
  engine.runReady();
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"space 2", "empty", "cloud empty"}));
}
