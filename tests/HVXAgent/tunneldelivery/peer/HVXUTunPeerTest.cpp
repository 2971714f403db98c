// A tunnel peer's connections: how they are made, chosen, asked for room, aggregated and
// switched on and off, and what the peer reports of them.

#include <gtest/gtest.h>

#include "tests/HVXAgent/tunneldelivery/peer/UTunPeerFixture.h"

namespace {

using hvx::test::RecordingUTunConnection;
using Log = std::vector<std::string>;

// Tests script the recording connections by writing their plain fields, such as connected and
// hasSpace, then read what the peer did from the shared log, the connections or the delegate's
// calls. Posted work runs only when the test engine is pumped, so takeLog and onQueue mark the
// points where earlier posts take effect.
class UTunPeerConnectionsTest : public hvx::test::UTunPeerFixture {};

TEST_F(UTunPeerConnectionsTest, FiveConnectionsAreMadeWithTheirSettingsAndShareTheMaps) {
  makePeer(false);
  struct Row {
    const char* name;
    // The peer is made with the identifier UTunDelivery, and each connection gets that plus its
    // own suffix. The fake factory derives the display name from the same suffix.
    const char* identifier;
    int64_t priority;
    bool cloud;
    bool legacyToken;
    // 0x200000 is 2 * 1024 * 1024 and 0x500000 is 5 * 1024 * 1024, so only the default and sync
    // local connections get the larger limit.
    uint64_t maxQueueSize;
    // Compared as a vector, so the order 4, 2, 5, 6 is part of the expectation, not just the set
    // of values.
    std::vector<int64_t> types;
  };
  const std::vector<Row> rows = {
      {"urgent", "UTunDelivery-Urgent", 300, false, true, 0x200000, {4, 2, 5, 6}},
      {"urgentCloud", "UTunDelivery-UrgentCloud", 300, true, false, 0x200000, {6}},
      {"default", "UTunDelivery-Default", 200, false, true, 0x500000, {4, 2, 5, 6}},
      {"defaultCloud", "UTunDelivery-DefaultCloud", 200, true, false, 0x200000, {6}},
      {"sync", "UTunDelivery-Sync", 100, false, true, 0x500000, {4, 2, 5, 6}},
  };
  // This has to be an ASSERT: the loop below looks each name up with at(), which would throw if a
  // connection had not been made.
  ASSERT_EQ(factory_->order, (Log{"urgent", "urgentCloud", "default", "defaultCloud", "sync"}));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingUTunConnection& conn = c(row.name);
    EXPECT_EQ(conn.identifier, row.identifier);
    EXPECT_EQ(conn.priority, row.priority);
    EXPECT_EQ(conn.cloud, row.cloud);
    EXPECT_EQ(conn.legacyToken, row.legacyToken);
    EXPECT_EQ(conn.maxQueueSize, row.maxQueueSize);
    EXPECT_EQ(conn.types, row.types);
    EXPECT_EQ(conn.cbuuid, hvx::test::kUTunPeerTestBtUUID);
    // Making the connections does not switch them on. That takes enableConnection or, for a Velith
    // peer, a send.
    EXPECT_FALSE(conn.enabled);
    // The peer implements several interfaces, so the cast picks the one the connection holds. The
    // held pointer is weak, and lock() gives null if the peer was never set.
    EXPECT_EQ(conn.delegate.lock().get(), static_cast<HVXUTunConnectionDelegate*>(peer_.get()));
  }
  // The factory notes one pair of maps per connection made. Comparing pointers shows that the
  // connections share the peer's own two objects rather than equal copies.
  for (const auto& maps : factory_->maps) {
    EXPECT_EQ(maps.first, peer_->incomingServiceMap());
    EXPECT_EQ(maps.second, peer_->outgoingServiceMap());
  }
  // Without this, one object serving as both maps would satisfy the loop above and hide a swap of
  // incoming and outgoing.
  EXPECT_NE(peer_->incomingServiceMap(), peer_->outgoingServiceMap());
  ASSERT_EQ(rz_->observers.size(), 1u) << "registered with the proximity link manager after a main-queue turn";
  EXPECT_EQ(rz_->observers[0].lock().get(), static_cast<HVXRZLinkManagerConnectivityDelegate*>(peer_.get()));

  // Its teardown takes it off the manager's list.
  peer_.reset();
  // The weak entry has expired by now, but the fake's list shrinks only inside a removal call. An
  // empty list therefore needs both the expiry and the peer's request, which removals counts.
  engine_.runReady();
  EXPECT_EQ(rz_->removals, 1);
  EXPECT_TRUE(rz_->observers.empty());
}

TEST_F(UTunPeerConnectionsTest, CopiedConnectionsByPriority) {
  makePeer(false);
  struct Row {
    int64_t priority;
    const char* local;
    const char* cloud;
  };
  // Only the exact values 100, 200 and 300 match: 250 gives null instead of the nearest
  // connection, and 100 has no cloud partner.
  for (const Row& row : std::vector<Row>{{100, "sync", nullptr},
                                         {200, "default", "defaultCloud"},
                                         {300, "urgent", "urgentCloud"},
                                         {0, nullptr, nullptr},
                                         {250, nullptr, nullptr}}) {
    SCOPED_TRACE(row.priority);
    auto local = peer_->copyConnectionForPriority(row.priority);
    auto cloud = peer_->copyCloudConnectionForPriority(row.priority);
    // Addresses are compared, so despite the word copy the caller must get the very connection the
    // factory made, not a duplicate.
    EXPECT_EQ(local.get(), row.local ? &c(row.local) : nullptr);
    EXPECT_EQ(cloud.get(), row.cloud ? &c(row.cloud) : nullptr);
  }
}

TEST_F(UTunPeerConnectionsTest, ConnectionChoiceByPriorityTypeAndCloudSupport) {
  struct Row {
    int64_t priority;
    int64_t type;
    bool urgentCloud;
    bool defaultCloud;
    const char* chosen;
  };
  // The cloud connection is taken only for type 6 and only when the flag of the same priority is
  // on. For example, 200/6 with just the urgent flag still uses default, and 300/4 with both flags
  // uses urgent. Priority 100 ignores both flags.
  const std::vector<Row> rows = {
      {300, 6, false, false, "urgent"},     {300, 6, true, false, "urgentCloud"}, {300, 4, true, true, "urgent"},
      {200, 6, false, false, "default"},    {200, 6, false, true, "defaultCloud"}, {200, 6, true, false, "default"},
      {200, 2, true, true, "default"},      {100, 6, true, true, "sync"},          {100, 5, false, false, "sync"},
  };
  makePeer(false);
  peer_->setIsNearby(true);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.priority) + "/" + std::to_string(row.type) + "/" + std::to_string(row.urgentCloud) +
                 std::to_string(row.defaultCloud));
    // One peer serves all rows, so both flags are written each time; otherwise a row would inherit
    // the support set by the one before.
    peer_->setSupportsCloudUrgentConnection(row.urgentCloud);
    peer_->setSupportsCloudDefaultConnection(row.defaultCloud);
    auto m = message(false);
    onQueue(row.priority, [&] { peer_->sendMessagePriorityMessageType(m, row.priority, row.type); });
    // A Velith peer enables the connection it sends on.
    EXPECT_EQ(takeLog(), (Log{std::string(row.chosen) + " setEnabled YES", std::string(row.chosen) + " sendMessage"}));
    // Guards the back() below, which is undefined on an empty vector.
    ASSERT_FALSE(c(row.chosen).sent.empty());
    EXPECT_EQ(c(row.chosen).sent.back(), m);
  }
}

TEST_F(UTunPeerConnectionsTest, RoomCheckAsksTheCloudConnectionForTheCloudTypeEvenUnsupported) {
  struct Row {
    int64_t priority;
    int64_t type;
    const char* asked;
  };
  makePeer(false);
  // Unlike the choice made when sending, type 6 goes to the cloud connection here with no support
  // flag set. An unknown priority such as 42 falls back to sync.
  for (const Row& row : std::vector<Row>{{200, 6, "defaultCloud"},
                                         {200, 4, "default"},
                                         {300, 6, "urgentCloud"},
                                         {300, 2, "urgent"},
                                         {100, 6, "sync"},
                                         {42, 6, "sync"}}) {
    SCOPED_TRACE(std::to_string(row.priority) + "/" + std::to_string(row.type));
    // The lists grow with each question, and sync is asked in two rows, so old entries would break
    // the exact comparison below.
    for (auto& [name, conn] : factory_->byName) conn->askedForSpace.clear();
    // Only the expected connection says no while the other four keep saying yes, so a false answer
    // can have come from nowhere else.
    c(row.asked).hasSpace = false;
    bool answer = true;
    // The fixture has no queue for 42 and would fail the test if asked for one. The question is
    // put on the queue of sync, the connection that answers it.
    const int64_t queue = row.priority == 42 ? 100 : row.priority;
    onQueue(queue, [&] { answer = peer_->hasSpaceForMessagesWithPriorityDataProtectionClassMessageType(row.priority, 3, row.type); });
    EXPECT_FALSE(answer);
    // Exactly one question, with the data protection class 3 passed on unchanged.
    EXPECT_EQ(c(row.asked).askedForSpace, std::vector<uint32_t>{3});
    // Put back so that a later row's false answer again has a single possible source.
    c(row.asked).hasSpace = true;
    for (auto& [name, conn] : factory_->byName) {
      if (name != row.asked) {
        EXPECT_TRUE(conn->askedForSpace.empty()) << name;
      }
    }
  }
}

TEST_F(UTunPeerConnectionsTest, AggregateConnectivity) {
  struct Row {
    const char* name;
    std::vector<const char*> connected;
    bool urgentCloud;
    bool defaultCloud;
    bool expected;
  };
  // The aggregate needs sync, plus one connection for urgent and one for default: the cloud one
  // where its support is on, the local one where it is off. With urgent cloud support on and
  // urgentCloud down, the result is false even though urgent is up.
  const std::vector<Row> rows = {
      {"all three local", {"urgent", "default", "sync"}, false, false, true},
      {"sync down", {"urgent", "default"}, false, false, false},
      {"urgent down", {"default", "sync"}, false, false, false},
      {"urgent cloud support makes the urgent local connection irrelevant",
       {"urgentCloud", "default", "sync"}, true, false, true},
      {"urgent cloud supported but down", {"urgent", "default", "sync"}, true, false, false},
      {"default cloud supported", {"urgent", "defaultCloud", "sync"}, false, true, true},
      {"cloud connections up, not supported", {"urgentCloud", "defaultCloud", "sync"}, false, false, false},
  };
  makePeer(false);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Everything goes down first, so each row's list is the complete set of connections that are
    // up.
    for (auto& [name, conn] : factory_->byName) conn->connected = false;
    for (const char* name : row.connected) c(name).connected = true;
    peer_->setSupportsCloudUrgentConnection(row.urgentCloud);
    peer_->setSupportsCloudDefaultConnection(row.defaultCloud);
    // The fakes' isConnected fails the test off its own priority queue, and this call comes from
    // none of them, so the peer has to read each connection on the right queue.
    EXPECT_EQ(peer_->isConnected(), row.expected);
  }
}

TEST_F(UTunPeerConnectionsTest, ConnectivityChangeIsReportedOnlyWhenTheAggregateChanges) {
  makePeer(false);
  // Setting connected on a fake tells the peer nothing. Only this callback, made on the
  // connection's own queue, leads it to work out the aggregate again, and onQueue drains the posts
  // that follow.
  auto report = [&](const char* name) {
    std::shared_ptr<HVXUTunConnection> conn = factory_->byName.at(name);
    onQueue(c(name).priority, [&] { peer_->connectionConnectivityChanged(conn); });
  };
  c("urgent").connected = true;
  c("default").connected = true;
  report("default");
  EXPECT_TRUE(delegate_->calls.empty()) << "still not connected: nothing to say";
  // With urgent and default already up, sync completes the set: the aggregate goes from false to
  // true and the delegate hears one call.
  c("sync").connected = true;
  report("sync");
  EXPECT_EQ(delegate_->calls, (Log{"connectivity"}));
  // Urgent cloud support on, with the urgent cloud connection up: the urgent local one going
  // down changes nothing.
  peer_->setSupportsCloudUrgentConnection(true);
  // The urgent slot is now filled by urgentCloud, so the aggregate stays true when urgent drops
  // and no second call is due.
  c("urgentCloud").connected = true;
  c("urgent").connected = false;
  report("urgent");
  EXPECT_EQ(delegate_->calls, (Log{"connectivity"}));
  c("sync").connected = false;
  report("sync");
  // Going down gives the same line as coming up: the call carries no state, and a delegate has to
  // ask isConnected for the new value.
  EXPECT_EQ(delegate_->calls, (Log{"connectivity", "connectivity"}));
}

TEST_F(UTunPeerConnectionsTest, RoomReportsByConnection) {
  struct Row {
    const char* reporter;
    bool supported;
    // Empty means the delegate must hear nothing, as for a cloud connection whose support is off.
    std::optional<std::string> call;
  };
  // Default and sync report a priority without types, defaultCloud reports both, and the two
  // urgent connections report types without a priority. Each form is a different delegate method.
  const std::vector<Row> rows = {
      {"default", false, "nonUrgentSpace 200 2"},
      {"sync", false, "nonUrgentSpace 100 2"},
      {"urgent", false, "urgentSpace 2 7,8"},
      {"defaultCloud", true, "nonUrgentSpaceWithTypes 200 2 7,8"},
      {"urgentCloud", true, "urgentSpace 2 7,8"},
      {"defaultCloud", false, std::nullopt},
      {"urgentCloud", false, std::nullopt},
  };
  makePeer(false);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.reporter) + (row.supported ? " supported" : ""));
    delegate_->calls.clear();
    peer_->setSupportsCloudUrgentConnection(row.supported);
    peer_->setSupportsCloudDefaultConnection(row.supported);
    // The report comes on main with the types the connection read on its queue: the peer passes
    // those on and reads nothing of the connection here.
    peer_->connectionHasSpaceForMessagesDataProtectionClass(factory_->byName.at(row.reporter), 2, {7, 8});
    // The types passed in, 7 and 8, differ from the 4, 2, 5, 6 or 6 the connections were set up
    // with, so a peer that looked them up itself would give another text.
    EXPECT_EQ(delegate_->calls, row.call ? Log{*row.call} : Log{});
  }
}

TEST_F(UTunPeerConnectionsTest, ReceivedMessagesAndAcksCarryPriorityAndConnectionType) {
  makePeer(false);
  struct Row {
    const char* connection;
    const char* expected;
  };
  // Each line reads topic, command, message ID, priority, connection type. The last is 1 for a
  // local connection and 2 for a cloud one, so "data t 7 11 200 2" is message 11 from
  // defaultCloud.
  for (const Row& row : std::vector<Row>{{"sync", "data t 7 11 100 1"},
                                         {"default", "data t 7 11 200 1"},
                                         {"defaultCloud", "data t 7 11 200 2"},
                                         {"urgent", "data t 7 11 300 1"},
                                         {"urgentCloud", "data t 7 11 300 2"}}) {
    SCOPED_TRACE(row.connection);
    delegate_->calls.clear();
    std::shared_ptr<HVXUTunConnection> conn = factory_->byName.at(row.connection);
    onQueue(c(row.connection).priority, [&] {
      peer_->connectionDataReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDIsCompressed(
          conn, hvx::Data{1}, "t", 7, std::nullopt, 11, false, false, std::nullopt, std::nullopt, false);
    });
    EXPECT_EQ(delegate_->calls, Log{row.expected});
  }
  // The loop's last row left its line in the list.
  delegate_->calls.clear();
  std::shared_ptr<HVXUTunConnection> cloud = factory_->byName.at("urgentCloud");
  onQueue(300, [&] {
    peer_->connectionReceivedAppLevelAckWithTopicFromIDMessageIDPeerResponseIdentifier(cloud, "t", std::nullopt, 5,
                                                                                       std::nullopt);
  });
  // An acknowledgement has no command, so 5 is the message ID, followed by priority 300 and
  // connection type 2 for cloud.
  EXPECT_EQ(delegate_->calls, Log{"ack t 5 300 2"});
}

TEST_F(UTunPeerConnectionsTest, RequiresBluetoothWhileNotNearbyFailsWith15OnMain) {
  makePeer(false);
  std::vector<int64_t> codes;
  // The completion block appends to codes, so the vector grows by one each time a message is
  // finished.
  auto m = message(true, &codes);
  onQueue(200, [&] { peer_->sendMessagePriorityMessageType(m, 200, 4); });
  EXPECT_EQ(codes, std::vector<int64_t>{15});
  EXPECT_TRUE(c("default").sent.empty()) << "never queued";
  peer_->setIsNearby(true);
  auto nearbyMessage = message(true, &codes);
  onQueue(200, [&] { peer_->sendMessagePriorityMessageType(nearbyMessage, 200, 4); });
  // The same requirement passes once the peer is nearby. The recording connection never completes
  // a message, so codes keeps its single entry from the refused one.
  EXPECT_EQ(c("default").sent.size(), 1u);
  EXPECT_EQ(codes, std::vector<int64_t>{15});
  // No message: nothing at all.
  onQueue(200, [&] { peer_->sendMessagePriorityMessageType(nullptr, 200, 4); });
  EXPECT_EQ(c("default").sent.size(), 1u);
}

TEST_F(UTunPeerConnectionsTest, DefaultPairedDeviceSendsWithoutEnablingUntilEnabledAndAfterDisable) {
  makePeer(true);
  // Makes a fresh message for each send and returns only the lines logged since the last takeLog.
  auto sendDefault = [&] {
    auto m = message(false);
    onQueue(200, [&] { peer_->sendMessagePriorityMessageType(m, 200, 4); });
    return takeLog();
  };
  EXPECT_EQ(sendDefault(), (Log{"default sendMessage"}));
  peer_->enableConnection();
  // Drops the lines of the enable fan-out, so the next comparison sees the send alone.
  takeLog();
  // The peer enables again before sending even though enableConnection has just done so; it does
  // not look at the connection's present state.
  EXPECT_EQ(sendDefault(), (Log{"default setEnabled YES", "default sendMessage"}));
  peer_->disableConnectionForReason(14);
  takeLog();
  EXPECT_EQ(sendDefault(), (Log{"default sendMessage"}));
}

TEST_F(UTunPeerConnectionsTest, SwitchingFanOutsPostInTheirOrder) {
  makePeer(false);
  peer_->enableConnection();
  // The cloud connections are enabled here without any support flag, whereas enableCloudConnection
  // below checks the flag of each.
  EXPECT_EQ(takeLog(), (Log{"urgent setEnabled YES", "urgentCloud setEnabled YES", "default setEnabled YES",
                            "defaultCloud setEnabled YES", "sync setEnabled YES"}));
  peer_->enableCloudConnection();
  EXPECT_EQ(takeLog(), Log{}) << "no cloud support: nothing enabled";
  peer_->setSupportsCloudUrgentConnection(true);
  peer_->enableCloudConnection();
  EXPECT_EQ(takeLog(), (Log{"urgentCloud setEnabled YES"}));
  peer_->setSupportsCloudDefaultConnection(true);
  peer_->enableCloudConnection();
  EXPECT_EQ(takeLog(), (Log{"urgentCloud setEnabled YES", "defaultCloud setEnabled YES"}));
  peer_->disableCloudConnectionForReason(9);
  EXPECT_EQ(takeLog(), (Log{"urgentCloud setEnabled NO", "urgentCloud flush 9"})) << "default cloud untouched";
  peer_->disableConnectionForReason(14);
  // The log is shared, so this fixes the order across connections too: sync first and the urgent
  // pair last, unlike the enabling order. Each connection is switched off before its messages are
  // flushed with the given reason.
  EXPECT_EQ(takeLog(),
            (Log{"sync setEnabled NO", "sync flush 14", "default setEnabled NO", "default flush 14",
                 "defaultCloud setEnabled NO", "defaultCloud flush 14", "urgent setEnabled NO", "urgent flush 14",
                 "urgentCloud setEnabled NO", "urgentCloud flush 14"}));
}

TEST_F(UTunPeerConnectionsTest, CloudSupportReadWhenTheStepRunsNotWhenPosted) {
  makePeer(false);
  // Support is still off at this call and is set before the engine runs. Had the flag been read
  // while posting, the log would be empty.
  peer_->enableCloudConnection();
  peer_->setSupportsCloudUrgentConnection(true);
  EXPECT_EQ(takeLog(), (Log{"urgentCloud setEnabled YES"}));
}

TEST_F(UTunPeerConnectionsTest, SetBtUUIDAppliesOnlyToANewDifferentIdentifier) {
  makePeer(false);
  // The identifier already held and an absent one are both ignored, so an identifier once set
  // cannot be cleared this way.
  for (const auto& same : std::vector<std::optional<std::string>>{hvx::test::kUTunPeerTestBtUUID, std::nullopt}) {
    peer_->setBtUUID(same);
    EXPECT_EQ(takeLog(), Log{});
    EXPECT_EQ(peer_->btUUID(), hvx::test::kUTunPeerTestBtUUID);
  }
  peer_->setBtUUID("NEW-ID");
  // Read before the engine runs: the peer's own value changes at once, while the connections
  // follow on their queues.
  EXPECT_EQ(peer_->btUUID(), "NEW-ID");
  EXPECT_EQ(takeLog(), (Log{"sync setCbuuid NEW-ID", "default setCbuuid NEW-ID", "defaultCloud setCbuuid NEW-ID",
                            "urgent setCbuuid NEW-ID", "urgentCloud setCbuuid NEW-ID"}));
}

TEST_F(UTunPeerConnectionsTest, APeerWithoutIdentifierNeverGetsOne) {
  makePeer(true);
  // The new value differs from the absent one, yet it is ignored: a peer made without an
  // identifier keeps none, and no connection is told.
  peer_->setBtUUID("NEW-ID");
  EXPECT_EQ(peer_->btUUID(), std::nullopt);
  EXPECT_EQ(takeLog(), Log{});
}

TEST_F(UTunPeerConnectionsTest, PendingCloudEnablesTakeEffectWhenTheLocalConnectionDrains) {
  makePeer(false);
  peer_->setPendingCloudUrgentEnable(true);
  peer_->setPendingCloudDefaultEnable(true);
  // Another connection draining changes nothing.
  peer_->connectionIsEmpty(factory_->byName.at("sync"));
  // Nor does the cloud connection of the same priority: the switch waits for the local one.
  peer_->connectionIsEmptyOfCloudMessages(factory_->byName.at("urgentCloud"));
  EXPECT_FALSE(peer_->supportsCloudUrgentConnection());
  EXPECT_FALSE(peer_->supportsCloudDefaultConnection());
  // Either callback completes the switch: urgent uses the fully empty one here, default the one
  // about cloud messages below. Each affects only its own priority.
  peer_->connectionIsEmpty(factory_->byName.at("urgent"));
  EXPECT_TRUE(peer_->supportsCloudUrgentConnection());
  EXPECT_FALSE(peer_->pendingCloudUrgentEnable());
  EXPECT_FALSE(peer_->supportsCloudDefaultConnection());
  peer_->connectionIsEmptyOfCloudMessages(factory_->byName.at("default"));
  EXPECT_TRUE(peer_->supportsCloudDefaultConnection());
  EXPECT_FALSE(peer_->pendingCloudDefaultEnable());
  // Later cloud-type messages of that priority go to the cloud connection.
  auto m = message(false);
  // Type 6 at 300 would have gone to urgent before the switch.
  onQueue(300, [&] { peer_->sendMessagePriorityMessageType(m, 300, 6); });
  EXPECT_EQ(c("urgentCloud").sent.size(), 1u);
}

TEST_F(UTunPeerConnectionsTest, PendingEnableWhileAlreadySupportedStaysPending) {
  makePeer(false);
  peer_->setSupportsCloudUrgentConnection(true);
  peer_->setPendingCloudUrgentEnable(true);
  // Draining acts only while support is still off, so here it neither clears the pending flag nor
  // changes the support.
  peer_->connectionIsEmpty(factory_->byName.at("urgent"));
  EXPECT_TRUE(peer_->pendingCloudUrgentEnable());
  EXPECT_TRUE(peer_->supportsCloudUrgentConnection());
}

}  // namespace
