// Feeds arbitrary datagrams to the receive path of a peer-to-peer UDP global link, as anyone on
// the network could send them: 0x0F-prefixed STUN (checks, nominations, answers, data
// indications) and data packets, with message integrity checked or not. Byte 0 picks the
// integrity flag and whether the inviter already knows the acceptor's party ID; the rest is the
// datagram. Nothing may crash, and what is handed up is never longer than what arrived.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "HVXAgent/globallink/udpglobal/HVXUDPGlobalLink.h"
#include "platform/runtime/TestEngine.h"

namespace {

class UDPGlobalLinkFuzzSubLink : public HVXUDPGlobalLinkSubLink {
 public:
  std::optional<HVXInterfaceAddressList> newSocketWithIPVersionWantsQuidlWantsWiFiWantsCellular(uint32_t, bool, bool,
                                                                                                bool) override {
    return std::nullopt;
  }
  std::optional<HVXInterfaceAddressList> copyCurrentNetworkInterfaces() const override { return std::nullopt; }
  bool setDestinationAddressIsFixedDestinationFromAddress(const std::optional<HVXSockAddrWrapper>&, bool,
                                                          const std::optional<HVXSockAddrWrapper>&) override {
    return true;
  }
  HVXLinkSendResult sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet,
                                                           const std::optional<std::string>&,
                                                           const std::optional<std::string>&) override {
    if (!packet->callerOwned) HVXLinkPacketBufferRelease(packet);
    return HVXLinkSendResultSuccess;
  }
  void setDelegate(std::weak_ptr<HVXLinkDelegate>) override {}
  void invalidate() override {}
};

class UDPGlobalLinkFuzzDelegate : public HVXLinkDelegate {
 public:
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                             const OptionalID&) override {}
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID&) override {}
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer* packet,
                                                    const OptionalID&, const OptionalID&) override {
    if (packet->length < 1 || static_cast<size_t>(packet->length) > arrived) std::abort();
    return true;
  }
  size_t arrived = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 8192) return 0;
  platform::TestEngine engine;
  auto delegate = std::make_shared<UDPGlobalLinkFuzzDelegate>();
  auto sub = std::make_shared<UDPGlobalLinkFuzzSubLink>();
  auto link = hvx::globallink::HVXUDPGlobalLink::create(
      "device", "00112233-4455-6677-8899-AABBCCDDEEFF", [sub](const auto&, const auto&) { return sub; });
  link->setDelegate(delegate);
  const bool integrity = data[0] & 1;
  if (data[0] & 2) {
    link->startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck("device", true, "party", integrity);
  } else {
    link->startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck("device", false, "", integrity);
  }
  hvx::LinkPacketBufferPtr packet(HVXLinkPacketBufferCreateWithStart(15));
  const size_t length = std::min<size_t>(size - 1, packet->capacity);
  std::memcpy(packet->data, data + 1, length);
  packet->length = static_cast<int64_t>(length);
  auto* local = reinterpret_cast<sockaddr_in*>(&packet->localAddress);
  local->sin_family = AF_INET;
  local->sin_port = htons(4500);
  local->sin_addr.s_addr = htonl(0x0A000002);
  auto* remote = reinterpret_cast<sockaddr_in*>(&packet->remoteAddress);
  remote->sin_family = AF_INET;
  remote->sin_port = htons(4000);
  remote->sin_addr.s_addr = htonl(0x0A000003);
  packet->localInterfaceIndex = 2;
  delegate->arrived = length;
  link->linkDidReceivePacketFromDeviceUniqueIDCbuuid(nullptr, packet.get(), "device",
                                                     "00112233-4455-6677-8899-AABBCCDDEEFF");
  // A nomination that waited is taken once the party ID is known.
  if (!(data[0] & 2)) link->startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck("device", true, "party", integrity);
  engine.runReady();
  // Past every round of checks the packet started, and their limit.
  engine.advance(hvx::globallink::kHVXUDPGlobalLinkRoundLimit + 2 * hvx::globallink::kHVXUDPGlobalLinkRoundInterval);
  link->invalidate();
  engine.runReady();
  return 0;
}
