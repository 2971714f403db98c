/*
 * Replaces the network below a relay link and the client above it, so that a fuzz target can drive
 * the link without real traffic. Packets the link sends end at the socket, which reports success;
 * bytes given to `deliver` travel the other way, through the delegate registered on the socket.
 * What the link then hands up reaches the second class, which compares its length with `arrived`.
 * A target therefore sets both delegates and `arrived` before it delivers its datagram.
 */
#pragma once

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/links/api/HVXLinkDelegate.h"
#include "HVXAgent/relay/support/HVXRelayUDPSubLink.h"

namespace hvx::fuzz::relay {

// A relay link's socket that sends nothing and keeps the last request the link sent, so that
// a target can answer it.
class RelayLinksFuzzSocket final : public HVXRelayUDPSubLink {
 public:
  std::optional<HVXInterfaceAddressList> newSocketWithIPVersionWantsQuidlWantsWiFiWantsCellular(uint32_t, bool, bool,
                                                                                                bool) override {
    // Whatever IP version or interface kinds are asked for, the answer is the list the target
    // filled in, or an empty one.
    return interfaces;
  }
  HVXLinkSendResult sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet, const std::optional<std::string>&,
                                                           const std::optional<std::string>&) override {
    // The bytes are copied because the packet may be released on the next line.
    last.assign(packet->data, packet->data + packet->length);
    // A buffer marked as caller-owned stays with its sender; any other is handed over with the
    // call and would leak if not released here.
    if (!packet->callerOwned) HVXLinkPacketBufferRelease(packet);
    return HVXLinkSendResultSuccess;
  }
  HVXLinkSendResult sendPacketBufferDestinationToDeviceID(HVXLinkPacketBuffer* packet,
                                                          const std::optional<HVXSockAddrWrapper>&,
                                                          const std::optional<std::string>&) override {
    // The same ownership rule holds here, but `last` is left alone, so it keeps only what went
    // through the other send call.
    if (!packet->callerOwned) HVXLinkPacketBufferRelease(packet);
    return HVXLinkSendResultSuccess;
  }
  // Held weakly, so the socket does not keep its delegate alive; `deliver` has to lock it first.
  void setDelegate(std::weak_ptr<HVXLinkDelegate> delegate) override { delegate_ = std::move(delegate); }
  void invalidate() override {}

  // Hands `bytes` to the link as a datagram from `from`.
  void deliver(const uint8_t* bytes, size_t length, const sockaddr_in& from) {
    HVXLinkPacketBuffer* packet = HVXLinkPacketBufferCreateWithStart(15);
    // Input longer than the buffer is cut to its capacity. The packet is then shorter than
    // `arrived`, which the delegate's check still allows.
    length = std::min<size_t>(length, packet->capacity);
    std::memcpy(packet->data, bytes, length);
    packet->length = static_cast<int64_t>(length);
    std::memcpy(&packet->remoteAddress, &from, sizeof from);
    if (std::shared_ptr<HVXLinkDelegate> delegate = delegate_.lock()) {
      delegate->linkDidReceivePacketFromDeviceUniqueIDCbuuid(nullptr, packet, "device", "peer");
    }
    // The buffer belongs to this function throughout, so it is released even when the delegate is
    // already gone.
    HVXLinkPacketBufferRelease(packet);
  }

  HVXInterfaceAddressList interfaces;
  hvx::Data last;

 private:
  std::weak_ptr<HVXLinkDelegate> delegate_;
};

// Aborts when a packet handed up is longer than what arrived.
class RelayLinksFuzzDelegate : public HVXLinkDelegate {
 public:
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                             const OptionalID&) override {}
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID&) override {}
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer* packet,
                                                    const OptionalID&, const OptionalID&) override {
    if (packet->length < 0 || static_cast<size_t>(packet->length) > arrived) std::abort();
    return true;
  }
  // Starts at zero, so until a target sets it, handing up any packet that is not empty aborts.
  size_t arrived = 0;
};

// Takes the port in host order: 3479 is 0x0D97 and is stored as the bytes 0D 97.
inline sockaddr_in relayLinksFuzzAddress(const char* ip, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &address.sin_addr);
  address.sin_port = htons(port);
  return address;
}

}  // namespace hvx::fuzz::relay
