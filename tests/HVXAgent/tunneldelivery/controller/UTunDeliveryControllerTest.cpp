// The delivery controller over real tunnel peers with recording connections, on the test
// engine: the send fan-out, message and stream IDs, the peers' reports and the default peer's
// accessors.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "HVXAgent/tunneldelivery/controller/HVXUTunDeliveryController.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXLocalDeliveryMessage.h"
#include "platform/foundation/QLSimpleMetrics.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/HVXAgent/pairing/fakes/QuietPairingManager.h"
#include "tests/HVXAgent/tunneldelivery/peer/UTunPeerFixture.h"
#include "tests/support/TemporaryDirectory.h"

using DeliveryControllerUnderTest = hvx::tunneldelivery::HVXUTunDeliveryController;

namespace {

// Every connection any peer makes, in making order.
class DeliveryControllerTestConnections final : public ::HVXUTunConnectionFactory {
 public:
  explicit DeliveryControllerTestConnections(std::shared_ptr<hvx::test::UTunPeerTestQueues> queues)
      : queues_(std::move(queues)) {}
  // Hands the controller a recording connection instead of a real one. Its unique ID and both
  // service maps are dropped, so a test can't check them here. The identifier fills the first two
  // arguments of the recording connection alike.
  std::shared_ptr<::HVXUTunConnection> initWithIdentifierSocketPriorityBtUUIDUniqueIDIncomingServiceMapOutgoingServiceMapIsCloudEnabled(
      const std::string& identifier, int64_t priority, const std::optional<std::string>& btUUID, const std::string&,
      const std::shared_ptr<HVXUTunPeerServiceMap>&, const std::shared_ptr<HVXUTunPeerServiceMap>&,
      bool cloud) override {
    // Each connection is given the same log pointer, so the lines of all peers land in one list in
    // the order they happen. A test that counts lines therefore counts across peers, the default
    // one included.
    auto c = std::make_shared<hvx::test::RecordingUTunConnection>(identifier, identifier, priority, cloud, btUUID, log,
                                                                  queues_);
    // This is a strong reference, so a connection can still be inspected after its peer has been
    // removed from the controller.
    all.push_back(c);
    return c;
  }
  // Shared with the connections already made. Tests empty the vector in place; putting a new
  // vector here would leave the older connections writing to the previous one.
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
  // Entries are only ever added, never removed. Comparing the size before and after a send shows
  // whether a new peer was made, and a loop over it sets `connected` or `otrEnabled` on the
  // connections of every peer at once.
  std::vector<std::shared_ptr<hvx::test::RecordingUTunConnection>> all;

 private:
  std::shared_ptr<hvx::test::UTunPeerTestQueues> queues_;
};

// The daemon's side: one line per report, and whether it came on the priority's queue.
class DeliveryControllerTestDelegate final : public HVXUTunDeliveryControllerDelegate {
 public:
  explicit DeliveryControllerTestDelegate(std::shared_ptr<hvx::test::UTunPeerTestQueues> queues)
      : queues_(std::move(queues)) {}
  // Logs the question as well as answering it, so a test can count how often the controller asked
  // and not only what it got back.
  std::optional<hvx::ValueDictionary> deliveryControllerQueuedIncomingMessageDictionary(
      const HVXUTunDeliveryController&) override {
    calls.push_back("queuedIncoming");
    return queuedIncoming;
  }
  // Keeps the topic, the two IDs and the queue check; payload, message ID and flags are ignored. A
  // message for topic t with device SESSION-1 and Bluetooth ID BT-3 becomes "message t SESSION-1
  // BT-3".
  void deliveryControllerMessageReceivedTopicCommandDeviceIDBtUUIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
      const std::shared_ptr<HVXUTunDeliveryController>&, const hvx::Data&, const std::string& topic,
      std::optional<int64_t>, const std::optional<std::string>& deviceID, const std::optional<std::string>& btUUID,
      std::optional<int64_t>, bool, bool, const std::optional<std::string>&, const std::optional<std::string>&,
      int64_t priority, bool, int64_t) override {
    record("message", topic, deviceID, btUUID, priority);
  }
  void deliveryControllerDataReceivedTopicCommandDeviceIDBtUUIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
      const std::shared_ptr<HVXUTunDeliveryController>&, const hvx::Data&, const std::string& topic,
      std::optional<int64_t>, const std::optional<std::string>& deviceID, const std::optional<std::string>& btUUID,
      std::optional<int64_t>, bool, bool, const std::optional<std::string>&, const std::optional<std::string>&,
      int64_t priority, bool, int64_t) override {
    record("data", topic, deviceID, btUUID, priority);
  }
  void deliveryControllerReceivedAppLevelAckWithTopicDeviceIDBtUUIDMessageIDPeerResponseIdentifierPriorityConnectionType(
      const std::shared_ptr<HVXUTunDeliveryController>&, const std::string& topic,
      const std::optional<std::string>& deviceID, const std::optional<std::string>& btUUID, std::optional<int64_t>,
      const std::optional<std::string>&, int64_t priority, int64_t) override {
    record("ack", topic, deviceID, btUUID, priority);
  }
  // Logs the data protection class, while the non-urgent report below logs the priority. The
  // number after the two words thus means different things: "urgentSpace 2" is class 2,
  // "nonUrgentSpace 100" is priority 100.
  void deliveryControllerHasSpaceforUrgentMessagesDataProtectionClassOfTypes(HVXUTunDeliveryController&, uint32_t cls,
                                                                             const std::vector<int64_t>&) override {
    calls.push_back("urgentSpace " + std::to_string(cls));
  }
  void deliveryControllerHasSpaceforNonUrgentMessagesPriorityDataProtectionClass(HVXUTunDeliveryController&,
                                                                                 int64_t priority, uint32_t) override {
    calls.push_back("nonUrgentSpace " + std::to_string(priority));
  }

  std::vector<std::string> calls;
  // Empty means the delegate has no answer, which is the state a test starts with.
  std::optional<hvx::ValueDictionary> queuedIncoming;

 private:
  // The queue is checked at the moment of the call, so whoever drives the controller must already
  // be on the queue of the priority it passes. A wrong queue fails the test but the line is still
  // logged, which keeps the later comparison of calls readable. A missing ID is written as "-".
  void record(const char* kind, const std::string& topic, const std::optional<std::string>& deviceID,
              const std::optional<std::string>& btUUID, int64_t priority) {
    EXPECT_TRUE(queues_->queueForPriority(priority).isCurrent()) << kind << " off the queue of " << priority;
    calls.push_back(std::string(kind) + " " + topic + " " + deviceID.value_or("-") + " " + btUUID.value_or("-"));
  }
  std::shared_ptr<hvx::test::UTunPeerTestQueues> queues_;
};

// The account registry's side: "nearby|connected|cloud <unique ID> <0|1>" per announcement.
class DeliveryControllerTestListener final : public HVXUTunDeliveryControllerConnectivityDelegate {
 public:
  void deliveryControllerUniqueIDIsNearby(HVXUTunDeliveryController&, const std::string& id, bool v) override {
    calls.push_back("nearby " + id + (v ? " 1" : " 0"));
  }
  void deliveryControllerUniqueIDIsConnected(HVXUTunDeliveryController&, const std::string& id, bool v) override {
    calls.push_back("connected " + id + (v ? " 1" : " 0"));
  }
  void deliveryControllerUniqueIDIsCloudConnected(HVXUTunDeliveryController&, const std::string& id,
                                                  bool v) override {
    calls.push_back("cloud " + id + (v ? " 1" : " 0"));
  }
  std::vector<std::string> calls;
};

// A paired device whose service minimum compatibility version the test sets.
class DeliveryControllerTestPairing final : public hvx::pairing::testing::QuietPairingManager {
 public:
  std::optional<std::string> pairedDeviceUniqueID() const override { return std::nullopt; }
  std::set<std::string> allPairedUniqueIDs() const override { return {}; }
  bool isCurrentDevicePairedOrPairing() const override { return true; }
  std::optional<hvx::Data> pairedDevicePublicKey() const override { return std::nullopt; }
  std::optional<hvx::Data> pairedDevicePublicClassAKey() const override { return std::nullopt; }
  std::optional<hvx::Data> pairedDevicePublicClassCKey() const override { return std::nullopt; }
  // Read afresh at each call, so a test can change the number between two updates of the same
  // controller. The other answers are fixed: the device counts as paired but gives no ID and no
  // keys.
  uint64_t pairedDeviceServiceMinCompatibilityVersion() const override { return serviceMinimum; }
  uint64_t serviceMinimum = 0;
};

// A missing argument leaves its key out altogether instead of storing an empty value. For example
// (none, "BT-4") gives an entry with only "bt-id", which is how the test builds a destination that
// has no device.
hvx::ValueDictionary deliveryControllerDestination(std::optional<std::string> deviceID, std::optional<std::string> btID,
                                                   std::optional<std::string> sessionID = std::nullopt) {
  hvx::ValueDictionary entry;
  if (deviceID) entry.set("device-id", hvx::Value(*deviceID));
  if (btID) entry.set("bt-id", hvx::Value(*btID));
  if (sessionID) entry.set("session-id", hvx::Value(*sessionID));
  return entry;
}

// onMain has to be taken inside the completion itself; by the time a test looks at the result, the
// queue the completion ran on is no longer current.
struct DeliveryControllerCompletion {
  int64_t code;
  std::optional<std::string> deviceID;
  bool onMain;
};

class UTunDeliveryControllerTest : public hvx::test::UTunPeerFixture {
 protected:
  // The recording factory goes in before the controller is created, because creation already makes
  // the default peer and that peer's connections must be recording ones too. Work posted by
  // creation is run here, so a test body starts from a settled controller. Its log lines are still
  // in the log, which is why several tests drain it first.
  void SetUp() override {
    UTunPeerFixture::SetUp();
    hvx::Instances::installForTesting<::HVXUTunConnectionFactory>(connections_);
    controller_ = DeliveryControllerUnderTest::create();
    controller_->setDelegate(delegate_);
    engine_.runReady();
  }
  // The controller goes first, while the engine, queues and installed instances of the base
  // fixture still exist.
  void TearDown() override {
    controller_.reset();
    UTunPeerFixture::TearDown();
  }

  // Sends one payload at priority 200 and runs what it posts.
  std::vector<DeliveryControllerCompletion> send(const std::map<std::string, hvx::ValueDictionary>& destinations,
                                                 const std::string& topic = "com.vexlo.test") {
    // Held by shared pointer because the completion may be kept by a connection and outlive this
    // call. The returned copy has only the completions that ran before the engine came to rest.
    auto completions = std::make_shared<std::vector<DeliveryControllerCompletion>>();
    // The values tests rely on are the priority 200, the message GUID "GUID-1", which comes back
    // as messageUUID, and the topic, which is given twice. Everything optional is left empty, so a
    // send differs from another only by destinations and topic.
    controller_
        ->sendDataServiceProtobufResourcePathResourceMetadataPriorityDataProtectionClassNonWakingRequireBluetoothQueueOneIdentifierExpirationDateEnforceRemoteTimeoutsExpectsPeerResponseWantsAppAckCompressPayloadCompressedPeerResponseIdentifierMessageIDTopicQmtTopicCommandFromIDUriToDeviceIDBypassCadenzCadenzIdentifiersOverrideMessageTypeFallbackBlockCompletionBlock(
            hvx::Data{}, nullptr, std::nullopt, std::nullopt, std::nullopt, 200, 0, false, false, std::nullopt,
            std::nullopt, false, false, false, false, false, std::nullopt, std::string("GUID-1"), topic, topic,
            std::nullopt, std::string("from"), destinations, false, std::nullopt, 4, nullptr,
            [completions](int64_t code, const std::optional<std::string>& deviceID) {
              completions->push_back({code, deviceID, platform::Queue::main().isCurrent()});
            });
    engine_.runReady();
    return *completions;
  }

  // Preferences ("DisableOTR") live under the root.
  hvx::test::TemporaryRoot root_{"hvx-utundelivery"};
  // queues_ belongs to the base fixture, which is constructed before these members, so the
  // initialisers here may use it. The delegate gets the same queues, and its queue check compares
  // against the ones the peers run on.
  std::shared_ptr<DeliveryControllerTestConnections> connections_ =
      std::make_shared<DeliveryControllerTestConnections>(queues_);
  std::shared_ptr<DeliveryControllerTestDelegate> delegate_ = std::make_shared<DeliveryControllerTestDelegate>(queues_);
  std::shared_ptr<DeliveryControllerUnderTest> controller_;
};

}  // namespace

// All rows run against one controller, so peers and message IDs carry over from row to row and the
// order matters. The sends that reach a peer take #0, #1, #2 and #3; the two failing rows between
// #2 and #3 use up no ID.
TEST_F(UTunDeliveryControllerTest, SendFansOutOneMessagePerDevice) {
  struct Row {
    const char* name;
    std::map<std::string, hvx::ValueDictionary> destinations;
    std::vector<std::string> sent;       // "<peer's Bluetooth ID> -> <URI> <device> #<message ID>"
    std::vector<std::string> completed;  // "<code> <device or ->" of completions the controller made
  };
  // Two rules meet in these rows. Destinations are grouped by device, so two URIs of dev-1 give
  // one message to uri-a. A session ID, where given, selects the peer in place of the device ID. A
  // row with nothing to send expects one completion with code 1; rows that do send expect none
  // from the controller.
  const std::vector<Row> rows = {
      {"two URIs of one device: one message, to the first URI, one message ID",
       {{"uri-a", deliveryControllerDestination("dev-1", "BT-1")},
        {"uri-b", deliveryControllerDestination("dev-1", "BT-1")}},
       {"BT-1 -> uri-a dev-1 #0"},
       {}},
      {"an unknown device gets a peer of its own; the next message ID",
       {{"uri-c", deliveryControllerDestination("dev-2", "BT-2")}},
       {"BT-2 -> uri-c dev-2 #1"},
       {}},
      {"a session destination goes to the session's peer",
       {{"uri-s", deliveryControllerDestination("dev-3", "BT-3", "SESSION-1")}},
       {"SESSION-1 -> uri-s dev-3 #2"},
       {}},
      {"the empty map fails once on main without a device", {}, {}, {"1 -"}},
      {"a destination without a device ID is skipped",
       {{"uri-d", deliveryControllerDestination(std::nullopt, "BT-4")}},
       {},
       {"1 -"}},
      {"the same session again reuses its peer",
       {{"uri-s", deliveryControllerDestination("dev-3", "BT-3", "SESSION-1")}},
       {"SESSION-1 -> uri-s dev-3 #3"},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Earlier rows' messages are dropped so that each row sees only its own send; the connections
    // themselves stay, as later rows reuse their peers.
    for (const auto& c : connections_->all) c->sent.clear();
    const size_t connectionsBefore = connections_->all.size();
    const std::vector<DeliveryControllerCompletion> completions = send(row.destinations);
    std::vector<std::string> sent;
    // Messages are collected in the order the connections were made, not the order of sending. A
    // new row that reaches several peers must list them in that order.
    for (const auto& c : connections_->all) {
      for (const auto& m : c->sent) {
        // The first part is the Bluetooth ID the connection was made with. For a session peer that
        // is the session ID, hence "SESSION-1 -> uri-s dev-3 #2" although the destination named
        // BT-3.
        sent.push_back(c->cbuuid.value_or("-") + " -> " + m->toURI().value_or("-") + " " +
                       m->toDeviceID().value_or("-") + " #" + std::to_string(m->messageID()));
        EXPECT_EQ(m->messageUUID(), std::optional<std::string>("GUID-1"));
        // The topic travels as its stream ID, so the message must carry the same hash that
        // topicForStreamID is later asked with.
        EXPECT_EQ(m->domainHash(), std::optional<int64_t>(DeliveryControllerUnderTest::hashForString("com.vexlo.test")));
      }
    }
    EXPECT_EQ(sent, row.sent);
    std::vector<std::string> completed;
    for (const auto& c : completions) {
      EXPECT_TRUE(c.onMain);
      completed.push_back(std::to_string(c.code) + " " + c.deviceID.value_or("-"));
    }
    EXPECT_EQ(completed, row.completed);
    // This check is switched on by the word "reuses" in the row's name, so the word has to stay
    // there if the row is renamed.
    if (std::string(row.name).find("reuses") != std::string::npos) {
      EXPECT_EQ(connections_->all.size(), connectionsBefore) << "no new peer";
    }
  }
  ASSERT_NE(controller_->copyDevicePeerWithID("dev-2"), nullptr);
  EXPECT_EQ(controller_->copyDevicePeerWithID("dev-2")->identifier(), "UTunDelivery");
  // A session peer is filed under its session ID, which also stands as its btUUID. The real
  // Bluetooth ID is kept apart as originalbtUUID and leads back to the session through
  // sessionIDForBtUUID: BT-3 gives SESSION-1.
  const std::shared_ptr<hvx::tunneldelivery::HVXUTunPeer> session = controller_->copyDevicePeerWithID("SESSION-1");
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->btUUID(), std::optional<std::string>("SESSION-1"));
  EXPECT_EQ(session->originalbtUUID(), std::optional<std::string>("BT-3"));
  EXPECT_EQ(controller_->sessionIDForBtUUID("BT-3"), std::optional<std::string>("SESSION-1"));
  EXPECT_EQ(controller_->copyDevicePeerWithID("dev-3"), nullptr) << "a session's device is not filed by its ID";
}

// The peer is still made and can be found and removed by its session ID. Only the way back from
// Bluetooth ID to session is left out, so the absent ID must not end up filed under the empty
// string.
TEST_F(UTunDeliveryControllerTest, SessionWithoutBluetoothIDGetsNoReverseEntry) {
  send({{"uri-s", deliveryControllerDestination("dev-5", std::nullopt, "SESSION-2")}});
  EXPECT_NE(controller_->copyDevicePeerWithID("SESSION-2"), nullptr);
  EXPECT_EQ(controller_->sessionIDForBtUUID(""), std::nullopt);
  controller_->removeUTunPeerWithSessionIDReason("SESSION-2", 0);
  EXPECT_EQ(controller_->copyDevicePeerWithID("SESSION-2"), nullptr);
}

// The value is handed out before the counter moves on. That the first is 0 also shows that
// creating the controller and its default peer uses no ID.
TEST_F(UTunDeliveryControllerTest, MessageIDsCountFromZero) {
  EXPECT_EQ(controller_->_nextMessageID(), 0u);
  EXPECT_EQ(controller_->_nextMessageID(), 1u);
}

// Pins the hash with one fixed pair, "abc" and 0x9001. The rest of the test uses that number as a
// literal, so a change of the hash shows up here first.
TEST_F(UTunDeliveryControllerTest, StreamIDsMapBackToTopicsUnlessTwoShareOne) {
  EXPECT_EQ(DeliveryControllerUnderTest::hashForString("abc"), 0x9001);
  EXPECT_EQ(controller_->topicForStreamID(0x9001), std::nullopt) << "empty before the first set";
  controller_->setTopics({"abc", "com.vexlo.other"});
  EXPECT_EQ(controller_->topicForStreamID(0x9001), std::optional<std::string>("abc"));
  EXPECT_EQ(controller_->topicForStreamID(DeliveryControllerUnderTest::hashForString("com.vexlo.other")),
            std::optional<std::string>("com.vexlo.other"));
  EXPECT_EQ(controller_->topicForStreamID(0x1234), std::nullopt);

  // Find two topics that share a stream ID (bounded search over short names).
  std::map<uint16_t, std::string> seen;
  std::optional<std::pair<std::string, std::string>> pair;
  for (int i = 0; i < 200000 && !pair; ++i) {
    const std::string topic = "t" + std::to_string(i);
    // emplace leaves an existing entry alone. When it reports no insertion, entry->second is the
    // earlier topic and `topic` the later one with the same ID, which together make the pair.
    auto [entry, inserted] = seen.emplace(DeliveryControllerUnderTest::hashForString(topic), topic);
    if (!inserted) pair = std::make_pair(entry->second, topic);
  }
  ASSERT_TRUE(pair);
  controller_->setTopics({pair->first, pair->second, "abc"});
  // A shared ID answers none instead of either topic, since a receiver could not tell which was
  // meant. The clash affects only that ID: "abc" in the same set is still found.
  EXPECT_EQ(controller_->topicForStreamID(DeliveryControllerUnderTest::hashForString(pair->first)), std::nullopt);
  EXPECT_EQ(controller_->topicForStreamID(0x9001), std::optional<std::string>("abc"));
  // The companion connection asks by topic: both of the pair share, "abc" does not.
  EXPECT_TRUE(controller_->topicSharesStreamID(pair->first));
  EXPECT_TRUE(controller_->topicSharesStreamID(pair->second));
  EXPECT_FALSE(controller_->topicSharesStreamID("abc"));
}

TEST_F(UTunDeliveryControllerTest, ReceivedMessagesReachTheDelegateOnTheirQueueWithThePeersKeys) {
  // One send makes both kinds of peer, a session peer filed as SESSION-1 and a device peer filed
  // as dev-4, so the reports below can be compared.
  send({{"uri-s", deliveryControllerDestination("dev-3", "BT-3", "SESSION-1")},
        {"uri-v", deliveryControllerDestination("dev-4", "BT-4")}});
  std::shared_ptr<::HVXUTunPeer> session = controller_->copyDevicePeerWithID("SESSION-1");
  std::shared_ptr<::HVXUTunPeer> device = controller_->copyDevicePeerWithID("dev-4");
  ASSERT_TRUE(session && device);
  const std::optional<std::string> sessionFrom("SESSION-1");
  // The queue number and the priority argument of each report have to agree, 300 here and 100
  // below, because the delegate checks that it is called on the queue of the priority it is told.
  onQueue(300, [&] {
    controller_
        ->peerMessageReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
            session, hvx::Data{}, "t", 0, sessionFrom, 1, false, false, std::nullopt, std::nullopt, 300, false, 1);
    controller_
        ->peerDataReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
            session, hvx::Data{}, "t", 0, sessionFrom, 2, false, false, std::nullopt, std::nullopt, 300, false, 1);
  });
  onQueue(100, [&] {
    controller_->peerReceivedAppLevelAckWithTopicFromIDMessageIDPeerResponseIdentifierPriorityConnectionType(
        session, "t", sessionFrom, 3, std::nullopt, 100, 1);
    controller_
        ->peerMessageReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
            device, hvx::Data{}, "t", 0, std::string("BT-4"), 4, false, false, std::nullopt, std::nullopt, 100, false,
            1);
  });
  // For the session peer only the message report carries the original Bluetooth ID BT-3; data and
  // ack carry SESSION-1 in both places. The device peer is reported as dev-4 although the from ID
  // was BT-4, so the device key comes from the peer and not from the argument.
  EXPECT_EQ(delegate_->calls, (std::vector<std::string>{"message t SESSION-1 BT-3", "data t SESSION-1 SESSION-1",
                                                        "ack t SESSION-1 SESSION-1", "message t dev-4 BT-4"}));
}

TEST_F(UTunDeliveryControllerTest, RoomReportsPassOnlyFromTheDefaultPeer) {
  send({{"uri-v", deliveryControllerDestination("dev-4", "BT-4")}});
  std::shared_ptr<::HVXUTunPeer> device = controller_->copyDevicePeerWithID("dev-4");
  std::shared_ptr<::HVXUTunPeer> defaultPeer = controller_->copyDevicePeerWithID(std::string(HVXDeviceDefaultPairedDeviceUniqueID));
  ASSERT_TRUE(device && defaultPeer);
  // The device peer and the default peer report different numbers, class 1 and priority 200
  // against class 2 and priority 100. If a report of the device peer came through, the log would
  // show whose it was.
  controller_->peerHasSpaceForUrgentMessagesDataProtectionClassWithTypes(device, 1, {4});
  controller_->peerHasSpaceForNonUrgentMessagesPriorityDataProtectionClass(device, 200, 1);
  controller_->peerHasSpaceForUrgentMessagesDataProtectionClassWithTypes(defaultPeer, 2, {4});
  controller_->peerHasSpaceForNonUrgentMessagesPriorityDataProtectionClass(defaultPeer, 100, 0);
  EXPECT_EQ(delegate_->calls, (std::vector<std::string>{"urgentSpace 2", "nonUrgentSpace 100"}));
}

TEST_F(UTunDeliveryControllerTest, TrafficClassesReplaceAndNotifyUnlessTheStoredSetItself) {
  EXPECT_EQ(controller_->allowedTrafficClasses(), std::nullopt);
  // Runs the posted work before counting, then empties the log, so each call answers for the time
  // since the previous one. The count grows with the number of connections, which is why the
  // checks ask for more than zero and not for an exact number.
  auto notices = [&] {
    engine_.runReady();
    size_t count = 0;
    for (const std::string& line : *connections_->log) count += line.ends_with("trafficClassesChanged") ? 1 : 0;
    connections_->log->clear();
    return count;
  };
  // Drains whatever creating the controller has logged, so the first count below belongs to the
  // first set alone.
  notices();
  const std::set<std::string> classes = {"a", "b"};
  controller_->setAllowedTrafficClasses(classes);
  EXPECT_GT(notices(), 0u);
  // A separate set object with equal contents. It still has to notify, so the controller may not
  // skip the notice just because the contents compare equal.
  controller_->setAllowedTrafficClasses(std::set<std::string>{"a", "b"});
  EXPECT_GT(notices(), 0u) << "an equal set given anew replaces the stored one";
  EXPECT_EQ(controller_->allowedTrafficClasses(), classes);
}

TEST_F(UTunDeliveryControllerTest, WithoutADefaultPeerAccessorsAnswerNoAndOTRFailsOnce) {
  // An empty device ID with no Bluetooth ID names the default peer, both for removal here and for
  // the addition at the end of the test.
  controller_->removeUTunPeerWithDeviceUniqueIDBtuuidReason("", std::nullopt, 7);
  engine_.runReady();
  EXPECT_FALSE(controller_->isPresent());
  EXPECT_FALSE(controller_->defaultPeerIsNearby());
  EXPECT_TRUE(controller_->syncPriorityMessageStatistics().empty());
  // Starts as true, the opposite of what is expected, so the check also fails if the block never
  // runs on the queue.
  bool spaceOnQueue = true;
  onQueue(200, [&] { spaceOnQueue = controller_->hasSpaceForMessagesWithPriorityDataProtectionClass(200, 0); });
  EXPECT_FALSE(spaceOnQueue);
  // A list and not a single value, so that a second call of the completion would be noticed. The
  // engine is run before the list is read, as the failure may be delivered later than the request.
  std::vector<std::optional<HVXError>> errors;
  controller_->findDefaultPeerToForceOTRNegotiationPriorityCompletionBlock(
      "t", 300, [&](const std::optional<std::string>& token, double, const std::optional<HVXError>& error) {
        EXPECT_EQ(token, std::nullopt);
        errors.push_back(error);
      });
  engine_.runReady();
  ASSERT_EQ(errors.size(), 1u);
  ASSERT_TRUE(errors[0]);
  EXPECT_EQ(errors[0]->domain(), hvx::tunneldelivery::kHVXUTunPeerErrorDomain);
  EXPECT_EQ(errors[0]->code(), hvx::tunneldelivery::kHVXUTunPeerErrorNoDefaultPeer);

  controller_->addUTunPeerWithDeviceUniqueIDBtuuid("", std::nullopt);
  EXPECT_NE(controller_->copyDevicePeerWithID(std::string(HVXDeviceDefaultPairedDeviceUniqueID)), nullptr);
}

TEST_F(UTunDeliveryControllerTest, DeviceUUIDUpdatesMakeOrUpdatePeersButNeverTheDefault) {
  // The device is unknown at this point, so the update has to create its peer, filed by device ID
  // and holding the Bluetooth ID.
  controller_->setDeviceUniqueIDToCBUUID({{"dev-7", "BT-7"}});
  ASSERT_NE(controller_->copyDevicePeerWithID("dev-7"), nullptr);
  EXPECT_EQ(controller_->copyDevicePeerWithID("dev-7")->btUUID(), std::optional<std::string>("BT-7"));
  // Kept to compare the object itself: after both updates the controller must still hold this very
  // peer, neither replaced nor given a Bluetooth ID. The two updates try the default peer by its
  // name and by leaving the ID out.
  const auto before = controller_->copyDevicePeerWithID(std::string(HVXDeviceDefaultPairedDeviceUniqueID));
  controller_->deviceWithUniqueIDUpdatedUUID(std::string(HVXDeviceDefaultPairedDeviceUniqueID), "BT-X");
  controller_->deviceWithUniqueIDUpdatedUUID(std::nullopt, "BT-Y");
  EXPECT_EQ(controller_->copyDevicePeerWithID(std::string(HVXDeviceDefaultPairedDeviceUniqueID)), before);
  EXPECT_EQ(before->btUUID(), std::nullopt);
}

TEST_F(UTunDeliveryControllerTest, DefaultPeerConnectivityWaitsForLocalAccountSetUpAndAnnouncesChangesOnce) {
  auto listener = std::make_shared<DeliveryControllerTestListener>();
  controller_->addConnectivityDelegate(listener);
  const std::string def(HVXDeviceDefaultPairedDeviceUniqueID);
  // A report of "connected" is announced with the state of the peer's own connections, so these
  // must be up for "connected ... 1" to appear. With them down the same report announces 0, as the
  // next test shows.
  for (const auto& c : connections_->all) c->connected = true;
  // Counts the connections switched on since the last call and empties the log. It also runs the
  // engine, so work posted by a step is finished before the step is judged.
  auto enables = [&] {
    engine_.runReady();
    size_t count = 0;
    for (const std::string& line : *connections_->log) count += line.ends_with("setEnabled YES") ? 1 : 0;
    connections_->log->clear();
    return count;
  };
  enables();
  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> announced;
    std::optional<bool> enabled;  // whether the local connections were switched on; none: not asked
  };
  // The steps build on each other and can't be reordered. The first report is held because account
  // set-up isn't done, the second cancels it, and so completing set-up has nothing to announce.
  // From then on a changed state is announced once, while switching on the local connections is
  // repeated with each connected report.
  const std::vector<Step> steps = {
      {"connected before local account set-up: held", [&] { controller_->defaultPeerConnectivityChanged(true); }, {},
       false},
      {"then not connected: nothing pending", [&] { controller_->defaultPeerConnectivityChanged(false); }, {}, false},
      {"set-up completes with nothing held", [&] { controller_->localAccountSetupCompleted(); }, {}, false},
      {"connected after set-up", [&] { controller_->defaultPeerConnectivityChanged(true); }, {"connected " + def + " 1"},
       true},
      {"connected again: enabled again, announced once", [&] { controller_->defaultPeerConnectivityChanged(true); },
       {}, true},
      {"not connected", [&] { controller_->defaultPeerConnectivityChanged(false); }, {"connected " + def + " 0"}, false},
      {"cloud connected", [&] { controller_->defaultPeerCloudConnectivityChanged(true); }, {"cloud " + def + " 1"},
       std::nullopt},
      {"nearby through the link manager, whatever the screen", [&] { controller_->defaultPeerNearbyChanged(true); },
       {"nearby " + def + " 1"}, false},
      {"the same nearby state again", [&] { controller_->defaultPeerNearbyChanged(true); }, {}, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    listener->calls.clear();
    step.act();
    // Called in every step, even where the result isn't checked, because it drains the log;
    // otherwise a step's lines would be counted in the next one.
    const bool enabled = enables() > 0;
    EXPECT_EQ(listener->calls, step.announced);
    if (step.enabled) {
      EXPECT_EQ(enabled, *step.enabled);
    }
  }
}

TEST_F(UTunDeliveryControllerTest, HeldConnectedReportRunsWhenLocalAccountSetUpCompletes) {
  auto listener = std::make_shared<DeliveryControllerTestListener>();
  controller_->addConnectivityDelegate(listener);
  // Unlike in the previous test no "not connected" report follows, so this one is still held when
  // set-up completes. It is then run within localAccountSetupCompleted itself: the listener is
  // checked without running the engine in between.
  controller_->defaultPeerConnectivityChanged(true);
  EXPECT_TRUE(listener->calls.empty());
  controller_->localAccountSetupCompleted();
  EXPECT_EQ(listener->calls,
            (std::vector<std::string>{"connected " + std::string(HVXDeviceDefaultPairedDeviceUniqueID) + " 0"}))
      << "announced once; the peer's own connections are still down";
}

TEST_F(UTunDeliveryControllerTest, ConnectedPeriodIsSubmittedAsTheLocalConnectedTime) {
  hvx::ScopedSimpleMetricsRecorder metrics;
  send({{"uri-v", deliveryControllerDestination("dev-4", "BT-4")}});
  std::shared_ptr<::HVXUTunPeer> device = controller_->copyDevicePeerWithID("dev-4");
  // The period starts at the first report that finds the peer connected and ends at the next one
  // that finds it not connected. This report does neither, and must submit nothing.
  controller_->peerConnectivityChanged(device);  // not connected, nothing started
  for (const auto& c : connections_->all) c->connected = true;
  controller_->peerConnectivityChanged(device);
  // The engine's clock moves, not real time. The 12.5 seconds between the two reports are
  // submitted as the whole number 12.
  engine_.advance(12.5);
  for (const auto& c : connections_->all) c->connected = false;
  controller_->peerConnectivityChanged(device);
  // Exactly one submission shows that neither the first report nor the start of the period
  // submitted anything.
  ASSERT_EQ(metrics.submissions().size(), 1u);
  EXPECT_EQ(metrics.submissions()[0].name, "com.vexlo.HVX.LocalConnectedTime");
  EXPECT_EQ(metrics.submissions()[0].value, 12);
}

TEST_F(UTunDeliveryControllerTest, ScreenPowerDownAnnouncesEveryOtherPeerNotNearby) {
  auto listener = std::make_shared<DeliveryControllerTestListener>();
  controller_->addConnectivityDelegate(listener);
  controller_->setDeviceUniqueIDToCBUUID({{"dev-7", "BT-7"}});
  // Called directly instead of through the system monitor. dev-7 was never reported nearby, yet it
  // is announced as not nearby, so the announcement doesn't depend on an earlier one. The default
  // peer is missing from the list.
  controller_->systemScreenDidPowerDown();
  EXPECT_EQ(listener->calls, (std::vector<std::string>{"nearby dev-7 0"}));
}

// A peer's own nearby report reaches the listeners only while the screen is lit; a forced one
// always. The screen going dark announces every peer but the default one not nearby.
TEST_F(UTunDeliveryControllerTest, NearbyReportsFollowTheScreenUnlessForcedAndDarknessPowersPeersDown) {
  std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance();
  ASSERT_TRUE(monitor);
  auto listener = std::make_shared<DeliveryControllerTestListener>();
  controller_->addConnectivityDelegate(listener);
  controller_->setDeviceUniqueIDToCBUUID({{"dev-8", "BT-8"}});
  std::shared_ptr<hvx::tunneldelivery::HVXUTunPeer> peer = controller_->copyDevicePeerWithID("dev-8");
  ASSERT_TRUE(peer);
  struct Row {
    const char* what;
    bool lit;
    bool force;
    std::vector<std::string> announced;
  };
  // The only case that stays silent is a dark screen without force: the report is dropped if the
  // screen is dark and nobody insisted. The last row leaves the screen lit, which the second half
  // of the test needs.
  const std::vector<Row> rows = {
      {"lit", true, false, {"nearby dev-8 1"}},
      {"dark", false, false, {}},
      {"dark, forced", false, true, {"nearby dev-8 1"}},
      {"lit, forced", true, true, {"nearby dev-8 1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    monitor->setScreenLit(row.lit);
    engine_.runReady();
    // Set again in each row and only after the engine has run, because going dark marks the peer
    // not nearby. The calls are cleared after that for the same reason: the darkening itself
    // announces "nearby dev-8 0", which isn't the report under test.
    peer->setIsNearby(true);
    listener->calls.clear();
    controller_->peerNearbyStateChangedForceNotify(peer, row.force);
    EXPECT_EQ(listener->calls, row.announced);
  }

  std::shared_ptr<hvx::tunneldelivery::HVXUTunPeer> defaultPeer =
      controller_->copyDevicePeerWithID(std::string(HVXDeviceDefaultPairedDeviceUniqueID));
  ASSERT_TRUE(defaultPeer);
  defaultPeer->setIsNearby(true);
  listener->calls.clear();
  // The screen was lit by the last row, so this is a real change and the darkness handling runs.
  // dev-8 loses its nearness and is announced; the default peer, nearby as well, keeps its own and
  // isn't mentioned.
  ASSERT_TRUE(monitor->setScreenLit(false));
  engine_.runReady();
  EXPECT_EQ(listener->calls, (std::vector<std::string>{"nearby dev-8 0"}));
  EXPECT_FALSE(peer->isNearby());
  EXPECT_TRUE(defaultPeer->isNearby()) << "the default peer's nearness is the link manager's";
}

// With "DisableOTR" set, a pairing starts no timer and OTR never comes on.
TEST_F(UTunDeliveryControllerTest, DisableOTRKeepsOTROffAfterAPairing) {
  ASSERT_TRUE(QLSetDomainBoolForKey("com.vexlo.hvx", "DisableOTR", true));
  // The fixture's controller was created before the preference was set, so the test makes another
  // one after it.
  std::shared_ptr<DeliveryControllerUnderTest> controller = DeliveryControllerUnderTest::create();
  engine_.runReady();
  EXPECT_FALSE(controller->enableOTR());
  connections_->log->clear();
  controller->didAddPairedDevice(std::nullopt);
  EXPECT_FALSE(controller->hasOTRTimer());
  // Twice the sixty seconds after which a pairing otherwise switches OTR on. The log is shared by
  // both controllers' connections, so the loop below covers them all.
  engine_.advance(120);
  for (const std::string& line : *connections_->log) EXPECT_EQ(line.find("setEnableOTR YES"), std::string::npos) << line;
  EXPECT_FALSE(controller->otrInitialized());
}

TEST_F(UTunDeliveryControllerTest, OTRSwitchesOnSixtySecondsAfterTheLastAdditionAndNeverAfterARemoval) {
  // Reduces the log to the distinct values OTR was set to since the last call. Each connection
  // logs its own line, so three lines ending in "YES" give just {"YES"}, whatever the number of
  // connections. The value is the text after the last space.
  auto otrSwitches = [&] {
    engine_.runReady();
    std::vector<std::string> out;
    for (const std::string& line : *connections_->log) {
      if (line.find("setEnableOTR") != std::string::npos) out.push_back(line.substr(line.rfind(' ') + 1));
    }
    connections_->log->clear();
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  otrSwitches();
  controller_->didAddPairedDevice(std::nullopt);
  // Counted from the first addition, the second comes at 30 seconds and restarts the wait. At 89
  // seconds nothing has happened, though more than sixty have passed since the first; at 90, sixty
  // after the second, OTR goes on.
  engine_.advance(30);
  controller_->didAddPairedDevice(std::nullopt);
  engine_.advance(59);
  EXPECT_TRUE(otrSwitches().empty()) << "the second addition restarted the count";
  EXPECT_FALSE(controller_->otrInitialized());
  engine_.advance(1);
  EXPECT_EQ(otrSwitches(), std::vector<std::string>{"YES"});
  EXPECT_TRUE(controller_->otrInitialized());
  EXPECT_FALSE(controller_->hasOTRTimer());
  engine_.advance(120);
  EXPECT_TRUE(otrSwitches().empty()) << "fires once";

  controller_->didAddPairedDevice(std::nullopt);
  engine_.advance(30);
  // The removal comes 30 seconds into a new wait, with OTR still on from the first part. It
  // switches OTR off at once and drops the timer, so the following 120 seconds bring no "YES".
  controller_->didRemovePairedDevice(std::nullopt);
  EXPECT_EQ(otrSwitches(), std::vector<std::string>{"NO"});
  EXPECT_FALSE(controller_->hasOTRTimer());
  engine_.advance(120);
  EXPECT_TRUE(otrSwitches().empty());
  EXPECT_FALSE(controller_->otrInitialized());
}

TEST_F(UTunDeliveryControllerTest, VelithCandidatesConnectOneAtATimeUntilOneIsLocked) {
  const std::string bt = "BT-V";
  // Three devices share one Bluetooth ID, so they compete for the same connection. Candidates,
  // pending peer and locked peer are all kept per Bluetooth ID, which is why the calls below pass
  // bt.
  controller_->setDeviceUniqueIDToCBUUID({{"X", bt}, {"Y", bt}, {"Z", bt}});
  auto count = [&](const std::string& id, int32_t value) { controller_->copyDevicePeerWithID(id)->setVelithConnectCount(value); };
  std::vector<std::string> callbacks;
  // The callbacks only note their name. The ID is captured by value because they run after offer
  // has returned.
  auto offer = [&](const std::string& id) {
    controller_->addVelithPeerBtUUIDConnectBlockFailureBlock(
        id, bt, [&callbacks, id] { callbacks.push_back("connect " + id); },
        [&callbacks, id] { callbacks.push_back("fail " + id); });
  };
  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> callbacks;
    std::optional<std::string> pending;
    std::optional<std::string> locked;
  };
  // State carries over from step to step. With counts 1 and 0, Y takes over from X; at 1 and 1
  // nothing changes, as the other must have strictly fewer. With Y at 2 and X and Z both at 1, X
  // wins because it was offered before Z; having failed once didn't remove it. The lock then goes
  // to Y although X is pending.
  const std::vector<Step> steps = {
      {"the first candidate connects at once", [&] { offer("X"); }, {"connect X"}, "X", std::nullopt},
      {"the second waits", [&] { offer("Y"); }, {}, "X", std::nullopt},
      {"offered twice: ignored", [&] { offer("Y"); }, {}, "X", std::nullopt},
      {"the default paired device is refused",
       [&] {
         controller_->addVelithPeerBtUUIDConnectBlockFailureBlock(
             std::string(HVXDeviceDefaultPairedDeviceUniqueID), "BT-D", [&] { callbacks.push_back("connect D"); },
             [] {});
       },
       {}, "X", std::nullopt},
      {"fewer connects win: X fails before Y connects",
       [&] {
         count("X", 1);
         count("Y", 0);
         controller_->tryNextVelithPeer(bt);
       },
       {"fail X", "connect Y"}, "Y", std::nullopt},
      {"no candidate with fewer connects keeps Y",
       [&] {
         count("Y", 1);
         controller_->tryNextVelithPeer(bt);
       },
       {}, "Y", std::nullopt},
      {"of a tie the earlier candidate",
       [&] {
         offer("Z");
         count("Y", 2);
         count("X", 1);
         count("Z", 1);
         controller_->tryNextVelithPeer(bt);
       },
       {"fail Y", "connect X"}, "X", std::nullopt},
      {"locking clears the candidates", [&] { controller_->lockVelithPeerBtUUID("Y", bt); }, {}, std::nullopt, "Y"},
      {"a second lock is ignored", [&] { controller_->lockVelithPeerBtUUID("X", bt); }, {}, std::nullopt, "Y"},
      {"trying the next while locked does nothing", [&] { controller_->tryNextVelithPeer(bt); }, {},
       std::nullopt, "Y"},
      {"unlocking", [&] { controller_->unlockVelithPeer(bt); }, {}, std::nullopt, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    callbacks.clear();
    step.act();
    // Checked before the engine runs: a callback made directly inside the step would be caught
    // here.
    EXPECT_TRUE(callbacks.empty()) << "callbacks run later, on main";
    engine_.runReady();
    EXPECT_EQ(callbacks, step.callbacks);
    EXPECT_EQ(controller_->pendingVelithPeerID(bt), step.pending);
    EXPECT_EQ(controller_->lockedVelithPeerID(bt), step.locked);
  }
  // The counts were set to 1, 2 and 1 in the tie step; after the lock and unlock all are back at
  // 0, so the next round starts even.
  for (const char* id : {"X", "Y", "Z"}) EXPECT_EQ(controller_->copyDevicePeerWithID(id)->velithConnectCount(), 0) << id;
}

TEST_F(UTunDeliveryControllerTest, OnlySessionPeersCarryPhoneVelithMessages) {
  // SESSION-1 stands for a session peer and dev-8 for a plain device peer; only the first
  // qualifies. The session can also be found from its Bluetooth ID BT-3.
  send({{"uri-s", deliveryControllerDestination("dev-3", "BT-3", "SESSION-1")}});
  controller_->setDeviceUniqueIDToCBUUID({{"dev-8", "BT-8"}});
  EXPECT_TRUE(controller_->isPeerForPhoneVelithLocalMessage("SESSION-1"));
  EXPECT_FALSE(controller_->isPeerForPhoneVelithLocalMessage("BT-8"));
  EXPECT_EQ(controller_->sessionIDforPeer("BT-3"), std::optional<std::string>("SESSION-1"));
}

TEST_F(UTunDeliveryControllerTest, CloudSupportFollowsTheServiceMinimumAndSwapletTurnsItOff) {
  auto pairing = std::make_shared<DeliveryControllerTestPairing>();
  // Installed after the controller was created, so this works only because the controller looks
  // the pairing manager up when it updates the cloud state.
  hvx::Instances::installForTesting<::HVXPairingManager>(pairing);
  const auto peer = controller_->copyDevicePeerWithID(std::string(HVXDeviceDefaultPairedDeviceUniqueID));
  ASSERT_NE(peer, nullptr);
  // The two values sit on either side of the limit: 2 leaves cloud delivery off and 3 turns it on.
  // The order matters, since ending with it on is what makes the switch-off by prepareForSwaplet
  // visible.
  for (const auto& [minimum, supported] : {std::pair<uint64_t, bool>{2, false}, std::pair<uint64_t, bool>{3, true}}) {
    SCOPED_TRACE(minimum);
    pairing->serviceMinimum = minimum;
    // Changing the number informs nobody, so the peer has to be updated explicitly.
    controller_->updatecloudDeliveryStateOnDefaultPeer();
    EXPECT_EQ(peer->supportsCloudUrgentConnection(), supported);
    EXPECT_EQ(peer->supportsCloudDefaultConnection(), supported);
  }
  controller_->prepareForSwaplet();
  EXPECT_FALSE(peer->supportsCloudUrgentConnection());
  EXPECT_FALSE(peer->supportsCloudDefaultConnection());
  EXPECT_FALSE(controller_->localSetupInProgress());
}

// Whether a message came inside the paired device's OTR session: only for the default paired
// device, only over its local connection of the message's priority, only while that connection
// has OTR on. Each row sets OTR on the connections it names (of every peer) and asks from main.
TEST_F(UTunDeliveryControllerTest, OnlyTheDefaultPeersLocalConnectionOfThePriorityWithOTROnVouchesForAMessage) {
  const std::string defaultID(HVXDeviceDefaultPairedDeviceUniqueID);
  controller_->setDeviceUniqueIDToCBUUID({{"dev-9", "BT-9"}});
  ASSERT_NE(controller_->copyDevicePeerWithID("dev-9"), nullptr);
  constexpr int64_t kLocal = 1;
  constexpr int64_t kCloud = 2;
  enum class OTR { everywhere, nowhere, urgentOnly, cloudOnly };
  struct Row {
    const char* name;
    std::string deviceID;
    int64_t priority;
    int64_t connectionType;
    OTR otr;
    bool encrypted;
  };
  const std::vector<Row> rows = {
      {"default device, urgent local connection with OTR", defaultID, 300, kLocal, OTR::everywhere, true},
      {"default device, default-priority local connection", defaultID, 200, kLocal, OTR::everywhere, true},
      {"default device, sync local connection", defaultID, 100, kLocal, OTR::everywhere, true},
      {"OTR off on every connection", defaultID, 300, kLocal, OTR::nowhere, false},
      {"a cloud message, though its cloud connection has OTR", defaultID, 300, kCloud, OTR::everywhere, false},
      {"a cloud message of 200", defaultID, 200, kCloud, OTR::cloudOnly, false},
      {"the connection of the message's priority, not another one's", defaultID, 200, kLocal, OTR::urgentOnly, false},
      {"the urgent connection alone has OTR: its own messages", defaultID, 300, kLocal, OTR::urgentOnly, true},
      {"a priority no connection has", defaultID, 150, kLocal, OTR::everywhere, false},
      {"no priority", defaultID, 0, kLocal, OTR::everywhere, false},
      {"another device's peer, its connections with OTR", "dev-9", 300, kLocal, OTR::everywhere, false},
      {"an unknown device", "dev-unknown", 300, kLocal, OTR::everywhere, false},
      {"an empty device ID", "", 300, kLocal, OTR::everywhere, false},
  };
  // Sets the flag on the connections of every peer, not only the default one. The dev-9 row is
  // therefore refused because of its device, not because its connections lack OTR. With
  // urgentOnly, a local message of 300 is vouched for and one of 200 is not.
  const auto setOTR = [&](OTR otr) {
    for (const auto& c : connections_->all) {
      const bool urgentLocal = c->priority == 300 && !c->cloud;
      c->otrEnabled =
          otr == OTR::everywhere || (otr == OTR::urgentOnly && urgentLocal) || (otr == OTR::cloudOnly && c->cloud);
    }
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    setOTR(row.otr);
    EXPECT_EQ(controller_->isEncryptedConnectionForDeviceIDPriorityConnectionType(row.deviceID, row.priority,
                                                                                  row.connectionType),
              row.encrypted);
  }

  // Asked on the priority's queue (where a received message is handled) it reads the connection
  // there; from another priority's queue it cannot wait, and answers no.
  setOTR(OTR::everywhere);
  // Both flags start as the opposite of the expected answer, so a block that never ran would fail
  // its check. OTR is on everywhere here, which leaves the queue as the only difference between
  // the two.
  bool onItsQueue = false;
  onQueue(300, [&] {
    onItsQueue = controller_->isEncryptedConnectionForDeviceIDPriorityConnectionType(defaultID, 300, kLocal);
  });
  EXPECT_TRUE(onItsQueue);
  bool onAnotherQueue = true;
  onQueue(200, [&] {
    onAnotherQueue = controller_->isEncryptedConnectionForDeviceIDPriorityConnectionType(defaultID, 300, kLocal);
  });
  EXPECT_FALSE(onAnotherQueue);

  // Without the default peer nothing vouches.
  controller_->removeUTunPeerWithDeviceUniqueIDBtuuidReason("", std::nullopt, 7);
  engine_.runReady();
  EXPECT_FALSE(controller_->isEncryptedConnectionForDeviceIDPriorityConnectionType(defaultID, 300, kLocal));
}

TEST_F(UTunDeliveryControllerTest, QueuedIncomingCountIsTheDelegatesAnswer) {
  EXPECT_TRUE(controller_->queuedIncomingMessageDictionary().empty()) << "the delegate answers none";
  delegate_->queuedIncoming = hvx::ValueDictionary{{"com.vexlo.a", hvx::Value(int64_t{2})}};
  EXPECT_EQ(controller_->queuedIncomingMessageDictionary(), *delegate_->queuedIncoming);
  // Two questions to the controller made two to the delegate: the answer isn't cached, and a
  // change on the delegate's side shows at the next call.
  EXPECT_EQ(std::count(delegate_->calls.begin(), delegate_->calls.end(), "queuedIncoming"), 2);
  controller_->setDelegate({});
  EXPECT_TRUE(controller_->queuedIncomingMessageDictionary().empty()) << "without a delegate";
}
