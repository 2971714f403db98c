// Two paired link managers, each in a network namespace of its own joined by a veth pair (its
// end listed as Wi-Fi), with a Bluetooth classic link to the other over a started hvx-radiod:
// the Wi-Fi addresses travel over Bluetooth and both UDP links connect; losing the radio link
// moves the traffic to Wi-Fi and the pipe brings it back; prefer-infrastructure-Wi-Fi mode
// suspends Bluetooth for Wi-Fi and leaving it resumes Bluetooth.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HVXAgent/links/api/HVXLinkKeys.h"
#include "HVXAgent/links/btclassic/HVXBTLink.h"
#include "HVXAgent/links/manager/HVXLinkManager.h"
#include "HVXAgent/links/preferences/HVXLinkPreferencesManager.h"
#include "HVXAgent/links/udp/HVXUDPLink.h"
#include "platform/instances/Instances.h"
#include "platform/interfaces/SystemInterfaceProvider.h"
#include "platform/interfaces/SystemNetworkConfigurationStore.h"
#include "platform/radio/client/SimulatorRadio.h"
#include "platform/runtime/TestEngine.h"
#include "platform/runtime/TransportThread.h"
#include "tests/HVXAgent/links/manager/LinkManagerTestSupport.h"
#include "tests/support/NetworkNamespaces.h"
#include "tests/support/RadioServerProcess.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::test::NamespaceChildChecks;
using hvx::test::receiveFromPeerChild;
using hvx::test::sendToPeerChild;
using hvx::test::VethNamespacePair;
using hvx::test::linkmanager::kLinkManagerDefaultKey;
using hvx::links::testing::RecordingLinkDelivery;
using hvx::test::linkmanager::RecordingLinkOwner;
using hvx::test::linkmanager::RecordingProximityManager;

constexpr const char* kPairNamespacesA = "AAAAAAAA-0000-4000-8000-0000000000C1";
constexpr const char* kPairNamespacesB = "BBBBBBBB-0000-4000-8000-0000000000C2";
constexpr double kPairNamespacesWait = 8;  // real seconds

// The radio's admin port is on the host's loopback, which a child in its namespace cannot
// reach: the children ask the parent, one line per request, over a pipe it reads on a thread.
class PairNamespacesRadioAdmin {
 public:
  explicit PairNamespacesRadioAdmin(const hvx::test::RadioServerProcess& server) : server_(server) {
    if (::pipe(requests_) != 0 || ::pipe(answers_) != 0) return;
    thread_ = std::thread([this] { serve(); });
  }
  ~PairNamespacesRadioAdmin() {
    if (requests_[1] >= 0) ::close(requests_[1]);
    if (thread_.joinable()) thread_.join();
    for (int fd : {requests_[0], answers_[0], answers_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  // In a child: runs one request ("disconnect", "refuse N") and waits for it to be done.
  bool request(const std::string& line) const {
    const std::string text = line + "\n";
    if (::write(requests_[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    char answer = 0;
    return ::read(answers_[0], &answer, 1) == 1 && answer == '1';
  }

 private:
  void serve() {
    std::string line;
    char c = 0;
    while (::read(requests_[0], &c, 1) == 1) {
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      bool ok = false;
      if (line == "disconnect") {
        ok = server_.disconnect(kPairNamespacesA, kPairNamespacesB);
      } else if (line.rfind("refuse ", 0) == 0) {
        const int64_t count = std::stoll(line.substr(7));
        ok = server_.setFaults(kPairNamespacesA, kPairNamespacesB, {{"refuseConnects", count}}) &&
             server_.setFaults(kPairNamespacesB, kPairNamespacesA, {{"refuseConnects", count}});
      }
      line.clear();
      const char answer = ok ? '1' : '0';
      if (::write(answers_[1], &answer, 1) != 1) return;
    }
  }

  const hvx::test::RadioServerProcess& server_;
  int requests_[2] = {-1, -1};
  int answers_[2] = {-1, -1};
  std::thread thread_;
};

// One device: its link manager over the simulator's radio and its veth end as Wi-Fi.
class PairNamespacesSide {
 public:
  PairNamespacesSide(const char* interfaceName, const std::string& self, const std::string& peer,
                     const std::filesystem::path& radioSocket) {
    std::vector<std::string> warnings;
    auto provider = std::make_shared<platform::SystemInterfaceProvider>(
        platform::parseInterfaceKindsFile(std::string(interfaceName) + " wifi 02:23:0b:00:00:0" +
                                              std::string(1, self[0] == 'A' ? '1' : '2') + "\n",
                                          &warnings));
    hvx::Instances::installForTesting<platform::InterfaceProvider>(provider);
    hvx::Instances::installForTesting<platform::NetworkConfigurationStore>(
        std::make_shared<platform::SystemNetworkConfigurationStore>(provider));
    hvx::Instances::installForTesting<::HVXLinkDeliveryDelegate>(controller);
    hvx::Instances::installForTesting<::HVXRZLinkManager>(std::make_shared<RecordingProximityManager>());
    hvx::links::installLinkPreferencesManagerFactory();
    wifi = hvx::links::registerRecordingWiFiManager();
    hvx::links::HVXLinkManagerSettings settings;
    settings.withBluetoothClassic = false;
    settings.radio = platform::makeSimulatorRadio(platform::RadioConfiguration{radioSocket, self});
    engine.setTestBodyQueue(platform::transportQueue());  // the manager's queue
    manager = hvx::links::HVXLinkManager::initWithDelegateSettings(owner, settings);
    manager->start();
    manager->addPairedDevice(peer);
  }
  ~PairNamespacesSide() {
    manager.reset();
    engine.runReady();
    hvx::Instances::resetForTesting();
  }

  bool waitFor(const std::function<bool()>& done, double seconds = kPairNamespacesWait) {
    return engine.runUntil(done, seconds);
  }
  std::shared_ptr<HVXUDPLink> udp() const {
    return std::dynamic_pointer_cast<HVXUDPLink>(
        manager->linkForDeviceIDLinkKey(kLinkManagerDefaultKey, kHVXLinkLocalUDPKey));
  }
  std::shared_ptr<hvx::links::HVXBTLink> bluetooth() const {
    return std::dynamic_pointer_cast<hvx::links::HVXBTLink>(
        manager->linkForDeviceIDLinkKey(kLinkManagerDefaultKey, kHVXLinkBTKey));
  }
  bool currentIsBluetooth() const {
    auto bt = bluetooth();
    return bt && manager->currentLinkForDeviceID(kLinkManagerDefaultKey) == bt;
  }
  bool currentIsUDP() const {
    auto link = udp();
    return link && manager->currentLinkForDeviceID(kLinkManagerDefaultKey) == link;
  }
  // Sends data packets starting `marker` to the paired device until `peerHeard` holds.
  void sendData(uint8_t marker) {
    HVXLinkPacketBuffer* packet = HVXLinkPacketBufferCreateWithStart(kHVXLinkPacketBufferCommandHeadroom);
    packet->length = 40;
    packet->data[0] = marker;
    for (int i = 1; i < 40; ++i) packet->data[i] = static_cast<uint8_t>(i);
    packet->defaultPairedDevice = 1;
    manager->sendPacketBufferToDeviceUniqueIDCbuuid(packet, std::nullopt, kLinkManagerDefaultKey);
  }
  bool heardPacket(uint8_t marker) const {
    const std::string wanted = "owner packet " + kLinkManagerDefaultKey + " " + std::to_string(marker);
    return std::find(owner->events.begin(), owner->events.end(), wanted) != owner->events.end();
  }

  platform::TestEngine engine;
  std::shared_ptr<RecordingLinkOwner> owner = std::make_shared<RecordingLinkOwner>();
  std::shared_ptr<RecordingLinkDelivery> controller = std::make_shared<RecordingLinkDelivery>();
  std::shared_ptr<hvx::links::RecordingWiFiManager> wifi;
  std::shared_ptr<hvx::links::HVXLinkManager> manager;
};

class LinkManagerPairNamespacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hvx::test::networkNamespacesUnavailableReason(), "");
    ASSERT_TRUE(root_.ready());
    ASSERT_TRUE(server_.start());
  }

  hvx::test::TemporaryRoot root_{"hvx-lm-pair-ns"};
  hvx::test::RadioServerProcess server_{HVX_RADIOD};
};

// Both children step together at each `step` line.
bool pairNamespacesStep(int channel, const char* name) {
  return sendToPeerChild(channel, name) && receiveFromPeerChild(channel) == std::optional<std::string>(name);
}

}  // namespace

TEST_F(LinkManagerPairNamespacesTest, AddressesCrossBluetoothAndTrafficMovesBetweenBluetoothAndWiFi) {
  PairNamespacesRadioAdmin admin(server_);
  auto body = [&](int channel, bool first) -> std::string {
    NamespaceChildChecks checks;
    PairNamespacesSide side(first ? VethNamespacePair::kFirstInterface : VethNamespacePair::kSecondInterface,
                            first ? kPairNamespacesA : kPairNamespacesB, first ? kPairNamespacesB : kPairNamespacesA,
                            server_.socketPath());
    const uint8_t mine = first ? 0x11 : 0x12;
    const uint8_t theirs = first ? 0x12 : 0x11;

    // Bluetooth comes up, the addresses cross it and the UDP link connects to the peer.
    if (!checks.check(side.waitFor([&] { return side.currentIsBluetooth(); }), "no Bluetooth link")) {
      return checks.failures();
    }
    checks.check(side.waitFor([&] { return side.udp() && side.udp()->state() == HVXLinkStateConnected; }),
                 "the UDP link did not connect");
    checks.check(side.manager->localWiFiAddressUsedForDefaultDevice().has_value(), "no local Wi-Fi address");
    if (!checks.check(pairNamespacesStep(channel, "linked"), "no step: linked")) return checks.failures();

    // The radio link goes and stays away: the traffic moves to Wi-Fi.
    if (first) checks.check(admin.request("refuse 1000") && admin.request("disconnect"), "the radio refused");
    checks.check(side.waitFor([&] { return side.currentIsUDP(); }), "the UDP link did not take over");
    checks.check(side.manager->currentDefaultDeviceLinkType() == HVXLinkTypeInfraWifi, "not link type 2");
    bool heard = false;
    for (int attempt = 0; attempt < 40 && !heard; ++attempt) {
      side.sendData(mine);
      heard = side.waitFor([&] { return side.heardPacket(theirs); }, 0.25);
    }
    checks.check(heard, "no data from the peer over Wi-Fi");
    if (!checks.check(pairNamespacesStep(channel, "over-wifi"), "no step: over-wifi")) return checks.failures();

    // The pipe comes back after the reconnect delay: Bluetooth is current again.
    if (first) checks.check(admin.request("refuse 0"), "the radio did not take the fault back");
    checks.check(pairNamespacesStep(channel, "refusing-no-more"), "no step: refusing-no-more");
    bool back = false;
    for (int attempt = 0; attempt < 130 && !back; ++attempt) {
      side.engine.advance(1);  // the Bluetooth manager's back-off runs on the test clock
      back = side.waitFor([&] { return side.currentIsBluetooth(); }, 0.05);
    }
    checks.check(back, "Bluetooth did not come back");
    // The address retransmissions pending from the way back end once both answers are in.
    for (int second = 0; second < 8; ++second) {
      side.engine.advance(1);
      side.waitFor([] { return false; }, 0.05);
    }
    checks.check(side.manager->addressRetransmissionInterval() == 0, "the address is still retransmitted");
    if (!checks.check(pairNamespacesStep(channel, "back"), "no step: back")) return checks.failures();

    // Both sides prefer Wi-Fi: Bluetooth is suspended and the UDP link carries the traffic.
    side.manager->setPreferInfraWiFi(true);
    checks.check(side.waitFor([&] { return side.currentIsUDP() && side.bluetooth() && side.bluetooth()->isLinkSuspended(); }),
                 "prefer mode did not move to Wi-Fi with Bluetooth suspended");
    checks.check(side.manager->doesDefaultDevicePreferInfraWiFi(), "prefer mode was left");
    if (!checks.check(pairNamespacesStep(channel, "preferring"), "no step: preferring")) return checks.failures();
    side.manager->setPreferInfraWiFi(false);
    checks.check(side.waitFor([&] { return side.currentIsBluetooth(); }), "leaving prefer mode did not resume Bluetooth");
    pairNamespacesStep(channel, "done");
    return checks.failures();
  };
  VethNamespacePair pair("lmpair");
  ASSERT_TRUE(pair.valid()) << pair.failure();
  auto [a, b] = pair.runBoth([&](int channel) { return body(channel, true); },
                             [&](int channel) { return body(channel, false); });
  EXPECT_TRUE(a.passed()) << "first: " << a.failure;
  EXPECT_TRUE(b.passed()) << "second: " << b.failure;
}
