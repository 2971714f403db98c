#pragma once

// Test doubles and a harness for the companion connection on the test engine: the daemon's
// priority queues, the proximity link manager, the delivery controller's locks, a recording
// delegate and the socket API of Unix socket pairs.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/encryption/api/HVXEncryptionController.h"
#include "HVXAgent/links/api/HVXRZLinkManager.h"
#include "HVXAgent/tunneldelivery/connection/HVXUTunConnection.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXLocalDeliveryMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairControlMessages.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXOpenSocketOptions.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/links/fakes/QuietRZLinkManager.h"
#include "tests/HVXAgent/tunneldelivery/FakeUTunDeliveryController.h"
#include "tests/support/companion/FakeUTunSocketAPI.h"
#include "tests/HVXAgent/tunneldelivery/fakes/InlineEncryptionController.h"

namespace utun_connection_test {


using UTunConnectionTestSubject = hvx::tunneldelivery::HVXUTunConnection;

// Maps priorities to three serial queues, which lets a test tell which one a piece of work ran on.
// The implicit-priority calls share this mapping.
class UTunConnectionTestQueues final : public ::HVXDaemonPriorityQueueController {
 public:
  // 300 gives the urgent queue and 100 the sync queue. Every other number falls to the default
  // queue, so 200 does, but so does a mistyped 301.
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
  // Goes through sync where the other perform calls use async, so the block has finished when this
  // returns.
  void performBlockSYNCHRONOUSLYWithPriorityPriority(Block block, int32_t priority) const override {
    queueForPriority(priority).sync(std::move(block));
  }
  // A wrong queue is a non-fatal failure: the test is marked failed, but the code under test
  // carries on past the assertion.
  void assertRunningWithPriority(int64_t priority) const override {
    EXPECT_TRUE(queueForPriority(priority).isCurrent()) << "not on the queue of " << priority;
  }
  void assertRunningOnMain() const override { EXPECT_TRUE(platform::Queue::main().isCurrent()); }

 private:
  platform::Queue sync_ = platform::Queue::serial("test.utunconnection.sync");
  platform::Queue default_ = platform::Queue::serial("test.utunconnection.default");
  platform::Queue urgent_ = platform::Queue::serial("test.utunconnection.urgent");
};

// Records the peers it is asked to connect to.
class UTunConnectionTestRZLinkManager final : public hvx::links::testing::QuietRZLinkManager {
 public:
  void connectToPeer(const std::string& peer) override { connects.push_back(peer); }

  // In call order with repeats kept, so a second attempt for the same peer shows up as a second
  // entry.
  std::vector<std::string> connects;
};

class UTunConnectionTestDeliveryController final : public hvx::test::FakeUTunDeliveryController {
 public:
  std::optional<std::string> lockedVelithPeerID(const std::string& identifier) const override {
    auto it = locks.find(identifier);
    return it == locks.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::optional<std::string> pendingVelithPeerID(const std::string& identifier) const override {
    auto it = pendings.find(identifier);
    return it == pendings.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  bool enableOTR() const override { return otrEnabled; }
  std::optional<std::set<std::string>> allowedTrafficClasses() const override { return trafficClasses; }
  bool topicSharesStreamID(const std::string& topic) const override { return sharedStreamTopics.count(topic) != 0; }
  void lockVelithPeerBtUUID(const std::string& deviceUniqueID, const std::string& cbUUID) override {
    locks[cbUUID] = deviceUniqueID;
  }
  std::optional<std::string> topicForStreamID(uint16_t streamID) const override {
    auto it = streamTopics.find(streamID);
    return it == streamTopics.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::map<std::string, std::string> locks;
  std::map<uint16_t, std::string> streamTopics;
  std::set<std::string> sharedStreamTopics;
  std::map<std::string, std::string> pendings;  // Bluetooth identifier -> pending candidate
  bool otrEnabled = true;
  std::optional<std::set<std::string>> trafficClasses;
};

// Services by push topic, each with the traffic classes and protection class the test gives it.
class UTunConnectionTestServices final : public ::HVXDServiceController {
 public:
  void updateSubServicesForServiceDeviceUniqueID(const std::vector<std::string>&, const std::string&,
                                                 const std::string&) override {}
  void add(const std::string& topic, const std::vector<std::string>& trafficClasses, const char* protectionClass = "C") {
    hvx::Value::Array list;
    for (const auto& c : trafficClasses) list.emplace_back(c);
    hvx::ValueDictionary properties{{std::string(HVXServicePropertyIdentifier), hvx::Value(topic)},
                                    {std::string(HVXServicePropertyPushTopic), hvx::Value(topic)},
                                    {std::string(HVXServicePropertyDataProtectionClass), hvx::Value(protectionClass)}};
    if (!trafficClasses.empty()) properties.set(std::string(HVXServicePropertyAllowedTrafficClasses), hvx::Value(list));
    services[topic] = hvx::core::HVXDService::initWithServiceDictionary(properties);
  }
  ServicePointer serviceWithIdentifier(std::optional<std::string_view>) const override { return nullptr; }
  ServicePointer serviceWithName(std::optional<std::string_view>) const override { return nullptr; }
  // Every topic not added (and none) gets the service of `classes`.
  void setDefault(const std::vector<std::string>& classes) {
    add("", classes);
    defaultService = services[""];
    services.erase("");
  }
  ServicePointer serviceWithPushTopic(std::optional<std::string_view> topic) const override {
    auto it = topic ? services.find(std::string(*topic)) : services.end();
    return it == services.end() ? defaultService : it->second;
  }
  std::vector<ServicePointer> allServices() const override { return {}; }
  std::vector<std::string> allServicesStrings() const override { return {}; }
  std::vector<ServicePointer> allServicesWithAdHocServiceType(uint32_t) const override { return {}; }
  std::vector<ServicePointer> allPrimaryServices() const override { return {}; }
  std::map<std::string, ServicePointer> services;
  ServicePointer defaultService;
};

// Seals by prefixing "sealed:"; records each call's type and device; fails while `fail` is set.
class UTunConnectionTestEncryption final : public hvx::tunneldelivery::testing::InlineEncryptionController {
 public:
  // The type pointer is read and never written, so the caller's choice of type stands. It must not
  // be null.
  std::optional<hvx::Data> encryptMessageDataToTokenTypeDeviceIDPriorityError(const hvx::Data& data,
                                                                              const std::optional<hvx::Data>&,
                                                                              int64_t* type,
                                                                              const std::optional<std::string>& deviceID,
                                                                              int64_t, int64_t* error) override {
    return seal(data, *type, deviceID.value_or(""), error);
  }
  // Here the device comes before the type, the reverse of the call above. Both end in seal(), so
  // `calls` does not show which of the two was used.
  std::optional<hvx::Data> encryptMessageDataToTokenOtrTokenDeviceIDTypePriorityError(
      const hvx::Data& data, const std::optional<hvx::Data>&, const std::optional<std::string>&,
      const std::optional<std::string>& deviceID, int64_t* type, int64_t, int64_t* error) override {
    return seal(data, *type, deviceID.value_or(""), error);
  }
  // Opens what seal made (records type and device); any other bytes fail with error 9.
  std::optional<hvx::Data> decryptMessageDataFromTokenTypeDeviceIDPriorityError(const hvx::Data& data,
                                                                                const std::optional<hvx::Data>&,
                                                                                int64_t type,
                                                                                const std::optional<std::string>& deviceID,
                                                                                int64_t, int64_t* error) override {
    // Recorded before the bytes are checked, so refused attempts are counted too.
    openCalls.push_back({type, deviceID.value_or("")});
    static const std::string prefix = "sealed:";
    // The size test comes first so that std::equal cannot read past the end of short input.
    // "sealed:hi" opens to "hi", and the bare seven-byte prefix opens to empty data, which is a
    // success and not nullopt. `error` is written only on failure and must then point somewhere.
    if (data.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), data.begin())) {
      *error = 9;
      return std::nullopt;
    }
    return hvx::Data(data.begin() + static_cast<std::ptrdiff_t>(prefix.size()), data.end());
  }
  // OTR opening works as the public-key one does: what seal made opens, anything else fails.
  std::optional<hvx::Data> decryptMessageDataFromTokenOtrTokenDeviceIDTypePriorityError(
      const hvx::Data& data, const std::optional<hvx::Data>& fromToken, const std::optional<std::string>&,
      const std::optional<std::string>& deviceID, int64_t type, int64_t priority, int64_t* error) override {
    // Delegating also means OTR opens are recorded in `openCalls`, mixed in order with the others.
    return decryptMessageDataFromTokenTypeDeviceIDPriorityError(data, fromToken, type, deviceID, priority, error);
  }

  std::optional<hvx::Data> seal(const hvx::Data& data, int64_t type, const std::string& deviceID, int64_t* error) {
    // Comes before the `fail` check, so a test can count attempts that were made to fail.
    calls.push_back({type, deviceID});
    if (fail) {
      *error = 7;
      return std::nullopt;
    }
    // Must stay byte for byte the same as the prefix the decrypt call looks for, or nothing sealed
    // here would open again. Bytes 1, 2 become the seven prefix bytes followed by 1, 2.
    hvx::Data out{'s', 'e', 'a', 'l', 'e', 'd', ':'};
    out.insert(out.end(), data.begin(), data.end());
    return out;
  }
  std::vector<std::pair<int64_t, std::string>> calls;
  std::vector<std::pair<int64_t, std::string>> openCalls;
  // Affects sealing only; opening still depends on the bytes alone. It can be switched between
  // sends to let a later one succeed.
  bool fail = false;
};

// Records the connection's reports and the queue each came on.
class UTunConnectionTestDelegate final : public HVXUTunConnectionDelegate {
 public:
  void connectionConnectivityChanged(const std::shared_ptr<::HVXUTunConnection>&) override {
    events.push_back("connectivity");
  }
  void connectionProtobufReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDIsCompressed(
      const std::shared_ptr<::HVXUTunConnection>&, const HVXProtobuf& protobuf, const std::string& topic,
      int64_t command, const std::optional<std::string>& fromID, uint32_t messageID, bool, bool,
      const std::optional<std::string>&, const std::optional<std::string>& messageUUID, bool compressed) override {
    received.push_back({"protobuf", protobuf.data().value_or(hvx::Data{}), topic, command, fromID, messageID,
                        messageUUID, compressed});
  }
  void connectionDataReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDIsCompressed(
      const std::shared_ptr<::HVXUTunConnection>&, const hvx::Data& data, const std::string& topic, int64_t command,
      const std::optional<std::string>& fromID, uint32_t messageID, bool, bool, const std::optional<std::string>&,
      const std::optional<std::string>& messageUUID, bool compressed) override {
    received.push_back({"data", data, topic, command, fromID, messageID, messageUUID, compressed});
  }
  void connectionMessageReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDIsCompressed(
      const std::shared_ptr<::HVXUTunConnection>&, const hvx::Data& data, const std::string& topic, int64_t command,
      const std::optional<std::string>& fromID, uint32_t messageID, bool, bool, const std::optional<std::string>&,
      const std::optional<std::string>& messageUUID, bool compressed) override {
    received.push_back({"message", data, topic, command, fromID, messageID, messageUUID, compressed});
  }
  void connectionReceivedAppLevelAckWithTopicFromIDMessageIDPeerResponseIdentifier(
      const std::shared_ptr<::HVXUTunConnection>&, const std::string& topic, const std::optional<std::string>& fromID,
      uint32_t messageID, const std::optional<std::string>&) override {
    received.push_back({"appack", {}, topic, -1, fromID, messageID, std::nullopt, false});
  }
  void connectionHasSpaceForMessagesDataProtectionClass(const std::shared_ptr<::HVXUTunConnection>&,
                                                        uint32_t dataProtectionClass,
                                                        const std::vector<int64_t>& supportedTypes) override {
    std::string text = "space " + std::to_string(dataProtectionClass);
    for (size_t i = 0; i < supportedTypes.size(); ++i) text += (i ? "," : " ") + std::to_string(supportedTypes[i]);
    onMain(text);
  }
  void connectionIsEmpty(const std::shared_ptr<::HVXUTunConnection>&) override { onMain("empty"); }
  void connectionIsEmptyOfCloudMessages(const std::shared_ptr<::HVXUTunConnection>&) override { onMain("cloud empty"); }

  // One receive operation's call.
  struct Received {
    // One of "protobuf", "data", "message" or "appack", naming the callback that fired. The
    // callbacks fill this struct by position, so reordering its fields means changing each
    // push_back above.
    std::string operation;
    hvx::Data payload;
    std::string topic;
    int64_t command = 0;
    std::optional<std::string> fromID;
    uint32_t messageID = 0;
    std::optional<std::string> messageUUID;
    bool compressed = false;
  };
  // Kept apart from `received`, so the order between a status event and a received message cannot
  // be read from the two lists.
  std::vector<std::string> events;
  std::vector<Received> received;

 private:
  void onMain(const std::string& event) {
    // Marks the text when the call came on another queue, so comparing with plain "empty" checks
    // the queue as well: off the main queue the entry is "empty (off main)" and the comparison
    // fails.
    events.push_back(platform::Queue::main().isCurrent() ? event : event + " (off main)");
  }
};

inline const std::string kUTunConnectionTestNearbyUUID = "B1B2B3B4-0000-0000-0000-000000000001";
inline const std::string kUTunConnectionTestNearbyUniqueID = "nearby-device";

// Fixture that owns the engine, the doubles and every connection it makes. The usual path is to
// set up the doubles, call make(), act through onQueue() and then inspect the recorded fields or
// readFrames().
class UTunConnectionTestHarness : public ::testing::Test {
 public:
  UTunConnectionTestHarness() {
    // The installed instances are the same objects as the fixture's fields, so changing a field
    // later in a test changes what the connection sees.
    hvx::Instances::installForTesting<::HVXDaemonPriorityQueueController>(queues);
    hvx::Instances::installForTesting<::HVXRZLinkManager>(rz);
    hvx::Instances::installForTesting<::HVXUTunDeliveryController>(deliveryController);
    hvx::Instances::installForTesting<::HVXUTunController>(socketAPI);
    hvx::Instances::installForTesting<::HVXDServiceController>(services);
    hvx::Instances::installForTesting<::HVXEncryptionController>(encryption);
  }
  ~UTunConnectionTestHarness() override {
    // The order matters. Releasing the fixture's references first lets connections go away,
    // runReady() then finishes work still queued while the doubles are installed, and only after
    // that are the instances reset.
    connections.clear();
    engine.runReady();
    hvx::Instances::resetForTesting();
  }

  // A Default-priority connection: to the default paired device, or to a nearby device.
  std::shared_ptr<UTunConnectionTestSubject> make(bool nearby, bool cloud = false) {
    // `cloud` changes both the flag and the identifier, while `nearby` decides both the Bluetooth
    // UUID and the unique ID. A connection to the default paired device has no UUID. The 200
    // matches the queue that onQueue() uses.
    auto connection = UTunConnectionTestSubject::
        initWithIdentifierSocketPriorityBtUUIDUniqueIDIncomingServiceMapOutgoingServiceMapIsCloudEnabled(
            cloud ? "peer-DefaultCloud" : "peer-Default", 200,
            nearby ? std::optional<std::string>(kUTunConnectionTestNearbyUUID) : std::nullopt,
            nearby ? kUTunConnectionTestNearbyUniqueID : std::string(HVXDeviceDefaultPairedDeviceUniqueID), incoming,
            outgoing, cloud);
    // onQueue() runs the engine before it returns, so the delegate is in place when the caller
    // gets the connection.
    onQueue([&] { connection->setDelegate(delegate); });
    // Keeps the connection alive until the fixture is torn down, even if the test drops its own
    // pointer.
    connections.push_back(connection);
    return connection;
  }
  // Runs the block on the default queue, together with whatever else is ready. Because that
  // happens before the return, blocks may capture the caller's locals by reference, as connected()
  // does with `result`.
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
    // Bounds one call to 64 reads of at most 4096 bytes, 262144 in total, so a peer that keeps
    // writing cannot hold the test here.
    for (int i = 0; i < 64; ++i) {
      // MSG_DONTWAIT makes an idle socket return at once instead of hanging the test. Nothing to
      // read, a closed end and an error all stop the loop alike.
      const ssize_t n = ::recv(socketAPI->lastPeerSocket(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      out.insert(out.end(), buffer, buffer + n);
    }
    return out;
  }

  // The frames the other end has read so far on the latest socket, decoded; bytes of a frame
  // not complete yet wait for the next call.
  std::vector<std::shared_ptr<HVXSocketPairMessage>> readFrames() {
    // Lets queued writes reach the socket before it is read.
    engine.runReady();
    // Leftover bytes belong to the old socket's stream; joined to the new one they would shift
    // every frame boundary after them.
    if (socketAPI->lastPeerSocket() != framesSocket_) {
      framesSocket_ = socketAPI->lastPeerSocket();
      pendingBytes_.clear();
    }
    hvx::Data bytes = readPeer();
    pendingBytes_.insert(pendingBytes_.end(), bytes.begin(), bytes.end());
    std::vector<std::shared_ptr<HVXSocketPairMessage>> frames;
    while (pendingBytes_.size() >= HVXSocketPairMessage::headerDataSize()) {
      // The header holds the data length only, so the header size is added to get the whole frame.
      // With 30 bytes waiting and frames of 12 in all, two are taken and 6 stay in
      // `pendingBytes_`.
      const size_t length =
          HVXSocketPairMessage::headerDataSize() + HVXSocketPairMessage::dataLengthFromHeaderData(pendingBytes_);
      if (pendingBytes_.size() < length) break;
      auto frame = HVXSocketPairMessage::messageWithData(std::span<const uint8_t>(pendingBytes_.data(), length));
      EXPECT_NE(frame, nullptr) << "a frame the reader refuses";
      if (frame) frames.push_back(frame);
      // Runs for a refused frame too, so the loop moves on and later frames are still decoded
      // after the failure is reported.
      pendingBytes_.erase(pendingBytes_.begin(), pendingBytes_.begin() + static_cast<std::ptrdiff_t>(length));
    }
    return frames;
  }

  // Declared first, so it is built before the queues and other doubles and destroyed after them.
  platform::TestEngine engine;
  std::shared_ptr<UTunConnectionTestQueues> queues = std::make_shared<UTunConnectionTestQueues>();
  std::shared_ptr<UTunConnectionTestRZLinkManager> rz = std::make_shared<UTunConnectionTestRZLinkManager>();
  std::shared_ptr<UTunConnectionTestDeliveryController> deliveryController =
      std::make_shared<UTunConnectionTestDeliveryController>();
  std::shared_ptr<hvx::test::FakeUTunSocketAPI> socketAPI = std::make_shared<hvx::test::FakeUTunSocketAPI>();
  std::shared_ptr<HVXUTunPeerServiceMap> incoming = std::make_shared<HVXUTunPeerServiceMap>();
  std::shared_ptr<HVXUTunPeerServiceMap> outgoing = std::make_shared<HVXUTunPeerServiceMap>();
  std::shared_ptr<UTunConnectionTestDelegate> delegate = std::make_shared<UTunConnectionTestDelegate>();
  std::shared_ptr<UTunConnectionTestServices> services = std::make_shared<UTunConnectionTestServices>();
  std::shared_ptr<UTunConnectionTestEncryption> encryption = std::make_shared<UTunConnectionTestEncryption>();
  std::vector<std::shared_ptr<UTunConnectionTestSubject>> connections;

 private:
  // No real descriptor is -1, so the first socket seen counts as a new one.
  int framesSocket_ = -1;
  hvx::Data pendingBytes_;
};


}  // namespace utun_connection_test
