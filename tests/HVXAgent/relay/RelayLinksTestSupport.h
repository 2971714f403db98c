/*
 * Lets a test stand on both sides of a relay link without a network. Below the link, the fake
 * socket keeps a copy of what is sent and passes handed-in datagrams to the delegate set on it;
 * above it, the recording delegate counts connects and disconnects and keeps the payloads it
 * receives. The free functions build loopback addresses and interface records and install a fake
 * interface provider. A delegate has to be set before a datagram is delivered, or nothing takes
 * it.
 */
#pragma once

#include <arpa/inet.h>
#include <net/if.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/links/api/HVXLink.h"
#include "HVXAgent/links/api/HVXLinkDelegate.h"
#include "HVXAgent/relay/support/HVXRelayUDPSubLink.h"
#include "platform/instances/Instances.h"
#include "platform/interfaces/HVXInterfaceAddress.h"
#include "platform/interfaces/fake/FakeInterfaceProvider.h"

namespace hvx::test::relaylinks {

// `ip` is dotted IPv4 text and `port` is in host byte order; htons puts it in network order.
inline sockaddr_in relayLinksAddress(const char* ip, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &address.sin_addr);
  address.sin_port = htons(port);
  return address;
}

// A relay link's socket that records what the link sends and lets the test hand it datagrams
// from any source.
class RelayLinksFakeSocket final : public HVXRelayUDPSubLink {
 public:
  struct Sent {
    hvx::Data bytes;
    sockaddr_storage remote{};
  };

  // Ignores its arguments: the answer is whatever the test put in `interfaces`, so an untouched
  // fake gives an empty list, not nullopt.
  std::optional<HVXInterfaceAddressList> newSocketWithIPVersionWantsQuidlWantsWiFiWantsCellular(uint32_t, bool, bool,
                                                                                                bool) override {
    return interfaces;
  }
  HVXLinkSendResult sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet, const std::optional<std::string>&,
                                                           const std::optional<std::string>&) override {
    // The bytes are copied before the release below, after which this code may no longer read the
    // packet.
    sent.push_back(Sent{hvx::Data(packet->data, packet->data + packet->length), packet->remoteAddress});
    if (!packet->callerOwned) HVXLinkPacketBufferRelease(packet);
    return result;
  }
  HVXLinkSendResult sendPacketBufferDestinationToDeviceID(HVXLinkPacketBuffer* packet,
                                                          const std::optional<HVXSockAddrWrapper>& destination,
                                                          const std::optional<std::string>&) override {
    Sent record{hvx::Data(packet->data, packet->data + packet->length), {}};
    // With no destination given, the recorded remote stays all zero (family 0); the packet's own
    // remoteAddress is not consulted here, unlike in the method above.
    if (destination) std::memcpy(&record.remote, destination->sa(), destination->length());
    sent.push_back(std::move(record));
    if (!packet->callerOwned) HVXLinkPacketBufferRelease(packet);
    return result;
  }
  void setDelegate(std::weak_ptr<HVXLinkDelegate> delegate) override { delegate_ = std::move(delegate); }
  void invalidate() override {}

  // Hands `bytes` to the link as a datagram from `from`; what the link answered.
  bool deliver(const hvx::Data& bytes, const sockaddr_in& from) {
    HVXLinkPacketBuffer* packet = HVXLinkPacketBufferCreateWithStart(15);
    std::memcpy(packet->data, bytes.data(), bytes.size());
    packet->length = static_cast<int64_t>(bytes.size());
    std::memcpy(&packet->remoteAddress, &from, sizeof from);
    bool taken = false;
    // False also comes back when no delegate was set or the delegate is already gone.
    if (std::shared_ptr<HVXLinkDelegate> delegate = delegate_.lock()) {
      taken = delegate->linkDidReceivePacketFromDeviceUniqueIDCbuuid(nullptr, packet, "device", "peer");
    }
    // The packet belongs to this function, so a delegate that wants the bytes later must copy
    // them, as RelayLinksRecordingDelegate does.
    HVXLinkPacketBufferRelease(packet);
    return taken;
  }

  HVXInterfaceAddressList interfaces;
  std::vector<Sent> sent;
  // Answered by both send methods; a packet is recorded and released even when a test sets a
  // failure here.
  HVXLinkSendResult result = HVXLinkSendResultSuccess;

 private:
  // Weak, so the socket does not keep its delegate alive.
  std::weak_ptr<HVXLinkDelegate> delegate_;
};

// Records a relay link's events to its owner.
class RelayLinksRecordingDelegate : public HVXLinkDelegate {
 public:
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                             const OptionalID&) override {
    ++connects;
  }
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID&) override {
    ++disconnects;
  }
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer* packet,
                                                    const OptionalID&, const OptionalID&) override {
    received.emplace_back(packet->data, packet->data + packet->length);
    return true;
  }
  int connects = 0;
  int disconnects = 0;
  std::vector<hvx::Data> received;
};

// The loopback interface as the links' Wi-Fi, with `addresses` on it.
inline void relayLinksInstallLoopbackWiFi(const std::vector<std::string>& addresses) {
  auto provider = std::make_shared<platform::FakeInterfaceProvider>();
  // if_nametoindex gives the host's real index for lo, or 0 if it has no interface of that name.
  provider->addInterface({"lo", if_nametoindex("lo"), IFF_UP, platform::kInterfaceFunctionalTypeWiFi,
                          platform::kInterfaceExtendedFlagExpensive});
  for (const std::string& address : addresses) provider->addAddress("lo", address, "255.0.0.0");
  hvx::Instances::installForTesting<platform::InterfaceProvider>(provider);
}

// One interface record of the loopback interface with `ip` and `port`.
inline std::shared_ptr<HVXInterfaceAddress> relayLinksInterface(const char* ip, uint16_t port) {
  platform::InterfaceEntry entry;
  entry.name = "lo";
  entry.flags = IFF_UP;
  const sockaddr_in address = relayLinksAddress(ip, port);
  entry.address = HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&address));
  return HVXInterfaceAddress::initWithInterfaceAddressBflagsBssid(entry, HVXInterfaceAddressFlagExpensive, hvx::Data{});
}

}  // namespace hvx::test::relaylinks
