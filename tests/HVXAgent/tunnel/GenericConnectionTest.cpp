#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "HVXAgent/tunnel/HVXDeviceConnectionInfo.h"
#include "HVXAgent/tunnel/HVXFlowKeys.h"
#include "HVXAgent/tunnel/HVXGenericConnection.h"
#include "HVXAgent/tunnel/UTunFlowRemoval.h"
#include "platform/runtime/TestEngine.h"
#include "platform/runtime/TransportThread.h"
#include "platform/vif/fake/FakeVirtualInterface.h"

namespace {

using namespace hvx::tunnel;

HVXSockAddrWrapper flowTestAddress(const char* text, uint16_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  inet_pton(AF_INET6, text, &sa.sin6_addr);
  return HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&sa));
}

// Shared between the test and the handler, so the outcome can still be read after the flow is
// destroyed. The socket starts at 0 so that a reported -1 can be told from a handler that never
// ran.
struct FlowTestCompletion {
  int calls = 0;
  int socket = 0;
  std::optional<HVXError> error;
};

// A record on a fake interface with fe80::1 (local) and fe80::2 (remote).
class GenericConnectionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.setTestBodyQueue(platform::transportQueue());  // the tunnel's queue
    HVXRetiredServiceStatisticsClear();
    record_->vifRef = vif_;
    record_->localSA = flowTestAddress("fe80::1", 0);
    record_->remoteSA = flowTestAddress("fe80::2", 0);
  }
  void TearDown() override { HVXRetiredServiceStatisticsClear(); }

  // A data flow entered into every table of the record, like an agreed set-up.
  std::shared_ptr<HVXGenericConnection> addFlow(const std::string& name, int32_t protocol, uint16_t localPort,
                                                std::shared_ptr<FlowTestCompletion> completion = nullptr) {
    // Account and service are the same for each flow made here, so the name alone keeps their IDs
    // apart.
    auto id = HVXGenericConnectionID::idWithAccountServiceName("acct", "com.example.svc", name);
    auto flow = HVXGenericConnection::initWithConnectionIDProtocolIsCloudEnabled(id, protocol, false);
    flow->addressPair = HVXSockAddrWrapperPair(flowTestAddress("fe80::1", localPort), flowTestAddress("fe80::2", 1025));
    // Must match the flow's ports, because removal finds the table entry by this key. Local port
    // 2000 gives 2000 * 65536 + 1025 = 131073025.
    flow->uint32Key = HVXDeviceConnectionInfo::portKey(localPort, 1025);
    // The map and the port table each hold a reference, so a flow lives until both entries and the
    // test's own pointer are gone.
    record_->connectionsByID()[name] = flow;
    SimpleUInt32ToObjectTable_SetObjectForKey(&record_->connectionsTableByLocalRemotePortKey(), flow->uint32Key, flow);
    if (completion) {
      flow->setOpenSocketCompletionHandler(
          [completion](const std::optional<std::string>&, uint64_t, const std::optional<HVXUTunController::UUIDBytes>&,
                       uint16_t, int socket, const std::optional<HVXError>& error) {
            ++completion->calls;
            completion->socket = socket;
            completion->error = error;
          });
    }
    return flow;
  }

  // Declared first and therefore destroyed last, so the engine is still there while the record and
  // its flows are torn down.
  platform::TestEngine engine_;
  std::shared_ptr<platform::FakeVirtualInterface> vif_ = std::make_shared<platform::FakeVirtualInterface>("utun7", 7);
  std::shared_ptr<HVXDeviceConnectionInfo> record_ = HVXDeviceConnectionInfo::init();
};

}  // namespace

TEST(GenericConnectionKeysTest, EqualityAndHashTables) {
  const HVXGenericConnectionID id("a", "s", "n");
  EXPECT_EQ(id, HVXGenericConnectionID("a", "s", "n"));
  EXPECT_EQ(id.hash(), HVXGenericConnectionID("a", "s", "n").hash());
  // The first three differ from the ID in one part each. The last has account and service
  // exchanged, which a comparison that ignored position would miss.
  const HVXGenericConnectionID others[] = {{"b", "s", "n"}, {"a", "t", "n"}, {"a", "s", "m"}, {"s", "a", "n"}};
  std::unordered_set<HVXGenericConnectionID> ids{id};
  for (const auto& other : others) {
    EXPECT_FALSE(other == id) << other.description();
    EXPECT_TRUE(ids.insert(other).second);
  }
  EXPECT_FALSE(ids.insert(HVXGenericConnectionID("a", "s", "n")).second);

  const HVXSockAddrWrapper local = flowTestAddress("fe80::1", 2000);
  const HVXSockAddrWrapper remote = flowTestAddress("fe80::2", 1025);
  const HVXSockAddrWrapperPair pair(local, remote);
  // The hash does not depend on direction but equality does. Both directions therefore collide in
  // a hash table, and the set below must still keep them as two entries.
  const HVXSockAddrWrapperPair swapped(remote, local);
  EXPECT_EQ(pair.hash(), swapped.hash());
  EXPECT_FALSE(pair == swapped);
  std::unordered_set<HVXSockAddrWrapperPair> pairs{pair};
  EXPECT_FALSE(pairs.insert(HVXSockAddrWrapperPair(local, remote)).second);
  EXPECT_TRUE(pairs.insert(swapped).second);
  EXPECT_TRUE(pairs.insert(HVXSockAddrWrapperPair(local, flowTestAddress("fe80::2", 1026))).second);
  EXPECT_EQ(pair.shortDescription(), "2000:::1025");
}

TEST_F(GenericConnectionFixture, ServiceStatisticsCarryOverBetweenFlows) {
  auto id = HVXGenericConnectionID::idWithAccountServiceName("acct", "com.example.svc", "one");
  auto first = HVXGenericConnection::initWithConnectionIDProtocolIsCloudEnabled(id, 6, false);
  first->packetsSent = 3;
  first->bytesSent = 300;
  first->packetsReceived = 2;
  first->bytesReceived = 20;
  // This was the last reference, and it is the destruction of the flow that hands its counts over
  // to the service.
  first.reset();
  // The fields are packets sent, packets received, bytes sent, bytes received.
  EXPECT_EQ(HVXRetiredServiceStatisticsForService("com.example.svc"), (HVXServiceStatistics{3, 2, 300, 20}));

  auto second = HVXGenericConnection::initWithConnectionIDProtocolIsCloudEnabled(
      HVXGenericConnectionID::idWithAccountServiceName("other", "com.example.svc", "two"), 17, false);
  // The second flow has another account and protocol, yet starts at 3 packets: the totals belong
  // to the service name alone.
  EXPECT_EQ(second->packetsSent, 3u);
  EXPECT_EQ(second->bytesReceived, 20u);
  // The totals move into the new flow rather than being copied. If they stayed here too, they
  // would be counted twice when it ends.
  EXPECT_FALSE(HVXRetiredServiceStatisticsForService("com.example.svc"));  // lives in the flow now
  second->packetsSent += 1;
  second.reset();
  EXPECT_EQ(HVXRetiredServiceStatisticsForService("com.example.svc"), (HVXServiceStatistics{4, 2, 300, 20}));

  // Control-channel flows carry no statistics.
  auto control = HVXGenericConnection::initWithAddressPairProtocol(
      HVXSockAddrWrapperPair(flowTestAddress("fe80::1", 1024), flowTestAddress("fe80::2", 1024)), 6);
  EXPECT_TRUE(control->isControlChannel);
  control->packetsSent = 9;
  control.reset();
  // The 9 packets of the control flow are dropped, and the totals stay at the 3 + 1 = 4 packets of
  // the data flows.
  EXPECT_EQ(HVXRetiredServiceStatisticsForService("com.example.svc"), (HVXServiceStatistics{4, 2, 300, 20}));
}

TEST_F(GenericConnectionFixture, EncryptedFlowKeyMaterial) {
  auto id = HVXGenericConnectionID::idWithAccountServiceName("acct", "com.example.svc", "k");
  auto flow = HVXGenericConnection::initWithConnectionIDProtocolKeyMaterialLengthIsCloudEnabled(id, 6, 60, true);
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->keyMaterialLength(), 60);
  // A buffer of 60 zero bytes would mean that the key was sized but never filled.
  EXPECT_NE(flow->localKeyMaterial(), std::vector<uint8_t>(60, 0));
  // Makes the next generation of key material fail. The creation must then give no flow at all,
  // rather than one without a usable key.
  HVXGenericConnection::failNextKeyMaterialForTesting();
  EXPECT_FALSE(HVXGenericConnection::initWithConnectionIDProtocolKeyMaterialLengthIsCloudEnabled(id, 6, 60, true));
}

TEST_F(GenericConnectionFixture, DestructionCompletesWithCleanupAndClosesSockets) {
  auto completion = std::make_shared<FlowTestCompletion>();
  auto flow = addFlow("d", 6, 2000, completion);
  // Both references held by the record have to go first, or the reset below would not destroy the
  // flow.
  record_->connectionsByID().clear();
  SimpleUInt32ToObjectTable_RemoveObjectForKey(&record_->connectionsTableByLocalRemotePortKey(), flow->uint32Key);
  // A pipe supplies two real descriptors. Once assigned they belong to the flow, so the test does
  // not close them itself.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  flow->sd = fds[0];
  flow->sdCopy = fds[1];
  flow.reset();
  // F_GETFD fails with -1 on a descriptor that is no longer open, which proves the close without
  // reading or writing.
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
  EXPECT_EQ(fcntl(fds[1], F_GETFD), -1);
  engine_.runReady();
  ASSERT_EQ(completion->calls, 1);
  EXPECT_EQ(completion->socket, -1);
  ASSERT_TRUE(completion->error);
  EXPECT_EQ(completion->error->code(), 5101);
  EXPECT_EQ(completion->error->domain(), "HVXUTun");
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the text open.
  EXPECT_EQ(completion->error->localizedDescription().value_or("").rfind("Cleanup: ", 0), 0u);
}

TEST_F(GenericConnectionFixture, RemovalTakesTheFlowOutAndCompletesOnce) {
  auto completion = std::make_shared<FlowTestCompletion>();
  auto flow = addFlow("r", 17, 2001, completion);
  flow->priority = 300;
  // The high-priority set holds the flow's GUID and not the flow, so it has to be cleaned
  // separately from the tables.
  record_->highPriorityConnectionSendingSet().insert(flow->localConnectionGUID());
  flow->encryptionEnabled = true;
  flow->SSRCSend = 11;
  flow->SSRCRecv = 12;
  // Each direction has its own table, keyed by the number for that direction: 11 for sending and
  // 12 for receiving.
  SimpleUInt32ToObjectTable_SetObjectForKey(&record_->outgoingEncryptionTableBySSRC(), 11, flow);
  SimpleUInt32ToObjectTable_SetObjectForKey(&record_->incomingEncryptionTableBySSRC(), 12, flow);

  removeConnectionFromDeviceConnectionInfo(flow, *record_, kUTunRemoveCodeRemoteClose, "remote close");
  EXPECT_TRUE(record_->connectionsByID().empty());
  EXPECT_EQ(record_->connectionsTableByLocalRemotePortKey().elementCount, 0);
  EXPECT_EQ(record_->outgoingEncryptionTableBySSRC().elementCount, 0);
  EXPECT_EQ(record_->incomingEncryptionTableBySSRC().elementCount, 0);
  EXPECT_TRUE(record_->highPriorityConnectionSendingSet().empty());
  EXPECT_TRUE(vif_->writtenPackets().empty()) << "a UDP flow gets no reset";
  EXPECT_TRUE(flow->stateFlags & kHVXConnectionHandlerCalled);

  // The flow is already out of the tables and marked as completed, so the second removal must
  // neither fail nor report again.
  removeConnectionFromDeviceConnectionInfo(flow, *record_, kUTunRemoveCodeClose, "again");
  flow.reset();  // destruction must not complete it a third time
  engine_.runReady();
  ASSERT_EQ(completion->calls, 1);
  // The first removal decides the outcome: code 5051 and its text remain, and the later reason is
  // not seen.
  EXPECT_EQ(completion->error->code(), 5051);
  EXPECT_EQ(completion->error->localizedDescription(), "remote close");
  removeConnectionFromDeviceConnectionInfo(nullptr, *record_, 1, "none");  // nothing happens
}

TEST_F(GenericConnectionFixture, RemovingATCPFlowWritesTheResetIntoTheInterface) {
  auto flow = addFlow("t", 6, 2002);
  // Every byte of the two numbers is different, so swapped fields or a wrong byte order would show
  // in the packet.
  flow->expectedNextIncomingSequenceNumber = 0x01020304;
  flow->expectedNextOutgoingSequenceNumber = 0x0A0B0C0D;
  removeConnectionFromDeviceConnectionInfo(flow, *record_, kUTunRemoveCodeClose, "closeSocketWithOptions called");
  const auto written = vif_->writtenPackets();
  ASSERT_EQ(written.size(), 1u);
  const std::vector<uint8_t>& packet = written[0];
  // 40 bytes of IPv6 header plus 20 bytes of TCP header without options or data.
  ASSERT_EQ(packet.size(), 60u);
  EXPECT_EQ(packet[6], IPPROTO_TCP);
  in6_addr source{};
  in6_addr destination{};
  std::memcpy(&source, packet.data() + 8, 16);
  std::memcpy(&destination, packet.data() + 24, 16);
  // The packet runs from the remote to the local address, because the local stack must take the
  // reset as coming from its peer.
  EXPECT_EQ(std::memcmp(&source, &flow->addressPair->remoteAddress().sa6()->sin6_addr, 16), 0);
  EXPECT_EQ(std::memcmp(&destination, &flow->addressPair->localAddress().sa6()->sin6_addr, 16), 0);
  // In order: source port 1025 (0x0401), destination port 2002 (0x07D2), the incoming number as
  // sequence, the outgoing one as acknowledgement, a header length of five words (0x50), and RST
  // with ACK (0x14). Window and checksum are not compared.
  const std::vector<uint8_t> head(packet.begin() + 40, packet.begin() + 54);
  EXPECT_EQ(head, (std::vector<uint8_t>{0x04, 0x01, 0x07, 0xD2, 0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D, 0x50,
                                        0x14}));
  EXPECT_TRUE(flow->stateFlags & kHVXConnectionResetReceived);
}

// A CID assigned by an unanswered request goes back; an SSRC entry another flow took stays.
TEST_F(GenericConnectionFixture, RemovalGivesBackCIDsAndKeepsOthersSSRCs) {
  auto flow = addFlow("c", 17, 2003);
  const uint16_t cid = record_->nextAvailableLocalCID();
  flow->compressionInfo().localCID = cid;
  ASSERT_EQ(flow->compressionInfo().state, 0);
  flow->encryptionEnabled = true;
  flow->SSRCSend = 21;
  flow->SSRCRecv = 22;
  auto successor = addFlow("c2", 17, 2004);
  // Number 21 now leads to the successor while the old flow still carries it in SSRCSend. Removal
  // has to compare the stored object as well as the key, or it would cut off the successor's
  // traffic.
  SimpleUInt32ToObjectTable_SetObjectForKey(&record_->outgoingEncryptionTableBySSRC(), 21, successor);
  SimpleUInt32ToObjectTable_SetObjectForKey(&record_->incomingEncryptionTableBySSRC(), 22, flow);

  removeConnectionFromDeviceConnectionInfo(flow, *record_, kUTunRemoveCodeStale, "stale connection");
  EXPECT_FALSE(record_->localCIDIsUsed(cid));
  EXPECT_EQ(SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(&record_->outgoingEncryptionTableBySSRC(), 21),
            successor.get());
  EXPECT_EQ(SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(&record_->incomingEncryptionTableBySSRC(), 22), nullptr);

  // A flow that never had a CID leaves the set alone.
  const uint16_t other = record_->nextAvailableLocalCID();
  // The first CID was given back, so this record hands out the same lowest one again. The
  // successor does not own it, and its removal must leave it in use.
  removeConnectionFromDeviceConnectionInfo(successor, *record_, kUTunRemoveCodeStale, "stale connection");
  EXPECT_TRUE(record_->localCIDIsUsed(other));
}

TEST_F(GenericConnectionFixture, ResetAllRemovesEveryFlowThenChecksTraffic) {
  auto a = std::make_shared<FlowTestCompletion>();
  auto b = std::make_shared<FlowTestCompletion>();
  addFlow("a", 6, 2005, a);
  addFlow("b", 17, 2006, b);
  int checks = 0;
  // The callback gets the same record after its flows are gone, so a traffic check made there sees
  // the final, empty state.
  resetAllConnectionsForDevice(*record_, [&](HVXDeviceConnectionInfo& r) {
    EXPECT_EQ(&r, record_.get());
    EXPECT_TRUE(r.connectionsByID().empty());
    ++checks;
  });
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(vif_->writtenPackets().size(), 1u);  // the TCP flow's reset
  engine_.runReady();
  for (const auto& c : {a, b}) {
    ASSERT_EQ(c->calls, 1);
    EXPECT_EQ(c->error->code(), 5031);
    EXPECT_EQ(c->error->localizedDescription(), "resetting all connections");
  }
  // With no flows left there is nothing to complete or reset, but the traffic check still runs.
  resetAllConnectionsForDevice(*record_, [&](HVXDeviceConnectionInfo&) { ++checks; });
  EXPECT_EQ(checks, 2);
}
