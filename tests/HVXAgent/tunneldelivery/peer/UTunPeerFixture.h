/*
 * Runs one tunnel peer on a test engine whose queues move only when pumped, with recording fakes
 * in place of its neighbours. SetUp installs the fakes as shared instances before makePeer builds
 * the peer, which is handed none of them directly except its delegate. The factory fake supplies
 * connections that write to one common log and check that they are used on the queue of their own
 * priority. A test sets the fakes' fields, calls the peer, drains the engine and reads the
 * records. TearDown releases the peer and drains again before the instances are reset.
 */
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/links/api/HVXRZLinkManager.h"
#include "HVXAgent/regcontroller/api/HVXVoltrix.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunConnection.h"
#include "HVXAgent/tunneldelivery/peer/HVXUTunPeer.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXLocalDeliveryMessage.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/runtime/TestEngine.h"
#include "platform/weaklink/WeakLinkRegistry.h"
#include "tests/HVXAgent/links/fakes/QuietRZLinkManager.h"
#include "tests/HVXAgent/tunnel/fakes/RecordingUTunController.h"
#include "tests/HVXAgent/tunneldelivery/FakeUTunDeliveryController.h"

namespace hvx::test {

// The three priority queues over serial queues of the test engine.
class UTunPeerTestQueues final : public ::HVXDaemonPriorityQueueController {
 public:
  // Only the three exact values have a queue. Any other fails the test without stopping it, and
  // sync is returned so the caller still gets a usable queue.
  platform::Queue queueForPriority(int64_t priority) const override {
    if (priority == 100) return sync_;
    if (priority == 200) return default_;
    if (priority == 300) return urgent_;
    ADD_FAILURE() << "no queue for priority " << priority;
    return sync_;
  }
  // Unlike queueForPriority, this accepts any value: 200 gives the default queue, while 0 or 250
  // gives main without a failure.
  platform::Queue _queueForImplicitPriority(int64_t priority) const override {
    return priority == 100 || priority == 200 || priority == 300 ? queueForPriority(priority)
                                                                 : platform::Queue::main();
  }
  void performBlockWithImplicitPriority(Block block, int32_t priority) const override {
    _queueForImplicitPriority(priority).async(std::move(block));
  }
  void performBlockSyncPriority(Block block) const override { sync_.async(std::move(block)); }
  void performBlockDefaultPriority(Block block) const override { default_.async(std::move(block)); }
  void performBlockUrgentPriority(Block block) const override { urgent_.async(std::move(block)); }
  void performBlockMainQueue(Block block) const override { platform::Queue::main().async(std::move(block)); }
  // Goes through the strict lookup, so an unknown priority is a test failure here and not a move
  // to main.
  void performBlockWithPriorityPriority(Block block, int32_t priority) const override {
    queueForPriority(priority).async(std::move(block));
  }
  // Waits for the block, so results it writes through captured references are ready on return. The
  // caller must be on main; a breach is reported, but the block still runs.
  void performBlockSYNCHRONOUSLYWithPriorityPriority(Block block, int32_t priority) const override {
    assertRunningOnMain();
    queueForPriority(priority).sync(std::move(block));
  }
  // A failed expectation does not end the test, so the code after the assertion still runs.
  void assertRunningWithPriority(int64_t priority) const override {
    EXPECT_TRUE(queueForPriority(priority).isCurrent()) << "not on the queue of " << priority;
  }
  void assertRunningOnMain() const override { EXPECT_TRUE(platform::Queue::main().isCurrent()) << "not on main"; }

 private:
  platform::Queue sync_ = platform::Queue::serial("test.utunpeer.sync");
  platform::Queue default_ = platform::Queue::serial("test.utunpeer.default");
  platform::Queue urgent_ = platform::Queue::serial("test.utunpeer.urgent");
};

// A message connection that records, in one log shared by the peer's five, each operation the
// peer asks of it ("<display name> <operation>"), and notes any that ran off its priority queue.
class RecordingUTunConnection final : public ::HVXUTunConnection {
 public:
  // Making a connection logs nothing. The priority given here also decides which queue the later
  // calls are checked against.
  RecordingUTunConnection(std::string displayName, std::string fullIdentifier, int64_t socketPriority,
                          bool isCloud, std::optional<std::string> btUUID,
                          std::shared_ptr<std::vector<std::string>> log, std::shared_ptr<UTunPeerTestQueues> queues)
      : name(std::move(displayName)),
        identifier(std::move(fullIdentifier)),
        priority(socketPriority),
        cloud(isCloud),
        cbuuid(std::move(btUUID)),
        log_(std::move(log)),
        queues_(std::move(queues)) {}

  // These configuration setters and setDelegate only store: they write no log line and check no
  // queue, so the peer can call them while it sets a connection up. Tests read the fields
  // afterwards.
  void setSupportsLegacyOTRSessionToken(bool v) override { legacyToken = v; }
  void setMaxQueueSize(uint64_t v) override { maxQueueSize = v; }
  void setSupportedMessageTypes(std::vector<int64_t> t) override { types = std::move(t); }
  // Reads check the queue but stay out of the log, so the peer can ask as often as it likes
  // without disturbing an expected sequence of operations.
  std::vector<int64_t> supportedMessageTypes() const override {
    checkQueue("supportedMessageTypes");
    return types;
  }
  void setDelegate(std::weak_ptr<HVXUTunConnectionDelegate> d) override { delegate = std::move(d); }
  // Logged on each call even when the value does not change, so enabling twice gives two lines.
  void setEnabled(bool v) override {
    record(std::string("setEnabled ") + (v ? "YES" : "NO"));
    enabled = v;
  }
  // An absent identifier is logged as "none", which keeps it apart from any real value.
  void setCbuuid(const std::optional<std::string>& v) override {
    record("setCbuuid " + v.value_or("none"));
    cbuuid = v;
  }
  // Leaves only a log line; no field keeps the value.
  void setIsAlwaysConnected(bool v) override { record(std::string("setIsAlwaysConnected ") + (v ? "YES" : "NO")); }
  // Fixed at construction, so it may be read from any queue.
  bool isCloudEnabled() const override { return cloud; }
  bool isConnected() const override {
    checkQueue("isConnected");
    return connected;
  }
  bool isEmpty() const override {
    checkQueue("isEmpty");
    return empty;
  }
  // Questions go to their own list, not the log. The answer is whatever the test put in hasSpace,
  // whichever class is asked about.
  bool hasSpaceForMessagesWithDataProtectionClass(uint32_t dataProtectionClass) const override {
    checkQueue("hasSpace");
    askedForSpace.push_back(dataProtectionClass);
    return hasSpace;
  }
  // Keeps the message but never completes it, so a completion code seen by a test did not come
  // from this connection.
  void sendMessage(const std::shared_ptr<HVXLocalDeliveryMessage>& m) override {
    record("sendMessage");
    sent.push_back(m);
  }
  void sendAckForMessageWithSequenceNumber(uint32_t n) override { record("ack " + std::to_string(n)); }
  void cancelMessageID(const std::string& id) override { record("cancelMessageID " + id); }
  void flushAllMessagesForReason(int64_t r) override { record("flush " + std::to_string(r)); }
  void dropDisallowedMessages() override { record("dropDisallowedMessages"); }
  void trafficClassesChanged() override { record("trafficClassesChanged"); }
  void clearStats() override { record("clearStats"); }
  void setEnableOTR(bool v) override {
    record(std::string("setEnableOTR ") + (v ? "YES" : "NO"));
    otrEnabled = v;
  }
  // As the real connection: encrypted exactly while OTR is on.
  bool isEncryptedConnection() const override {
    checkQueue("isEncryptedConnection");
    return otrEnabled;
  }
  void setIsPeerAwake(bool v) override { record(std::string("setIsPeerAwake ") + (v ? "YES" : "NO")); }
  // The completion is kept, not called, so a test decides when negotiation ends and with what
  // result. Entries stand in the order of the requests.
  void forceOTRNegotiationPriorityCompletionBlock(const std::string& topic, int64_t p,
                                                  OTRNegotiationCompletion completion) override {
    record("forceOTRNegotiation " + topic + " " + std::to_string(p));
    otrCompletions.push_back(std::move(completion));
  }
  void admissionPolicyChangedForTopicAllowed(const std::string& topic, bool allowed) override {
    record("admission " + topic + (allowed ? " YES" : " NO"));
  }
  // The four statistics reads return copies of dictionaries the test fills in beforehand; nothing
  // the connection does changes them.
  hvx::ValueDictionary queueStatistics() const override {
    checkQueue("queueStatistics");
    return queueStats;
  }
  hvx::ValueDictionary sendingMessageStatistics() const override {
    checkQueue("sendingMessageStatistics");
    return sendingStats;
  }
  hvx::ValueDictionary cumulativeOutgoingStatistics() const override {
    checkQueue("cumulativeOutgoingStatistics");
    return outgoingStats;
  }
  hvx::ValueDictionary cumulativeIncomingStatistics() const override {
    checkQueue("cumulativeIncomingStatistics");
    return incomingStats;
  }

  const std::string name;
  const std::string identifier;
  const int64_t priority;
  const bool cloud;
  std::optional<std::string> cbuuid;
  // This and the next two fields start at values the peer is expected to overwrite, so a forgotten
  // setting shows up in a test.
  bool legacyToken = false;
  uint64_t maxQueueSize = 0;
  std::vector<int64_t> types;
  std::weak_ptr<HVXUTunConnectionDelegate> delegate;
  bool enabled = false;
  bool otrEnabled = false;
  bool connected = false;
  // A new connection has nothing queued and has room. Tests change these fields to script other
  // answers.
  bool empty = true;
  bool hasSpace = true;
  // Mutable because the room question is a const method that still has to note what it was asked.
  mutable std::vector<uint32_t> askedForSpace;
  std::vector<std::shared_ptr<HVXLocalDeliveryMessage>> sent;
  // Each entry stays until the test takes it, since nothing here runs or removes one.
  std::vector<OTRNegotiationCompletion> otrCompletions;
  hvx::ValueDictionary queueStats, sendingStats, outgoingStats, incomingStats;

 private:
  // The failure names the connection and the operation, for example "sync isEmpty off its queue".
  // It is not fatal, so the operation still goes ahead.
  void checkQueue(const std::string& op) const {
    EXPECT_TRUE(queues_->queueForPriority(priority).isCurrent()) << name << " " << op << " off its queue";
  }
  // An operation made on the wrong queue is still logged after the failure is noted, so the order
  // of the log stays complete.
  void record(const std::string& op) {
    checkQueue(op);
    log_->push_back(name + " " + op);
  }
  std::shared_ptr<std::vector<std::string>> log_;
  std::shared_ptr<UTunPeerTestQueues> queues_;
};

// Makes recording connections and keeps them by display name.
class RecordingUTunConnectionFactory final : public ::HVXUTunConnectionFactory {
 public:
  // The queues are passed on to each connection made, so their checks use the same queue objects
  // the peer gets from the priority controller.
  explicit RecordingUTunConnectionFactory(std::shared_ptr<UTunPeerTestQueues> queues) : queues_(std::move(queues)) {}

  // The unique ID is accepted but not kept, so tests cannot see it through this fake.
  std::shared_ptr<::HVXUTunConnection> initWithIdentifierSocketPriorityBtUUIDUniqueIDIncomingServiceMapOutgoingServiceMapIsCloudEnabled(
      const std::string& identifier, int64_t priority, const std::optional<std::string>& btUUID, const std::string&,
      const std::shared_ptr<HVXUTunPeerServiceMap>& incoming, const std::shared_ptr<HVXUTunPeerServiceMap>& outgoing,
      bool cloud) override {
    // The leading dash and the match at the very end keep these apart: "UTunDelivery-UrgentCloud"
    // does not end in "-Urgent". Looking anywhere in the text would go wrong for the default
    // paired device, whose own identifier already contains "-Default".
    static const std::map<std::string, std::string> kNames = {{"-Urgent", "urgent"},
                                                              {"-UrgentCloud", "urgentCloud"},
                                                              {"-Default", "default"},
                                                              {"-DefaultCloud", "defaultCloud"},
                                                              {"-Sync", "sync"}};
    // Stays empty for an unknown suffix, and a lookup by the expected display name then throws.
    std::string name;
    for (const auto& [suffix, display] : kNames) {
      if (identifier.ends_with(suffix)) name = display;
    }
    auto c = std::make_shared<RecordingUTunConnection>(name, identifier, priority, cloud, btUUID, log,
                                                       queues_);
    // Added together with order, so the same index in both lists belongs to the same connection.
    maps.push_back({incoming, outgoing});
    // The strong reference keeps a connection alive for inspection after the peer has gone. A
    // second peer's connections would replace the entries here, while order and maps keep growing.
    byName[c->name] = c;
    order.push_back(c->name);
    return c;
  }

  // The connections hold this same pointer, so the log has to be cleared in place; a new vector
  // here would no longer receive their lines.
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
  std::map<std::string, std::shared_ptr<RecordingUTunConnection>> byName;
  // Kept separately because the map iterates by name and loses the order of creation.
  std::vector<std::string> order;
  std::vector<std::pair<std::shared_ptr<HVXUTunPeerServiceMap>, std::shared_ptr<HVXUTunPeerServiceMap>>> maps;

 private:
  std::shared_ptr<UTunPeerTestQueues> queues_;
};

// The proximity link manager as far as the peers use it: it keeps the observers added, and a
// removal drops the one named and every gone one, as the real manager does.
class UTunPeerTestRZLinkManager final : public hvx::links::testing::QuietRZLinkManager {
 public:
  // Held weakly, so being registered does not keep the peer alive and a test's reset really
  // destroys it.
  void addConnectivityDelegate(std::weak_ptr<HVXRZLinkManagerConnectivityDelegate> d) override {
    observers.push_back(std::move(d));
  }
  void removeConnectivityDelegate(const std::shared_ptr<HVXRZLinkManagerConnectivityDelegate>& d) override {
    ++removals;
    // While a peer is being destroyed its weak entry has already expired and can no longer be
    // matched against a live pointer. The expired test is what takes it off the list then.
    std::erase_if(observers, [&](const auto& held) { return held.expired() || held.lock() == d; });
  }

  std::vector<std::weak_ptr<HVXRZLinkManagerConnectivityDelegate>> observers;
  // Counts the calls, including one that erases nothing.
  int removals = 0;
};

// The delivery controller's Velith lock: the test sets the holders; offers are recorded.
class UTunPeerTestDeliveryController final : public FakeUTunDeliveryController {
 public:
  // The two blocks stay here until a test runs one of them, so it can play out either outcome at a
  // moment of its choosing.
  struct Offer {
    std::string uniqueID;
    std::string btUUID;
    std::function<void()> connect;
    std::function<void()> failure;
  };
  // The peers by device ID the link acknowledgement asks for.
  std::shared_ptr<::HVXUTunPeer> copyPeerWithID(const std::string& deviceID) const override {
    // An unknown device ID gives null.
    auto it = peersByID.find(deviceID);
    return it == peersByID.end() ? nullptr : it->second;
  }
  // These references are strong: a peer placed here outlives the fixture's reset of peer_ until
  // the entry is removed or the controller goes.
  std::map<std::string, std::shared_ptr<::HVXUTunPeer>> peersByID;
  // Absent means that nobody holds the lock for this identifier; a present value is the holder's
  // ID.
  std::optional<std::string> lockedVelithPeerID(const std::string& identifier) const override {
    auto it = locks.find(identifier);
    return it == locks.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void addVelithPeerBtUUIDConnectBlockFailureBlock(const std::string& uniqueID, const std::string& btUUID,
                                                   std::function<void()> connect,
                                                   std::function<void()> failure) override {
    // Returns with neither block called, so a peer that has made its offer stays waiting.
    offers.push_back({uniqueID, btUUID, std::move(connect), std::move(failure)});
  }

  std::map<std::string, std::string> locks;
  std::vector<Offer> offers;
};

// What the peer reports to its delegate, one line per call.
class RecordingUTunPeerDelegate final : public HVXUTunPeerDelegate {
 public:
  void peerNearbyStateChangedForceNotify(const std::shared_ptr<::HVXUTunPeer>&, bool force) override {
    calls.push_back(std::string("nearby ") + (force ? "YES" : "NO"));
  }
  void peerConnectivityChanged(const std::shared_ptr<::HVXUTunPeer>&) override { calls.push_back("connectivity"); }
  // Only topic, command, message ID, priority and connection type reach the line, as in "data t 7
  // 11 200 2". The payload, sender, flags and response identifiers are left out, so a test that
  // cares about those needs another check.
  void peerDataReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
      const std::shared_ptr<::HVXUTunPeer>&, const hvx::Data&, const std::string& topic, int64_t command,
      const std::optional<std::string>&, uint32_t messageID, bool, bool, const std::optional<std::string>&,
      const std::optional<std::string>&, int64_t priority, bool, int64_t connectionType) override {
    calls.push_back("data " + topic + " " + std::to_string(command) + " " + std::to_string(messageID) + " " +
                    std::to_string(priority) + " " + std::to_string(connectionType));
  }
  // Same layout as the data line but without a command: "ack t 5 300 2" is message 5 at priority
  // 300 on connection type 2.
  void peerReceivedAppLevelAckWithTopicFromIDMessageIDPeerResponseIdentifierPriorityConnectionType(
      const std::shared_ptr<::HVXUTunPeer>&, const std::string& topic, const std::optional<std::string>&,
      uint32_t messageID, const std::optional<std::string>&, int64_t priority, int64_t connectionType) override {
    calls.push_back("ack " + topic + " " + std::to_string(messageID) + " " + std::to_string(priority) + " " +
                    std::to_string(connectionType));
  }
  void peerHasSpaceForNonUrgentMessagesPriorityDataProtectionClass(const std::shared_ptr<::HVXUTunPeer>&,
                                                                  int64_t priority, uint32_t cls) override {
    calls.push_back("nonUrgentSpace " + std::to_string(priority) + " " + std::to_string(cls));
  }
  // Uses a different first word from the call without types, so a test can tell which of the two
  // the peer chose.
  void peerHasSpaceForNonUrgentMessagesPriorityDataProtectionClassWithTypes(const std::shared_ptr<::HVXUTunPeer>&,
                                                                           int64_t priority, uint32_t cls,
                                                                           const std::vector<int64_t>& types) override {
    calls.push_back("nonUrgentSpaceWithTypes " + std::to_string(priority) + " " + std::to_string(cls) + " " +
                    typesText(types));
  }
  // This callback has no priority argument; the number after the word is the data protection
  // class.
  void peerHasSpaceForUrgentMessagesDataProtectionClassWithTypes(const std::shared_ptr<::HVXUTunPeer>&, uint32_t cls,
                                                                const std::vector<int64_t>& types) override {
    calls.push_back("urgentSpace " + std::to_string(cls) + " " + typesText(types));
  }
  static std::string typesText(const std::vector<int64_t>& types) {
    std::string out;
    // The comma goes in front of each item except the first: 7 and 8 become "7,8". An empty list
    // gives empty text, which leaves the caller's line ending in a space.
    for (int64_t t : types) out += (out.empty() ? "" : ",") + std::to_string(t);
    return out;
  }

  std::vector<std::string> calls;
};

// The payload is a copy, so an event can be read after the call that logged it has returned.
struct UTunPeerPowerLogEvent {
  std::string name;
  hvx::ValueDictionary payload;
};

// One list for the whole test process, since the hooks below are plain functions with no fixture
// to write to. It therefore outlives each test and is cleared in both SetUp and TearDown.
inline std::vector<UTunPeerPowerLogEvent>& utunPeerPowerLog() {
  static std::vector<UTunPeerPowerLogEvent> events;
  return events;
}
// Says yes to everything, so no event is held back before it reaches the recorder.
inline bool utunPeerPowerLogWants(int32_t, const std::string&) { return true; }
// Keeps the name and payload; the number in front and the trailing pointer are dropped.
inline void utunPeerPowerLogRecord(int32_t, const std::string& name, const hvx::ValueDictionary& payload,
                                   const void*) {
  utunPeerPowerLog().push_back({name, payload});
}

inline const std::string kUTunPeerTestBtUUID = "6F1C2A4E-0B6D-4C1E-9E0A-2B6C1D3E4F50";
inline const std::string kUTunPeerTestVelithID = "velith-device-1";

// A peer on the test engine with recording connections, the fakes of its neighbours and a
// recording power-log service.
class UTunPeerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fakes have to be in place before makePeer runs, because the peer receives none of them
    // as arguments.
    hvx::Instances::installForTesting<::HVXDaemonPriorityQueueController>(queues_);
    hvx::Instances::installForTesting<::HVXUTunConnectionFactory>(factory_);
    hvx::Instances::installForTesting<::HVXRZLinkManager>(rz_);
    hvx::Instances::installForTesting<::HVXUTunDeliveryController>(controller_);
    hvx::Instances::installForTesting<::HVXUTunController>(tunnel_);
    auto registry = hvx::WeakLinkRegistry::shared();
    // The registry stores one general function type, so the compiler cannot check the signature.
    // The parameter lists of the two hooks must stay exactly as the calling code casts them back.
    registry->registerSymbol("Voltrix", "VTShouldLogRegisteredEvent",
                             reinterpret_cast<hvx::WeakLinkedFunction>(&utunPeerPowerLogWants));
    registry->registerSymbol("Voltrix", "VTLogRegisteredEvent",
                             reinterpret_cast<hvx::WeakLinkedFunction>(&utunPeerPowerLogRecord));
    utunPeerPowerLog().clear();
  }
  void TearDown() override {
    // The order matters: the peer goes first and the engine is drained while the fakes are still
    // installed, so what its teardown posts, such as leaving the link manager, still finds them.
    // The second drain runs whatever the reset left behind.
    peer_.reset();
    engine_.runReady();
    hvx::Instances::resetForTesting();
    engine_.runReady();
    utunPeerPowerLog().clear();
  }

  // A Velith peer (with a Bluetooth identifier) or the default paired device's peer (without).
  void makePeer(bool defaultPairedDevice) {
    // The two kinds behave differently later: the Velith peer enables a connection as it sends,
    // while the default paired device's peer does so only after enableConnection.
    peer_ = defaultPairedDevice
                ? hvx::tunneldelivery::HVXUTunPeer::initWithIdentifierBtUUIDUniqueID(
                      "UTunDelivery-Default", std::nullopt, std::string(HVXDeviceDefaultPairedDeviceUniqueID))
                : hvx::tunneldelivery::HVXUTunPeer::initWithIdentifierBtUUIDUniqueID("UTunDelivery", kUTunPeerTestBtUUID,
                                                                                   kUTunPeerTestVelithID);
    ASSERT_NE(peer_, nullptr);
    peer_->setDelegate(delegate_);
    // Runs what construction posted, including the registration with the link manager, before the
    // log is emptied. Tests thus start with a settled peer and no leftover lines.
    engine_.runReady();
    log().clear();
  }
  // Throws for an unknown name, where operator[] would add a null entry and hand back a reference
  // to nothing.
  RecordingUTunConnection& c(const std::string& name) { return *factory_->byName.at(name); }
  std::vector<std::string>& log() { return *factory_->log; }
  // Runs what is posted and gives the log since the last call.
  std::vector<std::string> takeLog() {
    // Draining comes first, so lines from steps still waiting are part of the result. The shared
    // vector is then emptied in place because the connections keep writing to it.
    engine_.runReady();
    std::vector<std::string> out = log();
    log().clear();
    return out;
  }
  // Runs `body` on the priority's queue, as the delivery controller calls there.
  void onQueue(int64_t priority, const std::function<void()>& body) {
    // The block owns a copy of body, and the drain below runs it before this method returns, so
    // the body may capture a test's locals by reference. Whatever it posts to other queues runs in
    // the same drain.
    queues_->queueForPriority(priority).async([body] { body(); });
    engine_.runReady();
  }
  std::shared_ptr<HVXLocalDeliveryMessage> message(bool requireBluetooth, std::vector<int64_t>* codes = nullptr) {
    auto m = std::make_shared<HVXLocalDeliveryMessage>();
    m->setRequireBluetooth(requireBluetooth);
    m->setToDeviceID("device-7");
    // The block keeps a bare pointer, so the vector must outlive the message. Without codes no
    // completion is set at all.
    if (codes) m->setCompletionBlock([codes](int64_t code, const std::optional<std::string>&) { codes->push_back(code); });
    return m;
  }
  // Builds the nested form of the statistics, topic to counter to value: a topic "t" with the pair
  // "sent", 3 becomes a dictionary holding "t", whose own dictionary maps "sent" to 3.
  static hvx::ValueDictionary stats(
      std::initializer_list<std::pair<std::string, std::vector<std::pair<std::string, uint64_t>>>> topics) {
    hvx::ValueDictionary out;
    for (const auto& [topic, counters] : topics) {
      hvx::ValueDictionary entry;
      for (const auto& [key, value] : counters) entry.set(key, value);
      out.set(topic, hvx::Value(std::move(entry)));
    }
    return out;
  }

  // Declared first, so the engine exists before the queues are made and is destroyed after every
  // other member of the fixture.
  platform::TestEngine engine_;
  std::shared_ptr<UTunPeerTestQueues> queues_ = std::make_shared<UTunPeerTestQueues>();
  // Its initializer uses queues_, which must therefore stay declared above it.
  std::shared_ptr<RecordingUTunConnectionFactory> factory_ = std::make_shared<RecordingUTunConnectionFactory>(queues_);
  std::shared_ptr<UTunPeerTestRZLinkManager> rz_ = std::make_shared<UTunPeerTestRZLinkManager>();
  std::shared_ptr<UTunPeerTestDeliveryController> controller_ = std::make_shared<UTunPeerTestDeliveryController>();
  // The tunnel controller's statistics and preferences as the peers use them.
  std::shared_ptr<hvx::tunnel::testing::RecordingUTunController> tunnel_ =
      std::make_shared<hvx::tunnel::testing::RecordingUTunController>();
  std::shared_ptr<RecordingUTunPeerDelegate> delegate_ = std::make_shared<RecordingUTunPeerDelegate>();
  // Declared last, so even without the reset in TearDown the peer would be destroyed before the
  // fakes it works with.
  std::shared_ptr<hvx::tunneldelivery::HVXUTunPeer> peer_;
};

}  // namespace hvx::test
