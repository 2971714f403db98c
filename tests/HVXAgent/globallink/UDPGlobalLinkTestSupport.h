/*
 * Stands in for the sub-link beneath the UDP link. Both interface queries give the list a test has
 * set, and each send is copied into a record before the packet is released. Traffic toward the
 * link does not pass through here; a test hands packets to the link itself.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/globallink/udpglobal/HVXUDPGlobalLinkSubLink.h"
#include "platform/interfaces/HVXInterfaceAddress.h"
#include "platform/stun/HVXStunMessage.h"

// A scripted sub-link for the peer-to-peer UDP global link's suites: the interfaces it reports
// and every buffer handed to it, nothing on the wire.
namespace hvx::udpgloballink_test {

inline std::shared_ptr<HVXInterfaceAddress> udpGlobalLinkInterface(const sockaddr_storage& address,
                                                                   const char* name = "wlan0") {
  platform::InterfaceEntry entry;
  entry.name = name;
  entry.flags = IFF_UP;
  entry.address = HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&address));
  return HVXInterfaceAddress::initWithInterfaceAddressBflagsBssid(entry, 0, hvx::Data{1, 2, 3, 4, 5, 6});
}

struct UDPGlobalLinkSentBuffer {
  std::vector<uint8_t> bytes;
  uint32_t ifIndex = 0;
  sockaddr_storage local{};
  sockaddr_storage remote{};
};

class UDPGlobalLinkScriptedSubLink : public HVXUDPGlobalLinkSubLink {
 public:
  std::optional<HVXInterfaceAddressList> newSocketWithIPVersionWantsQuidlWantsWiFiWantsCellular(uint32_t, bool, bool,
                                                                                                bool) override {
    // The arguments are ignored: a list left unset plays a device without local addresses,
    // whatever kind of socket was asked for.
    ++socketsOpened;
    return interfaces;
  }
  std::optional<HVXInterfaceAddressList> copyCurrentNetworkInterfaces() const override { return interfaces; }
  bool setDestinationAddressIsFixedDestinationFromAddress(const std::optional<HVXSockAddrWrapper>& destination, bool,
                                                          const std::optional<HVXSockAddrWrapper>&) override {
    destinations.push_back(destination);
    return true;
  }
  HVXLinkSendResult sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet,
                                                           const std::optional<std::string>&,
                                                           const std::optional<std::string>&) override {
    // Bytes and addresses are copied first, since the packet may be gone once it is released
    // below.
    UDPGlobalLinkSentBuffer sentBuffer;
    sentBuffer.bytes.assign(packet->data, packet->data + packet->length);
    sentBuffer.ifIndex = packet->localInterfaceIndex;
    sentBuffer.local = packet->localAddress;
    sentBuffer.remote = packet->remoteAddress;
    sent.push_back(sentBuffer);
    // The sub-link takes over the packet unless it is marked callerOwned, and releases it whatever
    // sendResult says, so a sender must not release it again after a failure.
    if (!packet->callerOwned) HVXLinkPacketBufferRelease(packet);
    return sendResult;
  }
  void setDelegate(std::weak_ptr<HVXLinkDelegate>) override {}
  void invalidate() override { invalidated = true; }

  std::optional<HVXInterfaceAddressList> interfaces;
  std::vector<UDPGlobalLinkSentBuffer> sent;
  std::vector<std::optional<HVXSockAddrWrapper>> destinations;
  HVXLinkSendResult sendResult = HVXLinkSendResultSuccess;
  int socketsOpened = 0;
  bool invalidated = false;
};

// The STUN message type of a sent 0x0F-prefixed buffer, or -1.
inline int udpGlobalLinkStunType(const std::vector<uint8_t>& bytes) {
  // 21 bytes are the prefix plus the 20-byte STUN header. The type follows the prefix, high byte
  // first: 0F 01 01 gives 0x0101. -1 cannot be mistaken for a type, which is at least 0.
  if (bytes.size() < 21 || bytes[0] != 0x0F) return -1;
  return (bytes[1] << 8) | bytes[2];
}

}  // namespace hvx::udpgloballink_test
