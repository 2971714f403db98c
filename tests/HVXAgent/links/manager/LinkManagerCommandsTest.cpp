// The commands between two link managers and the UDP link's address handshake, on the test
// engine: the default device's Bluetooth link is a scripted link that records what is sent
// over it, the UDP link is a real one over a fake Wi-Fi interface.
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/links/api/HVXLinkKeys.h"
#include "HVXAgent/links/btclassic/HVXBTLink.h"
#include "HVXAgent/links/udp/HVXUDPLink.h"
#include "platform/interfaces/HVXInterfaceAddress.h"
#include "platform/interfaces/NetworkConfigurationStore.h"
#include "platform/interfaces/StaticNetworkConfigurationStore.h"
#include "platform/interfaces/fake/FakeInterfaceProvider.h"
#include "platform/runtime/Clock.h"
#include "tests/HVXAgent/links/btclassic/RecordingBTLinkDelegate.h"
#include "tests/HVXAgent/links/manager/LinkManagerTestSupport.h"

using namespace hvx::test::linkmanager;

namespace {

constexpr const char* kCommandsLocalAddress = "192.0.2.10";
constexpr const char* kCommandsPeerAddress = "192.0.2.20";
constexpr uint16_t kCommandsPeerPort = 5000;

// A peer interface address "address:port" as the peer transmits it, behind `command`.
std::vector<uint8_t> commandsAddressBytes(uint8_t command, const std::string& address, uint16_t port) {
  // The address goes through HVXInterfaceAddress, which also writes the transmittable form, so the
  // test bytes follow its format without spelling it out here. `address` must be text that parses,
  // because the result is dereferenced without a check. The port is given in host order.
  platform::InterfaceEntry entry;
  entry.name = "wl0";
  entry.flags = IFF_UP;
  entry.address = HVXSockAddrWrapper::wrapperWithWrapperAndPortHostOrder(*platform::sockAddrFromText(address), port);
  std::shared_ptr<HVXInterfaceAddress> record =
      HVXInterfaceAddress::initWithInterfaceAddressBflagsBssid(entry, HVXInterfaceAddressFlagExpensive, hvx::Data{1, 2});
  // The buffer starts at the longest transmittable size and is cut to the length the record
  // reports, so a command made here has no unused bytes at its end. The command byte goes in as
  // the prefix, ahead of the address.
  std::vector<uint8_t> bytes(kHVXInterfaceAddressMaxTransmittedLength);
  bytes.resize(record->getTransmittableBytesWithPrefixByte(bytes.data(), command));
  return bytes;
}

// A manager whose default device has a Wi-Fi interface and, when asked, a Bluetooth link.
class LinkManagerCommandsTest : public LinkManagerFixture {
 public:
  // What the timeline cases do in between.
  void advance(double seconds) { engine_.advance(seconds); }
  // Passing false for both the retransmission and the reply flag makes this a new first send, even
  // while an earlier one still waits for its answer. It is public, like its neighbours, because
  // the lambdas in the case table are not members of the fixture.
  void sendFirstAgain() {
    manager_->_sendUDPLinkInterfaceAddressesToDeviceIDIsRetransmissionIsReply(udpLink(), kLinkManagerDefaultKey, false,
                                                                              false);
  }
  // 0x42 is the answer form: it carries the peer's address and is not answered itself, so it ends
  // an exchange without causing another send.
  void answerOverBluetooth() { receive(bt_, commandsAddressBytes(0x42, kCommandsPeerAddress, kCommandsPeerPort)); }

 protected:
  // The fake interface and the network store are filled and installed before the base SetUp runs,
  // so code that looks them up during it already finds them. Moving that call up would let the
  // base run without an interface.
  void SetUp() override {
    engine_.advance(100);  // a monotonic clock that is not at 0, as on a running host
    provider_->addInterface({"wl0", 3, IFF_UP, platform::kInterfaceFunctionalTypeWiFi, 0});
    provider_->addAddress("wl0", kCommandsLocalAddress, "255.255.255.0");
    // The network entry is filed under wl0, the name of the interface added above. With another
    // name the two fakes would describe different interfaces.
    hvx::ValueDictionary wifi;
    wifi.set(std::string(platform::kNetworkBSSIDKey), hvx::Value(hvx::Data{1, 2, 3, 4, 5, 6}));
    store_->setValue(platform::networkInterfaceStateKey("wl0", platform::kNetworkEntityWiFi), hvx::Value(wifi));
    hvx::Instances::installForTesting<platform::InterfaceProvider>(provider_);
    hvx::Instances::installForTesting<platform::NetworkConfigurationStore>(store_);
    LinkManagerFixture::SetUp();
    // With no hook in place the manager runs its real handshake, whose sends these tests read.
    // Tests that want to see just the request install a recording hook later.
    manager_->setHandshakeHookForTesting(nullptr);
  }

  // The Bluetooth link to the default device; filing it runs the handshake without Wi-Fi, which
  // sends the local address over it at once.
  std::shared_ptr<ScriptedLink> connectBluetooth() {
    // The link is kept in bt_ because takeSent and sendTimesOver read that member, so a test that
    // files another link must assign it there too. Posted work is run before returning, so the
    // first send is already recorded.
    bt_ = addLink(kLinkManagerDefaultKey, kHVXLinkBTKey, 2);
    engine_.runReady();
    return bt_;
  }
  // Gives null both when no link is filed under the local UDP key and when the one filed is not a
  // real UDP link, so callers assert the result before relying on it.
  std::shared_ptr<HVXUDPLink> udpLink() {
    return std::dynamic_pointer_cast<HVXUDPLink>(manager_->linkForDeviceIDLinkKey(kLinkManagerDefaultKey,
                                                                                   kHVXLinkLocalUDPKey));
  }
  // Hands a command to the manager as `link` would.
  bool receive(const std::shared_ptr<HVXLink>& link, const std::vector<uint8_t>& bytes,
               const std::string& peer = kLinkManagerDefaultKey, const char* source = nullptr,
               uint16_t sourcePort = kCommandsPeerPort) {
    // The helper creates the buffer and releases it again after the callback, so a test never
    // holds one. The headroom is the one for command packets, and the length is set by hand
    // because copying into `data` does not change it.
    HVXLinkPacketBuffer* buffer = HVXLinkPacketBufferCreateWithStart(kHVXLinkPacketBufferCommandHeadroom);
    std::copy(bytes.begin(), bytes.end(), buffer->data);
    buffer->length = static_cast<int64_t>(bytes.size());
    // Without a source the remote address stays as the buffer was created, which is enough for
    // commands over Bluetooth. Packets over the UDP link need one, since the manager compares it
    // with the link's destination.
    if (source) {
      HVXSockAddrWrapper from =
          HVXSockAddrWrapper::wrapperWithWrapperAndPortHostOrder(*platform::sockAddrFromText(source), sourcePort);
      std::memcpy(&buffer->remoteAddress, from.sa(), from.length());
    }
    // The manager's answer is kept before the posted work runs, and the work runs before
    // returning, so replies to the command are already recorded when the caller looks at the
    // sends.
    const bool taken = manager_->linkDidReceivePacketFromDeviceUniqueIDCbuuid(link, buffer, std::nullopt, peer);
    HVXLinkPacketBufferRelease(buffer);
    engine_.runReady();
    return taken;
  }
  // The first bytes sent over the Bluetooth link since the last call.
  std::vector<int> takeSent() {
    // Just the command byte of each send is kept, since the tests check which command went out and
    // not the address behind it. The record is emptied, so a second call returns the sends made in
    // between.
    std::vector<int> bytes;
    for (const ScriptedLinkSend& send : bt_->sends) bytes.push_back(send.firstByte);
    bt_->sends.clear();
    return bytes;
  }
  // Runs the engine for `seconds`, noting at which second (from now) each send went out.
  std::vector<double> sendTimesOver(double seconds) {
    // Time moves in steps of 0.5 s, and a send is noted at the end of the step it fell in. The
    // step at t = 0 does not advance, so sends already waiting count as 0, and the end is
    // included: a run of 11 still sees a send at 11. Halves are exact in binary, which is why the
    // tests can compare the times for equality.
    std::vector<double> times;
    const double start = platform::Clock::monotonicNow();
    for (double t = 0; t <= seconds; t += 0.5) {
      if (t > 0) engine_.advance(0.5);
      for (size_t i = 0; i < bt_->sends.size(); ++i) times.push_back(platform::Clock::monotonicNow() - start);
      bt_->sends.clear();
    }
    return times;
  }

  std::shared_ptr<platform::FakeInterfaceProvider> provider_ = std::make_shared<platform::FakeInterfaceProvider>();
  std::shared_ptr<platform::StaticNetworkConfigurationStore> store_ =
      std::make_shared<platform::StaticNetworkConfigurationStore>();
  std::shared_ptr<ScriptedLink> bt_;
};

// ---- the address exchange on the clock ----

struct AddressTimelineCase {
  const char* name;
  // Runs after the Bluetooth link connected and its first send went out.
  std::function<void(LinkManagerCommandsTest&)> during;
  // Seconds to run after `during` is done. The end is included, so a case that expects a send at
  // 11 can stop at 11.
  double runFor;
  // The count starts when `during` has finished. Without one, that is the moment of the first
  // send; a case that lets 0.5 s pass there sees the retransmission due at 1 s as 0.5.
  std::vector<double> sendTimes;  // seconds after the first send
};

// GoogleTest finds this overload through the argument's namespace and prints the case name on a
// failure, in place of the raw bytes of the struct.
void PrintTo(const AddressTimelineCase& c, std::ostream* os) { *os << c.name; }

class LinkManagerAddressTimeline : public LinkManagerCommandsTest,
                                   public ::testing::WithParamInterface<AddressTimelineCase> {};

// The sends of the connect are checked and removed first, so the timeline holds what the
// retransmission timer sends on its own. The clock stands still between the first send and
// `during`.
TEST_P(LinkManagerAddressTimeline, RetransmitsUntilAnswerOrLimit) {
  connectBluetooth();
  ASSERT_EQ(takeSent(), (std::vector<int>{0x40}));
  if (GetParam().during) GetParam().during(*this);
  bt_->sends.clear();  // what went out in between is not on the timeline
  EXPECT_EQ(sendTimesOver(GetParam().runFor), GetParam().sendTimes);
}

// The waits add up to the listed times: 1, 1 + 2 = 3, 3 + 4 = 7, 7 + 4 = 11, and then 4 more each
// time. In the give-up case 27 is the last, because the next one would fall at 31, past the limit
// of 30. In the third case the pending send goes out at 0.5, and the waits begin again at 1 s:
// 1.5, 3.5, 7.5.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkManagerAddressTimeline,
    ::testing::Values(
        AddressTimelineCase{"retransmissions 1, 2, 4, 4 s apart", nullptr, 11, {1, 3, 7, 11}},
        // On Bluetooth the address is given up 30 s after the first send.
        AddressTimelineCase{"give-up at 30 s on Bluetooth", nullptr, 45, {1, 3, 7, 11, 15, 19, 23, 27}},
        AddressTimelineCase{"a first send while one is pending waits for it, then 1 s",
                            [](LinkManagerCommandsTest& test) {
                              // Half a second is less than the first wait of 1 s, so the first
                              // address is still pending when the second first send is asked for.
                              test.advance(0.5);
                              test.sendFirstAgain();
                            },
                            7.5, {0.5, 1.5, 3.5, 7.5}},
        // The retransmission at 1 s went out before the answer; nothing follows it.
        AddressTimelineCase{"the peer's answer stops it",
                            [](LinkManagerCommandsTest& test) {
                              // One full second lets the first retransmission go out, so the case
                              // shows that an answer also ends a series that has already begun to
                              // repeat.
                              test.advance(1);
                              test.answerOverBluetooth();
                            },
                            20, {}}));

TEST_F(LinkManagerCommandsTest, OffBluetoothTheAddressIsGivenUpAfterSixtySecondsLeavingWiFiAndPreferMode) {
  // The default device on another link than Bluetooth; the address goes over it.
  bt_ = addLink(kLinkManagerDefaultKey, kHVXLinkGlobalUDPKey, 40);
  // The UDP link is made by hand because the test passes it to the send itself. The address it
  // announces travels over the link in bt_, which is filed under the global UDP key and not the
  // Bluetooth one.
  auto udp = std::dynamic_pointer_cast<HVXUDPLink>(
      manager_->_newUDPLinkForDeviceUniqueIDCbuuidIPVersionPort(std::nullopt, kLinkManagerDefaultKey, 0, 0));
  ASSERT_TRUE(udp);
  // This is what selects the longer limit: with a Bluetooth link in use the address would be given
  // up after 30 s.
  ASSERT_FALSE(manager_->isDefaultDeviceUsingBTLink());
  // Prefer mode and Wi-Fi are both on before the send, so the checks at the end can show that
  // giving up ends them. Without this they would hold from the start.
  manager_->setPreferInfraWiFiModeForTesting(true);
  manager_->_bringUpWiFi(true);
  manager_->_sendUDPLinkInterfaceAddressesToDeviceIDIsRetransmissionIsReply(udp, kLinkManagerDefaultKey, false, false);
  EXPECT_EQ(takeSent(), (std::vector<int>{0x45})) << "the prefer form in prefer mode";
  // The run goes on for 10 s past the limit, so a send that came too late would be in the list.
  const std::vector<double> times = sendTimesOver(70);
  ASSERT_FALSE(times.empty());
  // From 3 on the sends are 4 s apart, so the one after 59 would be at 63, beyond the 60 s limit.
  // The count is 1 and 3, plus the 14 times from 7 to 59.
  EXPECT_EQ(times.back(), 59);
  EXPECT_EQ(times.size(), 16u);  // 1, 3, then every 4 s to 59
  EXPECT_FALSE(manager_->isWiFiBroughtUp());
  EXPECT_FALSE(manager_->doesDefaultDevicePreferInfraWiFi());
  // An interval of 0 means that no retransmission is waiting.
  EXPECT_EQ(manager_->addressRetransmissionInterval(), 0);
}

TEST_F(LinkManagerCommandsTest, WithoutInterfaceOffBluetoothNothingIsSentOnBluetoothLinkDown) {
  bt_ = addLink(kLinkManagerDefaultKey, kHVXLinkGlobalUDPKey, 40);
  auto udp = std::dynamic_pointer_cast<HVXUDPLink>(
      manager_->_newUDPLinkForDeviceUniqueIDCbuuidIPVersionPort(std::nullopt, kLinkManagerDefaultKey, 0, 0));
  ASSERT_TRUE(udp);
  // The empty provider replaces the one with wl0 after the UDP link has been made, so what is
  // missing is the address to announce and not the link.
  hvx::Instances::installForTesting<platform::InterfaceProvider>(std::make_shared<platform::FakeInterfaceProvider>());
  manager_->_sendUDPLinkInterfaceAddressesToDeviceIDIsRetransmissionIsReply(udp, kLinkManagerDefaultKey, false, false);
  EXPECT_TRUE(takeSent().empty());
  EXPECT_EQ(manager_->addressRetransmissionInterval(), 0);
  // No address went out, so none may be recorded as the one the default device was told.
  EXPECT_FALSE(manager_->localWiFiAddressUsedForDefaultDevice());

  auto bt = addLink(kLinkManagerDefaultKey, kHVXLinkBTKey, 2);
  // takeSent reads bt_, so the new link must take the place of the earlier one there before the
  // posted handshake runs and sends over it.
  bt_ = bt;
  engine_.runReady();
  EXPECT_EQ(takeSent(), (std::vector<int>{0x41})) << "on Bluetooth the link-down command goes instead";
}

// ---- what each received command does and answers ----

struct ReceivedCommandCase {
  const char* name;
  // The whole command as it arrives over Bluetooth, with the command byte first.
  std::vector<uint8_t> bytes;
  bool preferModeBefore;
  std::vector<int> answers;  // first bytes sent back
  // Whether the UDP link has a destination afterwards. If so, it must be the peer's address and
  // port from the command, so a case that carries another address does not fit this table.
  bool destinationSet;
  bool preferModeAfter;
};

void PrintTo(const ReceivedCommandCase& c, std::ostream* os) { *os << c.name; }

class LinkManagerReceivedCommand : public LinkManagerCommandsTest,
                                   public ::testing::WithParamInterface<ReceivedCommandCase> {};

// The address sent by the connect is removed before the command arrives, so `answers` holds just
// the replies. The command is taken in each case, also when it is unknown or cut short: its first
// byte lies in the command range, and so it does not go on to the owner as data.
TEST_P(LinkManagerReceivedCommand, AnswersAndSetsTheDestination) {
  connectBluetooth();
  takeSent();
  // The mode is set directly, without the request to the peer that setPreferInfraWiFi would start,
  // so no extra send mixes with the answers.
  manager_->setPreferInfraWiFiModeForTesting(GetParam().preferModeBefore);
  EXPECT_TRUE(receive(bt_, GetParam().bytes));
  EXPECT_EQ(takeSent(), GetParam().answers);
  auto udp = udpLink();
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->destinationAddress().has_value(), GetParam().destinationSet);
  if (GetParam().destinationSet) {
    EXPECT_EQ(udp->destinationAddress()->description(),
              std::string(kCommandsPeerAddress) + ":" + std::to_string(kCommandsPeerPort));
  }
  EXPECT_EQ(manager_->doesDefaultDevicePreferInfraWiFi(), GetParam().preferModeAfter);
}

// 0x40 and 0x45 carry an address and ask for one back, in the plain form 0x42 or, inside prefer
// mode, as 0x46. The answers 0x42, 0x46 and 0x43 get no reply; otherwise two managers would answer
// each other without end. Inside the mode a plain address, a plain answer or a link-down ends it.
// A command cut short leaves the destination unset and is not answered.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkManagerReceivedCommand,
    ::testing::Values(
        ReceivedCommandCase{"address is answered", commandsAddressBytes(0x40, kCommandsPeerAddress, kCommandsPeerPort),
                            false, {0x42}, true, false},
        ReceivedCommandCase{"answer is not answered",
                            commandsAddressBytes(0x42, kCommandsPeerAddress, kCommandsPeerPort), false, {}, true, false},
        ReceivedCommandCase{"prefer answer is not answered",
                            commandsAddressBytes(0x46, kCommandsPeerAddress, kCommandsPeerPort), true, {}, true, true},
        ReceivedCommandCase{"prefer outside the mode changes no mode",
                            commandsAddressBytes(0x45, kCommandsPeerAddress, kCommandsPeerPort), false, {0x42}, true,
                            false},
        ReceivedCommandCase{"prefer inside the mode keeps it, answered in prefer form",
                            commandsAddressBytes(0x45, kCommandsPeerAddress, kCommandsPeerPort), true, {0x46}, true,
                            true},
        ReceivedCommandCase{"plain address inside the mode ends it",
                            commandsAddressBytes(0x40, kCommandsPeerAddress, kCommandsPeerPort), true, {0x42}, true,
                            false},
        ReceivedCommandCase{"plain answer inside the mode ends it",
                            commandsAddressBytes(0x42, kCommandsPeerAddress, kCommandsPeerPort), true, {}, true, false},
        ReceivedCommandCase{"link down is answered with the address", {0x41, 0x99}, true, {0x42}, false, false},
        ReceivedCommandCase{"link-down answer is not answered", {0x43}, false, {}, false, false},
        ReceivedCommandCase{"unknown command", {0x47, 1, 2}, false, {}, false, false},
        ReceivedCommandCase{"address bytes cut short", {0x40, 0x02, 16}, false, {}, false, false}));

TEST_F(LinkManagerCommandsTest, LinkDownOverBluetoothClearsTheDestinationAndAllowsWiFi) {
  connectBluetooth();
  receive(bt_, commandsAddressBytes(0x42, kCommandsPeerAddress, kCommandsPeerPort));
  // The destination must be there first; without it the check after the link-down would pass even
  // if nothing had been cleared.
  ASSERT_TRUE(udpLink()->destinationAddress());
  receive(bt_, {0x43});
  EXPECT_FALSE(udpLink()->destinationAddress());
  EXPECT_EQ(udpLink()->state(), HVXLinkStateCantConnect);
  // A peer without its link leaves this side free to bring up Wi-Fi, although the UDP link itself
  // can't connect now.
  EXPECT_TRUE(manager_->mayBringUpWiFi());
}

TEST_F(LinkManagerCommandsTest, AFullLinkTellsTheTunnelItHasNoSpace) {
  connectBluetooth();
  takeSent();
  takeEvents();
  // The result is changed after the connect, so the first send that meets the full link is the
  // 0x42 answer to the address below. The trailing 0 in the event is the space flag, false.
  bt_->result = HVXLinkSendResultBufferFull;
  receive(bt_, commandsAddressBytes(0x40, kCommandsPeerAddress, kCommandsPeerPort));
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"owner space " + kLinkManagerDefaultKey + " 0"}));
}

// ---- addresses over Wi-Fi ----

TEST_F(LinkManagerCommandsTest, AnAddressOverWiFiIsAnsweredAndReportedOnlyWhileWiFiIsUp) {
  connectBluetooth();
  // The answer gives the UDP link its destination. Until it has one, the manager drops what
  // arrives over it, and the checks below would pass for that reason alone.
  receive(bt_, commandsAddressBytes(0x42, kCommandsPeerAddress, kCommandsPeerPort));
  auto udp = udpLink();
  takeSent();
  takeReports();
  // Wi-Fi not brought up: the destination may change, nothing is answered or reported.
  EXPECT_TRUE(receive(udp, commandsAddressBytes(0x40, kCommandsPeerAddress, kCommandsPeerPort),
                      kLinkManagerDefaultKey, kCommandsPeerAddress));
  EXPECT_TRUE(takeSent().empty());
  EXPECT_FALSE(manager_->shouldKeepWiFiUp());

  manager_->_bringUpWiFi(true);
  EXPECT_TRUE(receive(udp, commandsAddressBytes(0x40, kCommandsPeerAddress, kCommandsPeerPort),
                      kLinkManagerDefaultKey, kCommandsPeerAddress));
  // takeSent reads the Bluetooth link, so this also shows that the answer to an address received
  // over UDP goes out over Bluetooth. The same command as before now counts, because Wi-Fi is up.
  EXPECT_EQ(takeSent(), (std::vector<int>{0x42}));
  EXPECT_TRUE(manager_->shouldKeepWiFiUp());
}

// ---- the loss of Bluetooth with a UDP link set up ----

struct BluetoothLossCase {
  const char* name;
  bool peerAddressKnown;  // the UDP link got the peer's address over Bluetooth
  bool wifiInterface;     // this device still has its Wi-Fi address when Bluetooth goes
  bool preferMode;
  bool currentIsUDP;
  std::vector<std::string> tunnelEvents;
  std::vector<std::string> deliveryReports;
  std::vector<std::pair<bool, bool>> handshakes;  // wants Wi-Fi, immediately
};

void PrintTo(const BluetoothLossCase& c, std::ostream* os) { *os << c.name; }

class LinkManagerBluetoothLoss : public LinkManagerCommandsTest,
                                 public ::testing::WithParamInterface<BluetoothLossCase> {};

// Which link the default device is on once Bluetooth goes, what the tunnel and the delivery
// controller hear of it, and how the handshake runs (recorded, so nothing goes out).
TEST_P(LinkManagerBluetoothLoss, TheDeviceStaysConnectedWhileAConnectedLinkCarriesItsTraffic) {
  const BluetoothLossCase& c = GetParam();
  connectBluetooth();
  if (c.peerAddressKnown) receive(bt_, commandsAddressBytes(0x42, kCommandsPeerAddress, kCommandsPeerPort));
  std::vector<std::pair<bool, bool>> handshakes;
  manager_->setHandshakeHookForTesting([&](bool wantsWiFi, bool immediately) {
    handshakes.emplace_back(wantsWiFi, immediately);
    return true;
  });
  if (!c.wifiInterface) {
    hvx::Instances::installForTesting<platform::InterfaceProvider>(std::make_shared<platform::FakeInterfaceProvider>());
  }
  manager_->setPreferInfraWiFiModeForTesting(c.preferMode);
  takeEvents();
  takeReports();

  manager_->linkDidDisconnectForDeviceUniqueIDCbuuid(bt_, std::nullopt, kLinkManagerDefaultKey);
  engine_.runReady();
  std::shared_ptr<HVXLink> current = manager_->currentLinkForDeviceID(kLinkManagerDefaultKey);
  EXPECT_EQ(current != nullptr && current == udpLink(), c.currentIsUDP);
  EXPECT_EQ(takeEvents(), c.tunnelEvents);
  EXPECT_EQ(takeReports(), c.deliveryReports);
  EXPECT_EQ(handshakes, c.handshakes);
}

const std::string kLossDisconnect = "owner disconnect " + kLinkManagerDefaultKey;

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkManagerBluetoothLoss,
    ::testing::Values(
        // The handshake goes at once over the UDP link, which carries the traffic meanwhile.
        BluetoothLossCase{"connected UDP link", true, true, false, true, {}, {"cloud 0"}, {{true, true}}},
        // A destination without a Wi-Fi address to send from is no path: the loss is told, and
        // held back from the delivery controller while the handshake waits for Wi-Fi.
        BluetoothLossCase{"UDP link without a Wi-Fi address", true, false, false, true, {kLossDisconnect}, {"cloud 0"},
                          {{true, false}}},
        BluetoothLossCase{"no other link", false, true, false, false, {kLossDisconnect}, {"cloud 0"}, {{true, false}}},
        BluetoothLossCase{"prefer mode", true, true, true, true, {}, {}, {}}));

// ---- prefer-infrastructure-Wi-Fi mode over a real Bluetooth classic link ----

// A Bluetooth classic link of the default device over a socket pair, adopted as its manager
// hands it over; the pipe stays with the fixture.
class LinkManagerSuspendTest : public LinkManagerCommandsTest {
 protected:
  // The real link is shut down before the base takes its parts away. The pointer is empty if a
  // test fails before it connects, hence the check.
  void TearDown() override {
    if (realBluetooth_) realBluetooth_->invalidate();
    LinkManagerCommandsTest::TearDown();
  }
  std::shared_ptr<hvx::links::HVXBTLink> connectRealBluetooth() {
    pipe_ = hvx::bt_link_test::SocketPairPipe::make();
    auto link = hvx::links::HVXBTLink::initWithPipeUseCordrelChannelWithDeviceUniqueIDCbuuid(pipe_, true, std::nullopt,
                                                                                           std::string("PEER"));
    // The link is adopted before it starts, so the manager already has it filed when the first
    // events come. Running the posted work then completes the connect before the test goes on.
    manager_->adoptManagerLinkForLinkKey(link, kHVXLinkBTKey);
    link->start();
    engine_.runReady();
    realBluetooth_ = link;
    return link;
  }
  // The hook takes the place of the handshake, so nothing is sent while it is in place. Returning
  // true reports the handshake as started. It captures the fixture, so it must not be called after
  // the fixture is gone.
  void recordHandshakes() {
    manager_->setHandshakeHookForTesting([this](bool wantsWiFi, bool immediately) {
      handshakes_.push_back({wantsWiFi, immediately});
      return true;
    });
  }

  std::shared_ptr<hvx::bt_link_test::SocketPairPipe> pipe_;
  std::shared_ptr<hvx::links::HVXBTLink> realBluetooth_;
  // One pair for each request, in order: whether it wants Wi-Fi, and whether it is to run at once.
  std::vector<std::pair<bool, bool>> handshakes_;
};

TEST_F(LinkManagerSuspendTest, PreferModeSuspendsTheBluetoothLinkForWiFiAndLeavingItResumesIt) {
  auto bt = connectRealBluetooth();
  ASSERT_EQ(manager_->currentLinkForDeviceID(kLinkManagerDefaultKey), bt);
  // The peer's address connects the UDP link beside Bluetooth. The switch below needs a connected
  // link to move to.
  receive(bt, commandsAddressBytes(0x42, kCommandsPeerAddress, kCommandsPeerPort));
  auto udp = udpLink();
  ASSERT_TRUE(udp && udp->state() == HVXLinkStateConnected);
  ASSERT_TRUE(manager_->localWiFiAddressUsedForDefaultDevice()) << "recorded by the handshake's send";

  // Asking for the mode sets it on this side, but the Bluetooth link stays current. The move waits
  // for the peer's 0x46, so traffic does not leave Bluetooth for a peer that has not agreed.
  manager_->setPreferInfraWiFi(true);
  EXPECT_TRUE(manager_->doesDefaultDevicePreferInfraWiFi());
  EXPECT_EQ(manager_->currentLinkForDeviceID(kLinkManagerDefaultKey), bt) << "until the peer agrees";
  // The peer's prefer answer suspends Bluetooth: the UDP link takes over.
  receive(bt, commandsAddressBytes(0x46, kCommandsPeerAddress, kCommandsPeerPort));
  EXPECT_TRUE(bt->isLinkSuspended());
  EXPECT_EQ(bt->state(), HVXLinkStateSuspended);
  EXPECT_EQ(manager_->currentLinkForDeviceID(kLinkManagerDefaultKey), udp);
  EXPECT_EQ(manager_->currentDefaultDeviceLinkType(), HVXLinkTypeInfraWifi);
  // Link recommendations are subscribed to while prefer mode runs over Wi-Fi; type 0 is the one
  // expected here.
  EXPECT_EQ(exchange_->subscribedRecommendationType(), std::optional<uint64_t>(0));

  // Leaving needs no answer from the peer: the link is resumed and current again when the call
  // returns, with no posted work run in between.
  manager_->setPreferInfraWiFi(false);
  EXPECT_FALSE(bt->isLinkSuspended());
  EXPECT_EQ(manager_->currentLinkForDeviceID(kLinkManagerDefaultKey), bt);
  EXPECT_EQ(manager_->currentDefaultDeviceLinkType(), HVXLinkTypeFluxar);
}

TEST_F(LinkManagerSuspendTest, ABluetoothLinkArrivingInPreferModeIsSuspendedAtOnce) {
  // The mode is on before any Bluetooth link exists, so the link is suspended as it arrives,
  // without a 0x46 on this connection. Its arrival does not end the mode either.
  manager_->setPreferInfraWiFiModeForTesting(true);
  auto bt = connectRealBluetooth();
  EXPECT_TRUE(bt->isLinkSuspended());
  EXPECT_NE(manager_->currentLinkForDeviceID(kLinkManagerDefaultKey), bt);
  EXPECT_TRUE(manager_->doesDefaultDevicePreferInfraWiFi());
}

TEST_F(LinkManagerSuspendTest, LeavingPreferModeWithBluetoothStillUpHandshakesAndReportsItUp) {
  connectRealBluetooth();
  // A handshake that wants Wi-Fi is refused without a local address, so one is put in place before
  // the mode is asked for.
  manager_->setLocalWiFiAddressForTesting(platform::sockAddrFromText(kCommandsLocalAddress));
  // The hook goes in after the connect, so the handshake the connect started is not in the list.
  recordHandshakes();
  manager_->setPreferInfraWiFi(true);
  EXPECT_EQ(handshakes_, (std::vector<std::pair<bool, bool>>{{true, true}}));
  takeReports();
  handshakes_.clear();
  // The peer never agreed: Bluetooth was never suspended when the mode ends.
  manager_->setPreferInfraWiFi(false);
  // Entering asked for a handshake with Wi-Fi, leaving asks for one without, and both run at once.
  EXPECT_EQ(handshakes_, (std::vector<std::pair<bool, bool>>{{false, true}}));
  // Local connectivity is reported again although Bluetooth was up all the time, so a listener
  // must accept the same state twice.
  EXPECT_EQ(takeReports(), (std::vector<std::string>{"connectivity 1", "cloud 0"}));
}

// ---- the handshake ----

TEST_F(LinkManagerCommandsTest, AHandshakeWithWiFiNeedsALocalAddressAndWiFiSwitchedOn) {
  EXPECT_FALSE(manager_->_startUDPLinkHandshakeForDefaultDeviceImmediately(true, true)) << "no local address yet";
  manager_->setLocalWiFiAddressForTesting(platform::sockAddrFromText(kCommandsLocalAddress));
  // The local address is there now, so the refusal that follows comes from the Wi-Fi switch alone.
  // It also ends the prefer mode set here.
  manager_->setPreferInfraWiFiModeForTesting(true);
  wifi_->setWiFiEnabledForTesting(false);
  EXPECT_FALSE(manager_->_startUDPLinkHandshakeForDefaultDeviceImmediately(true, true));
  EXPECT_FALSE(manager_->doesDefaultDevicePreferInfraWiFi()) << "a prefer request is refused without Wi-Fi";
  EXPECT_FALSE(manager_->isWiFiBroughtUp());
  wifi_->setWiFiEnabledForTesting(true);
  EXPECT_TRUE(manager_->_startUDPLinkHandshakeForDefaultDeviceImmediately(true, true));
  EXPECT_TRUE(manager_->isWiFiBroughtUp());
}

TEST_F(LinkManagerCommandsTest, AScheduledHandshakeIsDroppedByANewerOne) {
  connectBluetooth();
  takeSent();
  manager_->setLocalWiFiAddressForTesting(platform::sockAddrFromText(kCommandsLocalAddress));
  // False for the second argument puts the handshake off by 10 s, although the call already
  // returns true.
  EXPECT_TRUE(manager_->_startUDPLinkHandshakeForDefaultDeviceImmediately(true, false));
  engine_.advance(9.5);
  EXPECT_FALSE(manager_->isWiFiBroughtUp()) << "the handshake waits 10 s";
  // The newer request comes at 9.5 s. The clock then runs to 10.5 s, past the moment the older one
  // was due, so Wi-Fi would be up now had it still run.
  EXPECT_TRUE(manager_->_startUDPLinkHandshakeForDefaultDeviceImmediately(false, true));
  engine_.advance(1);
  EXPECT_FALSE(manager_->isWiFiBroughtUp()) << "the older handshake is stale";
  EXPECT_TRUE(wifi_->wowClients().empty());
}

TEST_F(LinkManagerCommandsTest, WiFiBroughtUpForAHandshakeGoesDownAfterSixtySecondsWithoutThePeer) {
  manager_->setLocalWiFiAddressForTesting(platform::sockAddrFromText(kCommandsLocalAddress));
  // On this clock Wi-Fi comes up at 10 s, so its first check is due at 70. The second bring-up at
  // 40 moves the end to 100: still up at 70, down at 100.
  EXPECT_TRUE(manager_->_startUDPLinkHandshakeForDefaultDeviceImmediately(true, false));
  engine_.advance(10);
  EXPECT_TRUE(manager_->isWiFiBroughtUp());
  engine_.advance(30);
  // Brought up again: the first check is void, the second one counts.
  EXPECT_TRUE(manager_->_startUDPLinkHandshakeForDefaultDeviceImmediately(true, true));
  engine_.advance(30);
  EXPECT_TRUE(manager_->isWiFiBroughtUp());
  engine_.advance(30);
  EXPECT_FALSE(manager_->isWiFiBroughtUp());
}

// ---- commands nobody trusted may give ----

struct UntrustedCommandCase {
  const char* name;
  std::string peer;
  std::vector<uint8_t> bytes;
  // Chooses between the UDP and the Bluetooth link of the default device. It plays no part for
  // another peer, whose command comes over a separate LE link.
  bool overUDP;
  const char* source;  // over the UDP link
};

void PrintTo(const UntrustedCommandCase& c, std::ostream* os) { *os << c.name; }

class LinkManagerUntrustedCommand : public LinkManagerCommandsTest,
                                    public ::testing::WithParamInterface<UntrustedCommandCase> {};

TEST_P(LinkManagerUntrustedCommand, ChangesNoDestinationAndSendsNothing) {
  connectBluetooth();
  // The paired device's address came over Bluetooth first.
  receive(bt_, commandsAddressBytes(0x42, kCommandsPeerAddress, kCommandsPeerPort));
  auto udp = udpLink();
  ASSERT_TRUE(udp);
  // The destination is compared as text before and after, so the cases carry other addresses than
  // the peer's; the same one would hide a change.
  const std::string before = udp->destinationAddress()->description();
  // With Wi-Fi down an address over UDP would go unanswered anyway. Bringing it up makes the
  // silence depend on the command itself.
  manager_->_bringUpWiFi(true);
  takeSent();
  // This link is not filed with the manager; it is just the one the nearby device's command is
  // said to come from.
  auto le = std::make_shared<ScriptedLink>("BTLE", HVXLinkStateConnected, 20);
  const std::shared_ptr<HVXLink> over = GetParam().overUDP ? std::shared_ptr<HVXLink>(udp) : std::shared_ptr<HVXLink>(bt_);
  // True means that the manager kept the command to itself, not that it acted on it.
  EXPECT_TRUE(receive(GetParam().peer == kLinkManagerDefaultKey ? over : le, GetParam().bytes, GetParam().peer,
                      GetParam().source));
  EXPECT_TRUE(takeSent().empty());
  EXPECT_EQ(udp->destinationAddress()->description(), before);
  EXPECT_FALSE(manager_->linkForDeviceIDLinkKey(kLinkManagerPeerA, kHVXLinkLocalUDPKey))
      << "no UDP link is made for a nearby device";
}

// The addresses differ from the destination set before, so accepting one would show. The UDP link
// uses IPv4, like its local address, which makes 2001:db8::20 the other family. The link-down
// command carries no address; from the peer itself it would clear the destination.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkManagerUntrustedCommand,
    ::testing::Values(
        UntrustedCommandCase{"from a nearby LE device", kLinkManagerPeerA,
                             commandsAddressBytes(0x40, "192.0.2.66", 6000), false, nullptr},
        UntrustedCommandCase{"a loopback address", kLinkManagerDefaultKey, commandsAddressBytes(0x40, "127.0.0.1", 6000),
                             false, nullptr},
        UntrustedCommandCase{"port 0", kLinkManagerDefaultKey, commandsAddressBytes(0x40, "192.0.2.66", 0), false,
                             nullptr},
        UntrustedCommandCase{"a multicast address", kLinkManagerDefaultKey,
                             commandsAddressBytes(0x40, "224.0.0.251", 5353), false, nullptr},
        UntrustedCommandCase{"IPv6 loopback", kLinkManagerDefaultKey, commandsAddressBytes(0x40, "::1", 6000), false,
                             nullptr},
        UntrustedCommandCase{"the other family than the UDP link's", kLinkManagerDefaultKey,
                             commandsAddressBytes(0x40, "2001:db8::20", 6000), false, nullptr},
        UntrustedCommandCase{"over UDP from another source", kLinkManagerDefaultKey,
                             commandsAddressBytes(0x40, "192.0.2.66", 6000), true, "192.0.2.66"},
        UntrustedCommandCase{"link down over UDP from another source", kLinkManagerDefaultKey, {0x41}, true,
                             "192.0.2.66"}));

TEST_F(LinkManagerCommandsTest, TheDefaultUDPLinkHandsNothingUpBeforeItHasADestination) {
  connectBluetooth();
  takeEvents();
  auto udp = udpLink();
  ASSERT_TRUE(udp);
  ASSERT_FALSE(udp->destinationAddress());
  // Data and commands alike: any host on the network could have sent them.
  EXPECT_TRUE(receive(udp, {0x10, 1, 2, 3}, kLinkManagerDefaultKey, "192.0.2.66"));
  EXPECT_TRUE(receive(udp, commandsAddressBytes(0x40, "192.0.2.66", 6000), kLinkManagerDefaultKey, "192.0.2.66"));
  EXPECT_TRUE(takeEvents().empty());
  EXPECT_FALSE(udp->destinationAddress());
  takeSent();

  receive(bt_, commandsAddressBytes(0x42, kCommandsPeerAddress, kCommandsPeerPort));
  // Setting the destination connects the UDP link, so events from that are removed before the
  // packet is sent again.
  takeEvents();
  EXPECT_TRUE(receive(udp, {0x10, 1, 2, 3}, kLinkManagerDefaultKey, kCommandsPeerAddress));
  // The same data packet as before now goes up, because it comes from the destination's address.
  // The 16 is its first byte, 0x10, in decimal.
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"owner packet " + kLinkManagerDefaultKey + " 16"}));
}

}  // namespace
