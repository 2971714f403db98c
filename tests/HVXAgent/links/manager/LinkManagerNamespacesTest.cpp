#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/links/manager/HVXLinkManager.h"
#include "platform/instances/Instances.h"
#include "platform/interfaces/SystemInterfaceProvider.h"
#include "platform/interfaces/SystemNetworkConfigurationStore.h"
#include "platform/runtime/TestEngine.h"
#include "platform/runtime/TransportThread.h"
#include "tests/HVXAgent/links/manager/LinkManagerTestSupport.h"
#include "tests/support/NetworkNamespaces.h"

namespace {

using hvx::test::NamespaceChildChecks;
using hvx::test::receiveFromPeerChild;
using hvx::test::sendToPeerChild;
using hvx::test::VethNamespacePair;
using hvx::test::linkmanager::RecordingLinkOwner;

// One device's link manager in fixed-destination mode, its veth end listed as Wi-Fi.
class FixedModeLinkManagerSide {
 public:
  FixedModeLinkManagerSide(const char* interfaceName, const std::string& destinationMap) {
    std::vector<std::string> warnings;
    auto provider = std::make_shared<platform::SystemInterfaceProvider>(
        platform::parseInterfaceKindsFile(std::string(interfaceName) + " wifi 02:23:0b:00:00:02\n", &warnings));
    hvx::Instances::installForTesting<platform::InterfaceProvider>(provider);
    hvx::Instances::installForTesting<platform::NetworkConfigurationStore>(
        std::make_shared<platform::SystemNetworkConfigurationStore>(provider));
    hvx::links::HVXLinkManagerSettings settings;
    settings.isInternalInstall = true;
    settings.fixedInterface = interfaceName;
    settings.fixedInterfaceDestination = destinationMap;
    engine.setTestBodyQueue(platform::transportQueue());  // the manager's queue
    manager = hvx::links::HVXLinkManager::initWithDelegateSettings(owner, settings);
    manager->start();
  }
  ~FixedModeLinkManagerSide() {
    manager.reset();
    hvx::Instances::resetForTesting();
  }
  bool has(const std::string& event) const {
    for (const std::string& seen : owner->events) {
      if (seen == event) return true;
    }
    return false;
  }

  // Declared first, so the engine exists before the owner and the manager and is destroyed after
  // both.
  platform::TestEngine engine;
  std::shared_ptr<RecordingLinkOwner> owner = std::make_shared<RecordingLinkOwner>();
  std::shared_ptr<hvx::links::HVXLinkManager> manager;
};

class LinkManagerNamespacesTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no namespace work starts where
  // namespaces cannot be had.
  void SetUp() override { ASSERT_EQ(hvx::test::networkNamespacesUnavailableReason(), ""); }
  const hvx::test::VethPairAddresses addresses_{};
};

}  // namespace

// Each device maps the other's address to its device ID: packets sent to that ID arrive under
// the sender's mapped ID, and every mapped ID is announced connected 3 s after the link connects.
TEST_F(LinkManagerNamespacesTest, FixedDestinationMapCarriesPacketsUnderTheMappedDeviceIDs) {
  auto side = [this](int channel, bool first) -> std::string {
    NamespaceChildChecks checks;
    const std::string peerID = first ? "device-two" : "device-one";
    const std::string peerAddress = first ? addresses_.secondIPv4 : addresses_.firstIPv4;
    FixedModeLinkManagerSide device(first ? VethNamespacePair::kFirstInterface : VethNamespacePair::kSecondInterface,
                                    peerID + "=" + peerAddress);
    checks.check(device.has("owner connect " + std::string(kHVXDefaultPairedDeviceID)),
                 "the fixed link's connect was not reported for the default device");
    // The two steps bracket the 3 s delay: at 2.9 s the announcement must be absent, and at 3.0 s
    // it must be there.
    device.engine.advance(2.9);
    checks.check(!device.has("owner connect " + peerID), "announced before 3 s");
    device.engine.advance(0.1);
    checks.check(device.has("owner connect " + peerID), "the mapped device was not announced");

    // Both sockets are bound: keep step, then send until the peer's packet has arrived.
    if (!checks.check(sendToPeerChild(channel, "ready") && receiveFromPeerChild(channel), "no step from the peer")) {
      return checks.failures();
    }
    // The number is the marker in the peer's first byte: the first side sends 1 and waits for
    // "owner packet device-two 2".
    const std::string expected = "owner packet " + peerID + " " + (first ? "2" : "1");
    bool arrived = false;
    // Up to 20 sends, each followed by a wait of at most 0.25 s, give the peer's packet about 5 s
    // of engine time to arrive.
    for (int attempt = 0; attempt < 20 && !arrived; ++attempt) {
      HVXLinkPacketBuffer* packet = HVXLinkPacketBufferCreateWithStart(kHVXLinkPacketBufferCommandHeadroom);
      packet->length = 32;
      packet->data[0] = first ? 1 : 2;
      for (int i = 1; i < 32; ++i) packet->data[i] = static_cast<uint8_t>(i);
      const HVXLinkSendResult result =
          device.manager->sendPacketBufferToDeviceUniqueIDCbuuid(packet, std::nullopt, peerID);
      // The result counts on the first attempt; on later ones the second condition makes the check
      // pass whatever the send returned.
      checks.check(result == HVXLinkSendResultSuccess || attempt > 0, "the first send failed");
      arrived = device.engine.runUntil([&] { return device.has(expected); }, 0.25);
    }
    checks.check(arrived, "no packet from the peer under its device ID");
    // Let the peer finish its own wait before the socket goes.
    sendToPeerChild(channel, "done");
    receiveFromPeerChild(channel);
    return checks.failures();
  };
  VethNamespacePair pair("lmfixed");
  ASSERT_TRUE(pair.valid()) << pair.failure();
  auto [a, b] = pair.runBoth([&](int channel) { return side(channel, true); },
                             [&](int channel) { return side(channel, false); });
  EXPECT_TRUE(a.passed()) << "first: " << a.failure;
  EXPECT_TRUE(b.passed()) << "second: " << b.failure;
}
