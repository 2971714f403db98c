// Feeds one link-manager command (first byte 0x40..0x5F, any tail) to a link manager as the
// paired device's Bluetooth link, its UDP link (with or without a destination, from that
// destination or another source) or a nearby device's link would hand it up, then lets the
// retransmission and handshake timers run. Every answer goes out over a scripted link that
// checks each buffer it is given lies inside its storage.
#include <net/if.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/links/api/HVXLinkKeys.h"
#include "HVXAgent/links/inert/InertRZLinkManager.h"
#include "HVXAgent/links/manager/HVXLinkManager.h"
#include "HVXAgent/links/udp/HVXUDPLink.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/interfaces/NetworkConfigurationStore.h"
#include "platform/interfaces/StaticNetworkConfigurationStore.h"
#include "platform/interfaces/fake/FakeInterfaceProvider.h"
#include "platform/runtime/TestEngine.h"
#include "platform/runtime/TransportThread.h"

namespace {

const std::string kCommandsFuzzDefault(kHVXDefaultPairedDeviceID);
const std::string kCommandsFuzzNearby = "0A0B0C0D-0000-4000-8000-00000000F022";

// Stands in for the Bluetooth link and the nearby device's link. It reports itself connected at
// all times and answers each send with success, so the manager's replies and retransmissions go
// through the buffer checks below and then end here.
class CommandsFuzzLink final : public HVXLink {
 public:
  explicit CommandsFuzzLink(std::string cbuuid) : cbuuid_(std::move(cbuuid)) {}
  HVXLinkSendResult sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet, const std::optional<std::string>&,
                                                           const std::optional<std::string>&) override {
    // One past the last byte of the buffer's own storage, the limit that data plus length may
    // reach but not pass.
    const uint8_t* end = packet->storage + sizeof packet->storage;
    // The bounds are tested before the first byte is read below. A length of zero aborts too,
    // since even the shortest command has its command byte.
    if (packet->length <= 0 || packet->data < packet->storage || packet->data + packet->length > end) std::abort();
    if (packet->data[0] < 0x40 || packet->data[0] > 0x46) std::abort();  // only commands are sent here
    // A buffer not marked callerOwned passes to the link with the send, so it is released here or
    // it would leak; a callerOwned one is left to its sender.
    if (!packet->callerOwned) HVXLinkPacketBufferRelease(packet);
    return HVXLinkSendResultSuccess;
  }
  std::optional<std::string> generateLinkReportIsCurrentLink(double, bool) override { return std::nullopt; }
  hvx::ValueDictionary copyLinkStatsDict() override { return {}; }
  std::optional<std::string> cbuuid() const override { return cbuuid_; }
  void setCbuuid(std::optional<std::string>) override {}
  std::optional<std::string> deviceUniqueID() const override { return std::nullopt; }
  void setDeviceUniqueID(std::optional<std::string>) override {}
  std::string linkTypeString() const override { return "FuzzLink"; }
  std::string_view linkKey() const override { return kHVXLinkNoneKey; }
  uint64_t clientLinkType() const override { return 0; }
  HVXLinkState state() const override { return HVXLinkStateConnected; }
  uint64_t headerOverhead() const override { return 2; }
  std::weak_ptr<HVXLinkDelegate> delegate() const override { return delegate_; }
  // Held weakly, so a link does not keep its delegate alive.
  void setDelegate(std::weak_ptr<HVXLinkDelegate> delegate) override { delegate_ = std::move(delegate); }
  std::weak_ptr<HVXLinkDelegate> alternateDelegate() const override { return {}; }
  void setAlternateDelegate(std::weak_ptr<HVXLinkDelegate>) override {}
  void invalidate() override {}

 private:
  std::string cbuuid_;
  std::weak_ptr<HVXLinkDelegate> delegate_;
};

// The manager's delegate. Connects and disconnects are ignored; a packet handed up means a command
// was taken for tunnel traffic, which ends the run.
class CommandsFuzzOwner final : public HVXLinkDelegate {
 public:
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                             const OptionalID&) override {}
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID&) override {}
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer*,
                                                    const OptionalID&, const OptionalID&) override {
    std::abort();  // a command never reaches the tunnel
  }
};

// Describes a host with one Wi-Fi interface that is up, with an address and a BSSID, so that the
// Wi-Fi paths have something to work with without touching the machine's real network.
void commandsFuzzInstallInterfaces() {
  auto provider = std::make_shared<platform::FakeInterfaceProvider>();
  provider->addInterface({"wl0", 3, IFF_UP, platform::kInterfaceFunctionalTypeWiFi, 0});
  provider->addAddress("wl0", "192.0.2.10", "255.255.255.0");
  auto store = std::make_shared<platform::StaticNetworkConfigurationStore>();
  hvx::ValueDictionary wifi;
  wifi.set(std::string(platform::kNetworkBSSIDKey), hvx::Value(hvx::Data{1, 2, 3, 4, 5, 6}));
  store->setValue(platform::networkInterfaceStateKey("wl0", platform::kNetworkEntityWiFi), hvx::Value(wifi));
  hvx::Instances::installForTesting<platform::InterfaceProvider>(provider);
  hvx::Instances::installForTesting<platform::NetworkConfigurationStore>(store);
  hvx::Instances::installForTesting<::HVXRZLinkManager>(std::make_shared<hvx::links::InertRZLinkManager>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 2048) return 0;
  // The comma expression makes the static's initializer run the installation once per process;
  // later inputs share the same instances.
  static const bool installed = (commandsFuzzInstallInterfaces(), true);
  (void)installed;
  // Declared before the manager and the links, so it is destroyed after them.
  platform::TestEngine engine;
  engine.setTestBodyQueue(platform::transportQueue());  // the link manager's queue, as in the daemon
  engine.advance(100);
  // Bits 0-1 pick the link, 0x04 gives the UDP link a destination, 0x08 changes the source port,
  // 0x10 prefers infrastructure Wi-Fi and 0x20 brings Wi-Fi up. For example, 0x0D is UDP with a
  // destination set and a packet from port 5001 instead of 5000.
  const uint8_t path = data[0];
  auto owner = std::make_shared<CommandsFuzzOwner>();
  hvx::links::HVXLinkManagerSettings settings;
  settings.withBluetoothClassic = false;
  auto manager = hvx::links::HVXLinkManager::initWithDelegateSettings(owner, settings);
  auto bt = std::make_shared<CommandsFuzzLink>(kCommandsFuzzDefault);
  manager->fileLinkForDeviceIDLinkKey(bt, kCommandsFuzzDefault, kHVXLinkBTKey);
  manager->linkDidConnectForDeviceUniqueIDCbuuid(bt, std::nullopt, kCommandsFuzzDefault);
  if (path & 0x10) manager->setPreferInfraWiFiModeForTesting(true);
  if (path & 0x20) manager->_bringUpWiFi(true);
  // May come back null, so each later use of udp is guarded.
  auto udp = std::dynamic_pointer_cast<HVXUDPLink>(
      manager->_newUDPLinkForDeviceUniqueIDCbuuidIPVersionPort(std::nullopt, kCommandsFuzzDefault, 0, 0));
  // Built for every input, because the UDP case also uses it as the packet's source address, even
  // when the link was given no destination.
  const HVXSockAddrWrapper destination = HVXSockAddrWrapper::wrapperWithWrapperAndPortHostOrder(
      *platform::sockAddrFromText("192.0.2.20"), 5000);
  if (udp && (path & 0x04)) udp->setDestinationAddressIsFixedDestinationFromAddress(destination, false, std::nullopt);

  HVXLinkPacketBuffer* packet = HVXLinkPacketBufferCreateWithStart(kHVXLinkPacketBufferCommandHeadroom);
  // Keeps the low five bits of the input byte, so any value lands in 0x40..0x5F: 0xE3 becomes
  // 0x43.
  packet->data[0] = static_cast<uint8_t>(0x40 | (data[1] & 0x1F));
  // One byte of the capacity is kept for the command byte. An input of 2 bytes gives an empty tail
  // and a packet of length 1; one of 10 bytes gives a tail of 8 and a length of 9.
  const size_t tail = std::min<size_t>(size - 2, kHVXLinkPacketBufferMinCapacity - 1);
  std::memcpy(packet->data + 1, data + 2, tail);
  packet->length = static_cast<int64_t>(tail + 1);
  // The Bluetooth link is the default, used for path values 0 and 3.
  std::shared_ptr<HVXLink> over = bt;
  std::string peer = kCommandsFuzzDefault;
  switch (path & 0x03) {
    case 1:
      // Without a UDP link the packet still arrives over Bluetooth, but carrying the remote
      // address set below.
      if (udp) over = udp;
      // From the destination, or from another host on the network.
      std::memcpy(&packet->remoteAddress, destination.sa(), destination.length());
      if (path & 0x08) reinterpret_cast<sockaddr_in*>(&packet->remoteAddress)->sin_port = htons(5001);
      break;
    case 2:
      peer = kCommandsFuzzNearby;
      // This link is never filed with the manager, which first meets it when the packet arrives.
      over = std::make_shared<CommandsFuzzLink>(peer);
      break;
    default:
      break;
  }
  // The manager has to claim every command, even an unknown or truncated one; a false return
  // counts as a failure.
  if (!manager->linkDidReceivePacketFromDeviceUniqueIDCbuuid(over, packet, std::nullopt, peer)) std::abort();
  // The buffer stays this function's during the call, so it is released here, before any queued
  // work or timer runs.
  HVXLinkPacketBufferRelease(packet);
  engine.runReady();
  // Advances by 80 in eight steps, so that timers set again during one step can fire in a later
  // one.
  for (int step = 0; step < 8; ++step) engine.advance(10);
  // Dropped before the last run of the queue, so that work still pending runs after this reference
  // is gone, while the engine, owner and links still exist.
  manager.reset();
  engine.runReady();
  return 0;
}
