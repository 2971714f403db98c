// The relay links over loopback against hvx-relayd's own server and NAT-discovery responder,
// run in this process on the test clock: two Trexa links bound with one token, and two UDP
// relay links driven the way two relay-test sessions drive them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/entry/RelayLinksSubLinkAdapter.h"
#include "platform/prefs/PreferenceStore.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/relay/RelayLinksTestSupport.h"
#include "tests/support/TemporaryDirectory.h"
#include "tools/hvx-relayd/NexnatResponder.h"
#include "tools/hvx-relayd/RelayServer.h"
#include "tools/hvx-relayd/RelayTransports.h"

namespace {

using hvx::relay::HVXTrexaLink;
using hvx::relay::HVXUDPRelayLink;
using hvx::test::relaylinks::RelayLinksRecordingDelegate;

// The limit for each single wait, not for a whole test.
constexpr double kRelayLoopbackWait = 5.0;

const hvx::Data kRelayLoopbackLocalhost{127, 0, 0, 1};

// A NAT-discovery address of this test process's own, so that tests side by side do not meet
// on port 16384.
std::string relayLoopbackNexnatAddress() {
  // The low three parts of the address come from the process ID. For 70000 (0x11170) they are 30 +
  // 1, 0x11 and 0x70, which gives 127.31.17.112. The modulo keeps the second part between 30 and
  // 229.
  const unsigned pid = static_cast<unsigned>(getpid());
  // A last part of 0 or 255 is replaced by 1, so process 256 gets 127.30.1.1.
  const unsigned last = (pid & 0xFF) == 0 || (pid & 0xFF) == 0xFF ? 1 : pid & 0xFF;
  return "127." + std::to_string(30 + (pid >> 16) % 200) + "." + std::to_string((pid >> 8) & 0xFF) + "." +
         std::to_string(last);
}

// Links, relay server and transports all run on the one engine, so nothing moves unless a test
// runs it through runUntil or advance. Inbound packets go from the transports to the server, and
// the server's answers go back through the callback set up in SetUp.
class RelayLinksLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hvx::test::relaylinks::relayLinksInstallLoopbackWiFi({"127.0.0.1"});
    std::string error;
    // Transports and server need each other, so the transports are made first, the server gets a
    // callback that looks up transports_ when it sends, and setServer closes the circle.
    transports_ = std::make_unique<hvx::relayd::RelayTransports>(platform::Queue::main(), nullptr);
    server_ = std::make_unique<hvx::relayd::RelayServer>(
        platform::Queue::main(),
        [this](const hvx::relayd::RelayEndpoint& to, std::span<const uint8_t> packet, bool channelData) {
          transports_->send(to, packet, channelData);
        });
    transports_->setServer(server_.get());
    // Opened only after the server is set, so that no packet can arrive before there is a server
    // to take it.
    ASSERT_TRUE(transports_->open("127.0.0.1", {}, &error)) << error;
  }
  // Links are invalidated while the server and transports still exist. The preference store and
  // the instances are process-wide, so they are cleared here or the next test would inherit them.
  void TearDown() override {
    for (const auto& link : trexaLinks_) link->invalidate();
    for (const auto& link : relayLinks_) link->invalidate();
    nexnat_.reset();
    platform::SharedPreferenceStore::install(nullptr);
    hvx::Instances::resetForTesting();
  }
  bool runUntil(const std::function<bool()>& done) { return engine_.runUntil(done, kRelayLoopbackWait); }
  // Valid once SetUp has opened the transports, as the port is read back from them.
  uint16_t relayPort() const { return transports_->ports().udp; }

  platform::TestEngine engine_;
  std::unique_ptr<hvx::relayd::RelayTransports> transports_;
  std::unique_ptr<hvx::relayd::RelayServer> server_;
  std::unique_ptr<hvx::relayd::NexnatResponder> nexnat_;
  hvx::test::TemporaryDirectory root_;
  // The fixture holds the links as well as the test does, so TearDown can invalidate them even
  // when an ASSERT leaves the test early.
  std::vector<std::shared_ptr<HVXTrexaLink>> trexaLinks_;
  std::vector<std::shared_ptr<HVXUDPRelayLink>> relayLinks_;
};

// Outcomes are collected in lists and not in a flag: the waits ask for a size of exactly one, and
// an empty optional in the list means success without an error.
struct RelayLoopbackTrexaSide {
  std::shared_ptr<HVXTrexaLink> link;
  std::shared_ptr<RelayLinksRecordingDelegate> delegate = std::make_shared<RelayLinksRecordingDelegate>();
  std::vector<std::optional<HVXError>> connected;
  std::vector<std::optional<HVXError>> disconnected;
};

// Sends to the link's own device and peer IDs. The text has to fit into the packet's buffer, and
// the length must be set by hand because copying the bytes does not set it. The packet is not
// released here after the send.
bool relayLoopbackSend(HVXTrexaLink& link, const std::string& text) {
  HVXLinkPacketBuffer* packet = HVXLinkPacketBufferCreateWithStart(4);
  std::copy(text.begin(), text.end(), packet->data);
  packet->length = static_cast<int64_t>(text.size());
  return link.sendPacketBufferToDeviceUniqueIDCbuuid(packet, link.deviceUniqueID(), link.cbuuid()) ==
         HVXLinkSendResultSuccess;
}

}  // namespace

TEST_F(RelayLinksLoopbackTest, TwoTrexaLinksBoundWithOneTokenExchangeChannelDataAndUnbind) {
  std::string error;
  std::optional<hvx::ValueDictionary> session = server_->addSession("", {}, {}, &error);
  ASSERT_TRUE(session) << error;
  // Both sides get the same dictionary. The shared token is what puts them into one session at the
  // server, so that each becomes the other's peer.
  const hvx::ValueDictionary info{{"txip", kRelayLoopbackLocalhost},
                                  {"txp", int64_t{relayPort()}},
                                  {"txst", *session->find("token")->dataValue()}};
  RelayLoopbackTrexaSide sides[2];
  for (int i = 0; i < 2; ++i) {
    RelayLoopbackTrexaSide& side = sides[i];
    side.link = makeTrexaLinkOverUDPLink("device-" + std::to_string(i), "peer-" + std::to_string(i));
    ASSERT_NE(side.link, nullptr);
    trexaLinks_.push_back(side.link);
    side.link->setDelegate(side.delegate);
    // The handler keeps a reference to its side, which works because the array lives until the end
    // of the test.
    side.link->connectWithSessionInfoCompletionHandler(
        info, [&side](const std::optional<HVXError>& outcome) { side.connected.push_back(outcome); });
  }
  ASSERT_TRUE(runUntil([&] { return sides[0].connected.size() == 1 && sides[1].connected.size() == 1; }));
  // The server's first channel is 0x4000: an internal relay session ID of 0 makes a header too.
  for (const RelayLoopbackTrexaSide& side : sides) {
    EXPECT_FALSE(side.connected[0]);
    EXPECT_EQ(side.delegate->connects, 1);
    // The header is kept in network byte order, hence ntohs. The mask keeps the top two bits,
    // which are 01 for channel numbers 0x4000 to 0x7FFF: 0x4001 & 0xC000 is 0x4000.
    EXPECT_EQ(ntohs(side.link->channelDataHeader()) & 0xC000, 0x4000);
  }
  EXPECT_NE(sides[0].link->channelDataHeader(), sides[1].link->channelDataHeader());

  // Each side sends before either has received, so both directions are in flight at once; the data
  // must come out at the opposite side.
  ASSERT_TRUE(relayLoopbackSend(*sides[0].link, "hello"));
  ASSERT_TRUE(relayLoopbackSend(*sides[1].link, "world"));
  ASSERT_TRUE(runUntil([&] { return !sides[0].delegate->received.empty() && !sides[1].delegate->received.empty(); }));
  EXPECT_EQ(sides[1].delegate->received[0], (hvx::Data{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(sides[0].delegate->received[0], (hvx::Data{'w', 'o', 'r', 'l', 'd'}));

  for (RelayLoopbackTrexaSide& side : sides) {
    side.link->disconnectWithCompletionHandler(
        [&side](const std::optional<HVXError>& outcome) { side.disconnected.push_back(outcome); });
  }
  ASSERT_TRUE(runUntil([&] { return sides[0].disconnected.size() == 1 && sides[1].disconnected.size() == 1; }));
  for (const RelayLoopbackTrexaSide& side : sides) {
    EXPECT_FALSE(side.disconnected[0]);
    EXPECT_EQ(side.link->state(), HVXLinkStateDisconnected);
  }
  // Unbinding removes the allocations but not the session: the server still lists one, now with an
  // empty allocation list.
  const hvx::Value::Array sessions = server_->sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].dictionaryValue()->find("allocations")->arrayValue()->empty());
}

TEST_F(RelayLinksLoopbackTest, TwoUDPRelayLinksProbeAllocateBindCarryDataRefreshAndRelease) {
  const std::string nexnatAddress = relayLoopbackNexnatAddress();
  // The responder must be open, and its address stored in the preferences, before the links are
  // asked for invite data, because that is when they probe for their mapped address.
  nexnat_ = std::make_unique<hvx::relayd::NexnatResponder>(platform::Queue::main());
  std::string error;
  ASSERT_TRUE(nexnat_->open(nexnatAddress, hvx::relayd::NexnatResponder::kPort, &error)) << error;
  // The store lives in the temporary directory, so the preference written below does not reach the
  // machine's own settings.
  std::shared_ptr<platform::PreferenceStore> store = platform::PreferenceStore::open(root_.path() / "prefs");
  ASSERT_NE(store, nullptr);
  platform::SharedPreferenceStore::install(store);
  ASSERT_TRUE(QLSetDomainValueForKey(platform::kDaemonPreferencesDomain, HVXUDPRelayLink::kNexnatServerAddressKey,
                                     hvx::Value(nexnatAddress)));
  std::optional<hvx::ValueDictionary> turnSession = server_->turn().addSession({}, {}, &error);
  ASSERT_TRUE(turnSession) << error;

  struct Side {
    std::shared_ptr<HVXUDPRelayLink> link;
    std::shared_ptr<RelayLinksRecordingDelegate> delegate = std::make_shared<RelayLinksRecordingDelegate>();
    std::optional<hvx::ValueDictionary> inviteData;
    std::optional<hvx::ValueDictionary> allocation;
  } sides[2];
  const uint32_t callID = 0x1234567;  // both ends of one call share it
  for (int i = 0; i < 2; ++i) {
    Side& side = sides[i];
    side.link = makeUDPRelayLinkOverUDPLink("device-" + std::to_string(i), "peer-" + std::to_string(i));
    ASSERT_NE(side.link, nullptr);
    relayLinks_.push_back(side.link);
    side.link->setDelegate(side.delegate);
    // The return value only says that the request was accepted; the invite data arrives through
    // the handler while the engine runs.
    ASSERT_TRUE(side.link->createInviteDataWithParticipantIDCallIDCompletionHandler(
        "participant", &callID, [&side](const auto& data, const auto&) { side.inviteData = data; }));
  }
  ASSERT_TRUE(runUntil([&] { return sides[0].inviteData && sides[1].inviteData; }));
  for (const Side& side : sides) {
    const hvx::Data& blob = *side.inviteData->find("InviteDataConnectionBlob")->dataValue();
    ASSERT_EQ(blob.size(), 21u);
    EXPECT_EQ(hvx::Data(blob.begin() + 1, blob.begin() + 5), (hvx::Data{1, 0, 0, 127}));
  }
  // One answered probe for each of the two links.
  EXPECT_EQ(nexnat_->answered(), 2u);

  // The relay request responses: this device's relay, the session's connection ID and token.
  for (int i = 0; i < 2; ++i) {
    Side& side = sides[i];
    // Both links are given the same relay, connection ID and token, but transaction IDs of their
    // own: twelve bytes of 0xA0 for the first and of 0xA1 for the second. The updates further down
    // use 0xB0 and 0xB1.
    const hvx::ValueDictionary response{
        {"LDXRelayParameter_ConnectionID", *turnSession->find("connectionID")->dataValue()},
        {"LDXRelayParameter_TransactionID", hvx::Data(12, static_cast<uint8_t>(0xA0 + i))},
        {"LDXRelayParameter_SelfRelayIP", kRelayLoopbackLocalhost},
        {"LDXRelayParameter_SelfRelayPort", int64_t{relayPort()}},
        {"LDXRelayParameter_PeerRelayIP", kRelayLoopbackLocalhost},
        {"LDXRelayParameter_PeerRelayPort", int64_t{relayPort()}},
        {"LDXRelayParameter_Token", *turnSession->find("token")->dataValue()}};
    ASSERT_TRUE(side.link->processRelayRequestResponseWithDictionaryCompletionHandler(
        response, [&side](const auto& dictionary, const auto&) { side.allocation = dictionary; }));
  }
  // Both allocations must be there before the updates are built, since each update is made from
  // the other side's result.
  ASSERT_TRUE(runUntil([&] { return sides[0].allocation && sides[1].allocation; }));

  // Each peer's relay update: the other's mapped address at the relay and its token.
  for (int i = 0; i < 2; ++i) {
    // 1 - i picks the other side: 1 for side 0, and 0 for side 1.
    const hvx::ValueDictionary& peer = *sides[1 - i].allocation;
    const hvx::ValueDictionary update{
        {"LDXRelayParameter_TransactionID", hvx::Data(12, static_cast<uint8_t>(0xB0 + i))},
        {"LDXRelayParameter_PeerRelayNatIP", *peer.find("LDXRelayParameter_SelfRelayNatIP")->dataValue()},
        {"LDXRelayParameter_PeerRelayNatPort", *peer.find("LDXRelayParameter_SelfRelayNatPort")->int64Value()},
        {"LDXRelayParameter_Token", *peer.find("LDXRelayParameter_Token")->dataValue()}};
    ASSERT_TRUE(sides[i].link->processRelayUpdateWithDictionary(update));
  }
  ASSERT_TRUE(runUntil([&] { return sides[0].delegate->connects == 1 && sides[1].delegate->connects == 1; }));
  EXPECT_EQ(sides[0].link->state(), HVXLinkStateConnected);

  // The ID is the one the sending link was made with, "peer-0" for side 0, although the data
  // arrives at side 1.
  ASSERT_EQ(sides[0].link->sendDataToDeviceID({'p', 'i', 'n', 'g'}, "peer-0"), HVXLinkSendResultSuccess);
  ASSERT_EQ(sides[1].link->sendDataToDeviceID({'p', 'o', 'n', 'g'}, "peer-1"), HVXLinkSendResultSuccess);
  ASSERT_TRUE(runUntil([&] { return !sides[0].delegate->received.empty() && !sides[1].delegate->received.empty(); }));
  EXPECT_EQ(sides[1].delegate->received[0], (hvx::Data{'p', 'i', 'n', 'g'}));
  EXPECT_EQ(sides[0].delegate->received[0], (hvx::Data{'p', 'o', 'n', 'g'}));

  // Thirty seconds on, each refreshes its allocation and binds its channel again.
  const auto requests = [this] {
    const hvx::Value::Array sessions = server_->turn().sessions();
    return *sessions.at(0).dictionaryValue()->find("counters")->dictionaryValue()->find("requests")->int64Value();
  };
  // Taken before the clock moves. Two links with one refresh and one channel bind each make four
  // requests, so a count of 10 here has to reach 14.
  const int64_t before = requests();
  engine_.advance(30.0);
  ASSERT_TRUE(runUntil([&] { return requests() >= before + 4; }));
  EXPECT_EQ(sides[0].link->state(), HVXLinkStateConnected);

  // Only the first link is stopped, so the server must keep exactly one allocation, that of the
  // second.
  sides[0].link->stopLink();
  ASSERT_TRUE(runUntil([&] { return sides[0].delegate->disconnects == 1; }));
  EXPECT_EQ(sides[0].link->state(), HVXLinkStateDisconnected);
  const hvx::Value::Array sessions = server_->turn().sessions();
  EXPECT_EQ(sessions.at(0).dictionaryValue()->find("allocations")->arrayValue()->size(), 1u);
}
