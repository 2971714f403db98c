#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "HVXAgent/links/api/HVXLink.h"
#include "HVXAgent/links/api/HVXLinkDelegate.h"
#include "HVXAgent/links/api/HVXLinkKeys.h"
#include "HVXAgent/links/api/HVXLinkType.h"
#include "HVXAgent/links/api/LinkEndpoints.h"
#include "HVXAgent/links/api/LinkTraffic.h"
#include "HVXAgent/links/udp/HVXUDPSocketCalls.h"
#include "platform/foundation/HVXSockAddrWrapper.h"
#include "platform/interfaces/LocalInterfaceEnumeration.h"

// The headroom in front of every packet a UDP link hands up (the tunnel's decompression writes
// a header there).
inline constexpr size_t kHVXUDPLinkReceiveHeadroom = 15;
// The receive buffer's packet capacity: a longer datagram is dropped, never handed up cut.
inline constexpr size_t kHVXUDPLinkReceiveCapacity = 8192;

using HVXUDPLinkClientUUID = std::array<uint8_t, 16>;
using HVXUDPLinkDeviceIDMap = std::unordered_map<HVXSockAddrWrapper, std::string>;

// A link over one UDP socket, one packet per datagram, no framing of its own: the link
// manager's infrastructure Wi-Fi link and the socket layer of the global and relay links.
// Everything but creation runs on the transport thread, where the socket's read handler
// delivers to the delegate; the link takes no lock. The read handler holds the link until
// `removeSocket` or `invalidate`, which its owner calls before letting it go.
class HVXUDPLink : public LinkEndpoints<HVXLink>, public std::enable_shared_from_this<HVXUDPLink> {
 public:
  // A link with no socket, in state 0, its report clock started now, its socket set up and used
  // through `calls` (the system's unless a test gives others). Any thread.
  static std::shared_ptr<HVXUDPLink> initWithDeviceUniqueIDCbuuid(
      std::optional<std::string> deviceUniqueID, std::optional<std::string> cbuuid,
      std::shared_ptr<HVXUDPSocketCalls> calls = HVXUDPSocketCalls::system());
  ~HVXUDPLink() override;

  // Opens the socket: IPv4 (version 0) or IPv6 only (1) on the wildcard address at `port`,
  // packet information on, non-blocking, registered with the transport thread. The usable
  // local interfaces of that version and those kinds with the bound port, or none (none usable:
  // state 1; the socket stays). None and no socket for another version or when a call fails.
  // The client UUID is not applied on this platform.
  std::optional<HVXInterfaceAddressList> newSocketWithIPVersionWantsQuidlWantsWiFiWantsCellularClientUUID(
      uint32_t ipVersion, bool wantsQuidl, bool wantsWiFi, bool wantsCellular, const HVXUDPLinkClientUUID& clientUUID);
  std::optional<HVXInterfaceAddressList> newSocketWithIPVersionWantsQuidlWantsWiFiWantsCellular(uint32_t ipVersion,
                                                                                                bool wantsQuidl,
                                                                                                bool wantsWiFi,
                                                                                                bool wantsCellular);
  // A fresh list of the usable interfaces for the socket's family, its kinds and bound port.
  std::optional<HVXInterfaceAddressList> copyCurrentNetworkInterfaces() const;

  // Points the link at `destination` (connects the socket) or, in fixed mode, addresses each
  // datagram to it; none dissolves the association (state 1). False, with nothing changed,
  // when there is no socket (state 0), when `fromAddress` is given and differs from
  // `destination`, or when `destination` is of the other family than the socket. True: state 4
  // with a destination, 1 without, and the delegate is told it connected either way.
  bool setDestinationAddressIsFixedDestinationFromAddress(const std::optional<HVXSockAddrWrapper>& destination,
                                                          bool isFixedDestination,
                                                          const std::optional<HVXSockAddrWrapper>& fromAddress);
  // Fixed mode serving several peers: a datagram from an address in `map` goes up under its
  // device ID, any other is dropped. State 4; always true.
  bool setDestinationAddressToDeviceIDMap(HVXUDPLinkDeviceIDMap map);
  // After a network change: connects again and checks that the socket's local address is
  // `localAddress` (none: any); `needToConnect` stays set when either fails.
  void reconnectWithLocalAddress(const std::optional<HVXSockAddrWrapper>& localAddress);

  // ---- sending (the buffer is released on every path unless it is caller-owned) ----
  HVXLinkSendResult sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet,
                                                           const std::optional<std::string>& deviceUniqueID,
                                                           const std::optional<std::string>& cbuuid) override;
  HVXLinkSendResult sendPacketBufferDestinationToDeviceID(HVXLinkPacketBuffer* packet,
                                                          const std::optional<HVXSockAddrWrapper>& destination,
                                                          const std::optional<std::string>& cbuuid);
  HVXLinkSendResult sendPacketBufferSourceInterfaceDestinationToDeviceID(
      HVXLinkPacketBuffer* packet, const HVXInterfaceAddress& sourceInterface,
      const std::optional<HVXSockAddrWrapper>& destination, const std::optional<std::string>& cbuuid);

  void removeSocket();
  void invalidate() override;

  // ---- HVXLink ----
  std::optional<std::string> generateLinkReportIsCurrentLink(double now, bool isCurrentLink) override;
  hvx::ValueDictionary copyLinkStatsDict() override;
  std::string linkTypeString() const override { return "InfraWiFi"; }
  std::string_view linkKey() const override { return kHVXLinkLocalUDPKey; }
  uint64_t clientLinkType() const override { return HVXLinkTypeInfraWifi; }
  HVXLinkState state() const override { return state_; }
  uint64_t headerOverhead() const override;

  // ---- properties ----
  int socket() const { return socket_; }
  uint16_t port() const { return port_; }
  void setPort(uint16_t port) { port_ = port; }
  bool isInvalidated() const { return isInvalidated_; }
  double lastDestinationSent() const { return lastDestinationSent_; }
  void setLastDestinationSent(double seconds) { lastDestinationSent_ = seconds; }
  double lastDestinationReceived() const { return lastDestinationReceived_; }
  const HVXSockAddrWrapper& localAddress() const { return localAddress_; }
  const std::optional<HVXSockAddrWrapper>& destinationAddress() const { return destinationAddress_; }
  bool hasFixedDestination() const { return hasFixedDestination_; }
  bool needToConnect() const { return needToConnect_; }
  bool hasTemporaryError() const { return hasTemporaryError_; }

  // The read handler's work: receives one datagram and hands it up. Transport thread.
  void _processIncomingPacket();

 private:
  HVXUDPLink(std::optional<std::string> deviceUniqueID, std::optional<std::string> cbuuid,
             std::shared_ptr<HVXUDPSocketCalls> calls);

  HVXLinkSendResult finishSend(HVXLinkPacketBuffer* packet, HVXLinkSendResult result);
  HVXLinkSendResult _sendBytesLength(const uint8_t* bytes, size_t length);
  HVXLinkSendResult _sendBytesLengthDestinationAddress(const uint8_t* bytes, size_t length,
                                                       const HVXSockAddrWrapper* destination);
  HVXLinkSendResult _sendBytesLengthLocalInterfaceIndexLocalAddressDestinationAddressTrafficClass(
      const uint8_t* bytes, size_t length, uint32_t localInterfaceIndex, const HVXSockAddrWrapper* localAddress,
      const HVXSockAddrWrapper* destination, uint32_t trafficClass);
  void countSent(size_t bytes);
  void resetIncomingBuffer();

  int socket_ = -1;
  int addressFamily_ = AF_UNSPEC;
  HVXSockAddrWrapper localAddress_;
  std::optional<HVXSockAddrWrapper> destinationAddress_;
  bool hasFixedDestination_ = false;
  std::optional<HVXUDPLinkDeviceIDMap> destinationAddressToDeviceIDMap_;
  uint16_t port_ = 0;
  bool wantsQuidl_ = false;
  bool wantsWiFi_ = false;
  bool wantsCellular_ = false;
  bool needToConnect_ = false;
  bool hasTemporaryError_ = false;
  bool isInvalidated_ = false;
  double lastDestinationSent_ = 0;
  double lastDestinationReceived_ = 0;
  hvx::LinkPacketBufferPtr incomingPacketBuffer_;
  HVXLinkState state_ = HVXLinkStateNotReady;
  LinkTraffic traffic_;
  const std::shared_ptr<HVXUDPSocketCalls> calls_;
};
