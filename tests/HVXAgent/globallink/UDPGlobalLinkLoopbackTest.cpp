/*
 * Runs two UDP global links against each other in one process, from the exchange of connection
 * data to delivered packets. Each side creates its data, processes the other's, and waits for the
 * address checks before the connection is started on both ends. Results come back through
 * callbacks that fill one record per side, while the test engine is run until the awaited
 * condition holds. Four parameter sets combine integrity on or off with the two orders in which
 * the inviter's start and the acceptor's nomination can meet.
 */
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/entry/UDPGlobalLinkSubLinkAdapter.h"
#include "platform/instances/Instances.h"
#include "platform/interfaces/fake/FakeInterfaceProvider.h"
#include "platform/runtime/TestEngine.h"

// Two peer-to-peer UDP global links in one process over loopback, 127.0.0.1 and 127.0.0.2 being
// the Wi-Fi addresses both see.
namespace {

using LoopbackUDPGlobalLink = hvx::globallink::HVXUDPGlobalLink;

// Counts connects and keeps a copy of the bytes of each packet, so the test can compare them after
// the callback has returned, without holding on to the packet buffer.
class LoopbackUDPGlobalLinkDelegate : public HVXLinkDelegate {
 public:
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                             const OptionalID&) override {
    ++connects;
  }
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID&) override {}
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer* packet,
                                                    const OptionalID&, const OptionalID&) override {
    received.emplace_back(packet->data, packet->data + packet->length);
    return true;
  }
  int connects = 0;
  std::vector<std::vector<uint8_t>> received;
};

// What one end has produced so far. The callbacks hold a reference to this record and write into
// it later, so it has to stay in place while its link is in use; the fixture keeps both as
// members.
struct LoopbackUDPGlobalLinkSide {
  std::shared_ptr<LoopbackUDPGlobalLink> link;
  std::shared_ptr<LoopbackUDPGlobalLinkDelegate> delegate = std::make_shared<LoopbackUDPGlobalLinkDelegate>();
  std::optional<hvx::Data> connectionData;
  // Counts completions whether they carry an error or not, so reachableError must be looked at as
  // well.
  int reachableCalls = 0;
  std::optional<HVXError> reachableError;
};

// Both ends key the link by the same identifier, so both derive the same integrity key.
constexpr const char* kLoopbackInviterCbuuid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
constexpr const char* kLoopbackAcceptorCbuuid = kLoopbackInviterCbuuid;
// Used twice: the acceptor creates its connection data under this ID, and the inviter names it as
// the remote party when it starts. The two must agree for the inviter to recognise the nomination.
constexpr const char* kLoopbackAcceptorParty = "acceptor-participant-77";

class UDPGlobalLinkLoopbackPairTest : public ::testing::TestWithParam<std::tuple<bool, bool>> {
 protected:
  void SetUp() override {
    auto provider = std::make_shared<platform::FakeInterfaceProvider>();
    // The interface list is fake but the sockets are real, so the index has to be the one the
    // system uses for loopback. Zero means that no such interface exists.
    const uint32_t loopbackIndex = if_nametoindex("lo");
    ASSERT_NE(loopbackIndex, 0u) << "no loopback interface";
    // Marked expensive so that the records need no access-point BSSID.
    provider->addInterface({"lo", loopbackIndex, IFF_UP, platform::kInterfaceFunctionalTypeWiFi,
                            platform::kInterfaceExtendedFlagExpensive});
    provider->addAddress("lo", "127.0.0.1", "255.0.0.0");
    provider->addAddress("lo", "127.0.0.2", "255.0.0.0");
    // Installed before the links are made, so they never run against the host's own interface
    // list.
    hvx::Instances::installForTesting<platform::InterfaceProvider>(provider);
    const hvx::Data pairing(32, 0x3C);  // what both paired devices hold
    inviter_.link = makeUDPGlobalLinkOverUDPLink("acceptor-device", kLoopbackInviterCbuuid, pairing);
    acceptor_.link = makeUDPGlobalLinkOverUDPLink("inviter-device", kLoopbackAcceptorCbuuid, pairing);
    ASSERT_TRUE(inviter_.link && acceptor_.link);
  }
  void TearDown() override {
    // The checks for null matter because TearDown also runs when SetUp stopped at its first
    // assertion, before any link was made. The links are shut down while the fake provider is
    // still installed.
    if (inviter_.link) inviter_.link->invalidate();
    if (acceptor_.link) acceptor_.link->invalidate();
    hvx::Instances::resetForTesting();
  }

  void makeConnectionData(LoopbackUDPGlobalLinkSide& side, const char* party) {
    side.link->setDelegate(side.delegate);
    // The data may arrive after this call returns, so the caller runs the engine before reading
    // side.connectionData.
    side.link->createConnectionDataDataReadyHandler(party, [&side](const auto& data, const auto&) {
      side.connectionData = data;
    });
  }
  // Needs peer.connectionData to be filled already, since it is dereferenced without a check; the
  // test asserts that for both sides first.
  void processPeers(LoopbackUDPGlobalLinkSide& side, const LoopbackUDPGlobalLinkSide& peer) {
    side.link->processRemoteConnectionDataCompletionHandler(*peer.connectionData,
                                                            [&side](const std::optional<HVXError>& error) {
                                                              ++side.reachableCalls;
                                                              side.reachableError = error;
                                                            });
  }
  // Gives up at the engine's limit of 5 and returns false, so a condition that never comes true
  // fails the caller's assertion instead of hanging the run.
  bool runUntil(const std::function<bool()>& done) { return engine_.runUntil(done, 5); }

  // The copy does not set the length, so it is stored by hand. The bytes must fit in the buffer
  // made here, as the 1400-byte packets of the test do.
  static HVXLinkPacketBuffer* packetOf(const std::vector<uint8_t>& bytes) {
    HVXLinkPacketBuffer* packet = HVXLinkPacketBufferCreateWithStart(15);
    std::memcpy(packet->data, bytes.data(), bytes.size());
    packet->length = static_cast<int64_t>(bytes.size());
    return packet;
  }
  // A running total since the link began, so callers subtract a value taken before the send.
  static uint64_t bytesSent(LoopbackUDPGlobalLink& link) {
    return link.copyLinkStatsDict().find("bytesSent")->uint64Value().value_or(0);
  }

  platform::TestEngine engine_;
  LoopbackUDPGlobalLinkSide inviter_;
  LoopbackUDPGlobalLinkSide acceptor_;
};

}  // namespace

// (integrity on, the nomination reaches the inviter before its acceptance)
TEST_P(UDPGlobalLinkLoopbackPairTest, ChecksNominationConnectionAndPackets) {
  const auto [integrity, nominationFirst] = GetParam();
  makeConnectionData(inviter_, "inviter-participant-12");
  makeConnectionData(acceptor_, kLoopbackAcceptorParty);
  engine_.runReady();
  ASSERT_TRUE(inviter_.connectionData && acceptor_.connectionData);
  // A 2-byte header and 6 bytes for each of the two loopback addresses: 2 + 2 * 6 = 14.
  EXPECT_EQ(inviter_.connectionData->size(), 14u);  // two addresses

  processPeers(inviter_, acceptor_);
  processPeers(acceptor_, inviter_);
  // This wait has to come before the next one: a table still without pairs would already count as
  // fully checked, and the second wait would pass too early.
  ASSERT_TRUE(runUntil([&] { return inviter_.reachableCalls > 0 && acceptor_.reachableCalls > 0; }));
  ASSERT_TRUE(runUntil([&] {
    return HVXSockAddrPairTable_AllPairsChecked(&inviter_.link->sockAddrPairTable()) &&
           HVXSockAddrPairTable_AllPairsChecked(&acceptor_.link->sockAddrPairTable());
  }));
  EXPECT_FALSE(inviter_.reachableError);
  EXPECT_FALSE(acceptor_.reachableError);

  // In this order the inviter already knows the acceptor's party ID when the nomination comes in,
  // so nothing has to be held back.
  if (!nominationFirst) {
    inviter_.link->startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck("acceptor-device", true,
                                                                                kLoopbackAcceptorParty, integrity);
  }
  acceptor_.link->startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck("inviter-device", false, "",
                                                                               integrity);
  if (nominationFirst) {
    // Here the acceptor alone has started. The inviter cannot act on the nomination yet, so it
    // keeps it, stays in Connecting, and completes after its own start below supplies the party
    // ID.
    ASSERT_TRUE(runUntil([&] { return inviter_.link->deferredNominationCount() > 0; }));
    EXPECT_EQ(inviter_.link->state(), HVXLinkStateConnecting);
    inviter_.link->startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck("acceptor-device", true,
                                                                                kLoopbackAcceptorParty, integrity);
  }
  ASSERT_TRUE(runUntil([&] { return inviter_.delegate->connects > 0 && acceptor_.delegate->connects > 0; }));
  EXPECT_EQ(inviter_.link->state(), HVXLinkStateConnected);
  EXPECT_EQ(acceptor_.link->state(), HVXLinkStateConnected);
  // 20 bytes of IPv4 header plus 8 bytes of UDP header.
  EXPECT_EQ(inviter_.link->headerOverhead(), 28u);

  // 1400-byte packets both ways; an encrypted tunnel packet (E0 00) goes bare either way.
  std::vector<uint8_t> forward(1400);
  // Values run 3, 10, 17 and so on, repeating after 256 bytes, so a payload shifted by a few bytes
  // would not compare equal.
  for (size_t i = 0; i < forward.size(); ++i) forward[i] = static_cast<uint8_t>(i * 7 + 3);
  std::vector<uint8_t> backward(1400, 0x5C);
  std::vector<uint8_t> encrypted(1400, 0x11);
  encrypted[0] = 0xE0;
  encrypted[1] = 0x00;
  const uint64_t sentBefore = bytesSent(*inviter_.link);
  EXPECT_EQ(inviter_.link->sendPacketBufferToDeviceUniqueIDCbuuid(packetOf(forward), "acceptor-device",
                                                                   kLoopbackInviterCbuuid),
            HVXLinkSendResultSuccess);
  // Integrity adds 49 bytes to this packet: 1400 + 49 = 1449. The counter is read before the
  // engine runs again, so the difference belongs to this one send.
  EXPECT_EQ(bytesSent(*inviter_.link) - sentBefore, integrity ? 1449u : 1400u);
  EXPECT_EQ(acceptor_.link->sendPacketBufferToDeviceUniqueIDCbuuid(packetOf(backward), "inviter-device",
                                                                    kLoopbackAcceptorCbuuid),
            HVXLinkSendResultSuccess);
  const uint64_t beforeEncrypted = bytesSent(*inviter_.link);
  EXPECT_EQ(inviter_.link->sendPacketBufferToDeviceUniqueIDCbuuid(packetOf(encrypted), "acceptor-device",
                                                                   kLoopbackInviterCbuuid),
            HVXLinkSendResultSuccess);
  // The two leading bytes exempt the packet from the extra 49, so the count is 1400 under all four
  // parameter sets.
  EXPECT_EQ(bytesSent(*inviter_.link) - beforeEncrypted, 1400u);
  ASSERT_TRUE(runUntil([&] { return acceptor_.delegate->received.size() >= 2 && !inviter_.delegate->received.empty(); }));
  // Equality with the original 1400 bytes shows that whatever integrity added has been taken off
  // again before the delegate sees the packet. The indexes also expect the two packets in the
  // order they were sent.
  EXPECT_EQ(acceptor_.delegate->received[0], forward);
  EXPECT_EQ(acceptor_.delegate->received[1], encrypted);
  EXPECT_EQ(inviter_.delegate->received[0], backward);
  // Starting, connecting and sending must not report reachability a second time.
  EXPECT_EQ(inviter_.reachableCalls, 1);
  EXPECT_EQ(acceptor_.reachableCalls, 1);
}

// The first value of each tuple turns integrity on, the second makes the nomination arrive before
// the inviter starts.
INSTANTIATE_TEST_SUITE_P(IntegrityAndOrder, UDPGlobalLinkLoopbackPairTest,
                         ::testing::Values(std::make_tuple(true, true), std::make_tuple(true, false),
                                           std::make_tuple(false, true), std::make_tuple(false, false)));
