/*
 * Builds the UDP and TCP sub-links of a global link and the functions that work on them. The
 * global link sees its sub-links as plain HVXLink objects, and the functions cast them back to the
 * concrete class. Sockets are not opened here; that waits until the link calls openSocket or
 * connectTCP.
 */
#include "HVXAgent/entry/GlobalLinkSubLinksAdapter.h"

#include "HVXAgent/links/tcp/HVXTCPLink.h"
#include "HVXAgent/links/udp/HVXUDPLink.h"

namespace hvx::entry {

HVXGlobalLinkSubLinks makeGlobalLinkSubLinks(const std::optional<std::string>& deviceUniqueID,
                                             const std::string& cbuuid,
                                             HVXGlobalLinkPacketLengthCallback framing) {
  HVXGlobalLinkSubLinks links;
  links.udp = HVXUDPLink::initWithDeviceUniqueIDCbuuid(deviceUniqueID, cbuuid);
  // Made exactly like the first UDP link; what sets them apart is the IP version later passed to
  // openSocket.
  links.udpv6 = HVXUDPLink::initWithDeviceUniqueIDCbuuid(deviceUniqueID, cbuuid);
  links.tcp = HVXTCPLink::initWithDeviceUniqueIDCbuuidIsSSLGetPacketLength(deviceUniqueID, cbuuid, false, framing);
  // The two TCP links differ in the SSL flag alone and share one framing callback.
  links.tcpSSL = HVXTCPLink::initWithDeviceUniqueIDCbuuidIsSSLGetPacketLength(deviceUniqueID, cbuuid, true, framing);
  // The link only hands these functions its own sub-links, so the casts hold.
  links.openSocket = [](HVXLink& link, uint32_t ipVersion, uint16_t port, bool wantsWiFi, bool wantsCellular,
                        const std::array<uint8_t, 16>& clientUUID) {
    auto& udp = static_cast<HVXUDPLink&>(link);
    // The port must be set first, since the call that makes the socket takes no port.
    udp.setPort(port);
    return udp.newSocketWithIPVersionWantsQuidlWantsWiFiWantsCellularClientUUID(ipVersion, false, wantsWiFi,
                                                                               wantsCellular, clientUUID);
  };
  links.removeSocket = [](HVXLink& link) { static_cast<HVXUDPLink&>(link).removeSocket(); };
  links.socketOf = [](const HVXLink& link) { return static_cast<const HVXUDPLink&>(link).socket(); };
  links.currentInterfaces = [](const HVXLink& link) {
    return static_cast<const HVXUDPLink&>(link).copyCurrentNetworkInterfaces();
  };
  // From here the casts are to HVXTCPLink. A static cast checks nothing at run time, so passing a
  // UDP sub-link would be undefined behaviour.
  links.isInvalidated = [](const HVXLink& link) { return static_cast<const HVXTCPLink&>(link).isInvalidated(); };
  links.connectTCP = [](HVXLink& link, uint32_t interfaceIndex, sockaddr_storage* local, uint16_t portRange,
                        const sockaddr* remote, const std::array<uint8_t, 16>& clientUUID) {
    // The completion handler is left empty, so the caller gets just the returned value.
    return static_cast<HVXTCPLink&>(link).connectLocalAddressPortRangeRemoteAddressClientUUIDCompletionHandler(
        interfaceIndex, local, portRange, remote, clientUUID, {});
  };
  return links;
}

}  // namespace hvx::entry
