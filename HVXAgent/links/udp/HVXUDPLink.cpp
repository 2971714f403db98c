#include "HVXAgent/links/udp/HVXUDPLink.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "HVXAgent/links/api/HVXLocalInterfaces.h"
#include "HVXAgent/links/udp/HVXUDPControlMessages.h"
#include "HVXAgent/links/udp/HVXUDPSendErrors.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/foundation/HVXSockAddr.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/TransportThread.h"

namespace {

constexpr hvx::LogHandle kUDPLinkLog = OSLogHandleForTransportCategory("HVXUDPLink");

// Every send on the link's socket: no SIGPIPE, never blocking.
constexpr int kUDPLinkSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;

// A null or AF_UNSPEC address counts as no explicit destination. The send paths use this to tell
// "send to the connected peer" from an attempt to name an address on a connected link.
bool udpLinkHasFamily(const HVXSockAddrWrapper* address) {
  return address != nullptr && (address->family() == AF_INET || address->family() == AF_INET6);
}

// The bound address with its address part replaced by where the datagram arrived.
HVXSockAddrWrapper udpLinkArrivalAddress(const HVXSockAddrWrapper& bound, const HVXUDPArrival& arrival) {
  sockaddr_storage storage{};
  if (arrival.family == AF_INET6) {
    sockaddr_in6 address{};
    // Copying the bound address first keeps its port, which the packet-information message does
    // not carry. When the families differ the port stays 0.
    if (bound.family() == AF_INET6) address = *bound.sa6();
    address.sin6_family = AF_INET6;
    address.sin6_addr = arrival.address6;
    std::memcpy(&storage, &address, sizeof address);
  } else {
    sockaddr_in address{};
    if (bound.family() == AF_INET) address = *bound.sa4();
    address.sin_family = AF_INET;
    address.sin_addr = arrival.address4;
    std::memcpy(&storage, &address, sizeof address);
  }
  return HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&storage));
}


}  // namespace

std::shared_ptr<HVXUDPLink> HVXUDPLink::initWithDeviceUniqueIDCbuuid(std::optional<std::string> deviceUniqueID,
                                                                     std::optional<std::string> cbuuid,
                                                                     std::shared_ptr<HVXUDPSocketCalls> calls) {
  return std::shared_ptr<HVXUDPLink>(new HVXUDPLink(std::move(deviceUniqueID), std::move(cbuuid), std::move(calls)));
}

HVXUDPLink::HVXUDPLink(std::optional<std::string> deviceUniqueID, std::optional<std::string> cbuuid,
                       std::shared_ptr<HVXUDPSocketCalls> calls)
    : LinkEndpoints(std::move(deviceUniqueID), std::move(cbuuid)),
      traffic_(HVXMonotonicTimeGetSeconds()),
      calls_(std::move(calls)) {}

HVXUDPLink::~HVXUDPLink() {
  // The read handler holds the link, so a link with a registered socket is not destroyed;
  // close a socket that was never registered.
  if (socket_ >= 0) ::close(socket_);
}

std::optional<HVXInterfaceAddressList> HVXUDPLink::newSocketWithIPVersionWantsQuidlWantsWiFiWantsCellular(
    uint32_t ipVersion, bool wantsQuidl, bool wantsWiFi, bool wantsCellular) {
  return newSocketWithIPVersionWantsQuidlWantsWiFiWantsCellularClientUUID(ipVersion, wantsQuidl, wantsWiFi,
                                                                          wantsCellular, HVXUDPLinkClientUUID{});
}

std::optional<HVXInterfaceAddressList> HVXUDPLink::newSocketWithIPVersionWantsQuidlWantsWiFiWantsCellularClientUUID(
    uint32_t ipVersion, bool wantsQuidl, bool wantsWiFi, bool wantsCellular, const HVXUDPLinkClientUUID& /*clientUUID*/) {
  if (socket_ >= 0) removeSocket();  // a link never holds two sockets
  sockaddr_storage bindAddress{};
  socklen_t bindLength = 0;
  if (ipVersion == 1) {
    auto* address = reinterpret_cast<sockaddr_in6*>(&bindAddress);
    address->sin6_family = AF_INET6;
    address->sin6_addr = in6addr_any;
    address->sin6_port = htons(port_);
    bindLength = sizeof(sockaddr_in6);
  } else if (ipVersion == 0) {
    auto* address = reinterpret_cast<sockaddr_in*>(&bindAddress);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_ANY);
    address->sin_port = htons(port_);
    bindLength = sizeof(sockaddr_in);
  } else {
    QLLog(kUDPLinkLog, "newSocketWithIPVersion unsupported HVXInterfaceAddressIPVersion %lu", uint64_t{ipVersion});
    return std::nullopt;
  }
  const int family = bindAddress.ss_family;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    QLLog(kUDPLinkLog, "newSocketWithIPVersion socket failed errno=%d", errno);
    return std::nullopt;
  }
  // Each option is one the link cannot work without: a dual-stack socket would take the other
  // family's datagrams, one without packet information drops every datagram it reads (it cannot
  // tell where it arrived), and a blocking one could stall the transport thread.
  const auto failSetUp = [fd](const char* what) {
    const int error = errno;
    ::close(fd);
    QLLog(kUDPLinkLog, "newSocketWithIPVersion %s failed errno=%d", what, error);
    return std::nullopt;
  };
  const int one = 1;
  if (family == AF_INET6) {
    if (calls_->setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) return failSetUp("IPV6_V6ONLY");
    if (calls_->setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) != 0) {
      return failSetUp("IPV6_RECVPKTINFO");
    }
  } else if (calls_->setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0) {
    return failSetUp("IP_PKTINFO");
  }
  // Receiving on restricted interfaces has no equivalent here; SIGPIPE is kept off by
  // MSG_NOSIGNAL on every send.
  const int flags = calls_->fcntl(fd, F_GETFL, 0);
  if (flags < 0 || calls_->fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return failSetUp("O_NONBLOCK");
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bindAddress), bindLength) != 0) {
    const int error = errno;
    ::close(fd);
    QLLog(kUDPLinkLog, "newSocketWithIPVersion bind failed errno=%d", error);
    return std::nullopt;
  }
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
    const int error = errno;
    ::close(fd);
    QLLog(kUDPLinkLog, "newSocketWithIPVersion getsockname failed errno=%d", error);
    return std::nullopt;
  }
  localAddress_ = HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&bound));
  QLLog(kUDPLinkLog, "newSocketWithIPVersion created UDP socket(%d): %@", fd, localAddress_);
  socket_ = fd;
  std::shared_ptr<HVXUDPLink> self = shared_from_this();
  if (!HVXTransportThreadAddSocket(fd, [self]() { self->_processIncomingPacket(); }, {})) {
    QLLog(kUDPLinkLog, "newSocketWithIPVersion could not watch socket(%d)", fd);
  }
  addressFamily_ = localAddress_.family();
  wantsQuidl_ = wantsQuidl;
  wantsWiFi_ = wantsWiFi;
  wantsCellular_ = wantsCellular;
  std::optional<HVXInterfaceAddressList> interfaces = copyCurrentNetworkInterfaces();
  if (!interfaces || interfaces->empty()) {
    state_ = HVXLinkStateCantConnect;
    return std::nullopt;
  }
  return interfaces;
}

// Repeats the interface query with the choices of the last socket creation, so a caller can
// refresh the list without a new socket. The 0 and 1 are the same version codes that socket
// creation takes.
std::optional<HVXInterfaceAddressList> HVXUDPLink::copyCurrentNetworkInterfaces() const {
  return hvx::_createNetworkInterfaceArrayWithOptions(addressFamily_ == AF_INET ? 0 : 1, wantsQuidl_, wantsWiFi_,
                                                      wantsCellular_, localAddress_.saPortHostOrder());
}

// Sets, replaces or, with nullopt, clears the peer. A false return means the old destination still
// stands: there is no socket, fromAddress differs from the destination, or the family is not the
// socket's. A fixed destination is not connected here; sends name it each time through sendto.
bool HVXUDPLink::setDestinationAddressIsFixedDestinationFromAddress(
    const std::optional<HVXSockAddrWrapper>& destination, bool isFixedDestination,
    const std::optional<HVXSockAddrWrapper>& fromAddress) {
  if (socket_ < 0) {
    state_ = HVXLinkStateNotReady;
    QLLog(kUDPLinkLog, "setDestinationAddress socket is not created");
    return false;
  }
  // When fromAddress is given it must equal the destination, port included as far as the wrapper
  // compares it; giving it with no destination is refused too.
  if (fromAddress && (!destination || *fromAddress != *destination)) {
    QLLog(kUDPLinkLog, "setDestination: destination(%@) doesn't match to source(%@)",
          destination ? destination->description() : std::string("(null)"), *fromAddress);
    return false;
  }
  // A destination the socket cannot reach would fail every send while the link said Connected.
  if (destination && destination->family() != addressFamily_) {
    QLLog(kUDPLinkLog, "setDestinationAddress destination(%@) is not of the socket's family %d", *destination,
          addressFamily_);
    return false;
  }
  // Setting the same peer again skips the connect, while clearing gets through even when there was
  // no old peer. The comparison needs the old value, so destinationAddress_ is assigned only
  // afterwards.
  if (!isFixedDestination && (!destination || !destinationAddress_ || *destination != *destinationAddress_)) {
    if (destination) {
      if (calls_->connect(socket_, destination->sa(), destination->length()) != 0) {
        QLLog(kUDPLinkLog, "setDestinationAddress connect(%@) failed errno=%d", *destination, errno);
        // A failed connect does not fail this call: the destination is still stored and the next
        // plain send tries to connect again.
        needToConnect_ = true;
      } else {
        needToConnect_ = false;
      }
    } else {
      QLLog(kUDPLinkLog, "dissolving old association with %@",
            destinationAddress_ ? destinationAddress_->description() : std::string("(null)"));
      // Connecting a datagram socket to AF_UNSPEC removes its peer, so datagrams from other
      // senders are accepted again. The length 16 is the size of a plain sockaddr.
      sockaddr_storage unspecified{};
      unspecified.ss_family = AF_UNSPEC;
      calls_->connect(socket_, reinterpret_cast<const sockaddr*>(&unspecified), 16);
    }
  }
  destinationAddress_ = destination;
  hasFixedDestination_ = isFixedDestination;
  lastDestinationReceived_ = HVXMonotonicTimeGetSeconds();
  QLLog(kUDPLinkLog, "setDestinationAddress new destination set to %@",
        destination ? destination->description() : std::string("(null)"));
  // The state says whether a destination is set, not whether connect succeeded. It is updated
  // before the delegate runs, so a delegate that reads it sees the new value.
  state_ = destination ? HVXLinkStateConnected : HVXLinkStateCantConnect;
  if (std::shared_ptr<HVXLinkDelegate> delegate = delegate_.lock()) {
    delegate->linkDidConnectForDeviceUniqueIDCbuuid(shared_from_this(), deviceUniqueID_, cbuuid_);
  }
  return true;
}

// Puts the link in fixed mode with several known senders. The map serves the receive side, where
// it names the sender's cbuuid and filters out strangers; destinationAddress_ is left as it was,
// so sends need their own destination unless one was set before.
bool HVXUDPLink::setDestinationAddressToDeviceIDMap(HVXUDPLinkDeviceIDMap map) {
  destinationAddressToDeviceIDMap_ = std::move(map);
  hasFixedDestination_ = true;
  state_ = HVXLinkStateConnected;
  if (std::shared_ptr<HVXLinkDelegate> delegate = delegate_.lock()) {
    delegate->linkDidConnectForDeviceUniqueIDCbuuid(shared_from_this(), deviceUniqueID_, cbuuid_);
  }
  return true;
}

// Connects again to the current peer, for example after a change of route, and checks that the
// kernel picked the expected local address. It does nothing without a peer or in fixed mode. Any
// failure leaves needToConnect_ set, and the flag is cleared only when both the connect and the
// address check succeed.
void HVXUDPLink::reconnectWithLocalAddress(const std::optional<HVXSockAddrWrapper>& localAddress) {
  if (!destinationAddress_ || hasFixedDestination_) return;
  // A failed connect keeps the flag set whatever the local address says, so that the next
  // connected send tries again.
  const bool connected = calls_->connect(socket_, destinationAddress_->sa(), destinationAddress_->length()) == 0;
  if (!connected) {
    QLLog(kUDPLinkLog, "reconnectWithLocalAddress connect(%@) failed errno=%d", *destinationAddress_, errno);
    needToConnect_ = true;
  }
  // Connecting a socket bound to the wildcard address makes the kernel choose a source address,
  // which getsockname then shows.
  sockaddr_storage current{};
  socklen_t currentLength = sizeof current;
  if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&current), &currentLength) != 0) {
    QLLog(kUDPLinkLog, "getsockname failed");
    needToConnect_ = true;
    return;
  }
  char currentText[kHVXSockAddrStringSize];
  char givenText[kHVXSockAddrStringSize];
  const HVXSockAddrWrapper socketAddress(reinterpret_cast<const sockaddr*>(&current));
  // The address texts without their ports.
  auto addressText = [](const HVXSockAddrWrapper& address, char* text) -> std::string {
    HVXSockAddrToString(text, HVXSockAddrWrapper::wrapperWithWrapperAndPortHostOrder(address, 0).sa());
    return text;
  };
  // Without an expected address any choice is accepted. Ports are set to 0 before comparing, so
  // the same host address with ports 5000 and 61000 still matches. The else branch can log both
  // texts because reaching it means both conversions ran.
  if (!localAddress || addressText(*localAddress, givenText) == addressText(socketAddress, currentText)) {
    // The connect failed, so the flag set above must stay set even though the addresses agree.
    if (!connected) return;
    QLLog(kUDPLinkLog, "reconnectWithLocalAddress succeeded");
    needToConnect_ = false;
  } else {
    QLLog(kUDPLinkLog, "reconnectWithLocalAddress failed - local addresses don't match [%s] != [%s]",
          std::string(givenText), std::string(currentText));
    needToConnect_ = true;
  }
}

// Restores the window behind the headroom, so the next receive starts at the same place with full
// capacity whatever the last user did to these fields.
void HVXUDPLink::resetIncomingBuffer() {
  HVXLinkPacketBuffer* buffer = incomingPacketBuffer_.get();
  buffer->data = buffer->storage + kHVXUDPLinkReceiveHeadroom;
  buffer->capacity = kHVXUDPLinkReceiveCapacity;
  buffer->length = 0;
}

void HVXUDPLink::_processIncomingPacket() {
  if (socket_ < 0) return;
  // The delegate may invalidate the link, dropping the read handler that holds it.
  std::shared_ptr<HVXUDPLink> self = shared_from_this();
  if (!incomingPacketBuffer_) {
    incomingPacketBuffer_.reset(HVXLinkPacketBufferCreateWithStart(kHVXUDPLinkReceiveHeadroom));
    if (!incomingPacketBuffer_) return;
    resetIncomingBuffer();
  }
  HVXLinkPacketBuffer* buffer = incomingPacketBuffer_.get();
  alignas(cmsghdr) uint8_t control[kHVXUDPControlAreaSize];
  iovec vector{buffer->data, static_cast<size_t>(buffer->capacity)};
  msghdr message{};
  std::memset(&buffer->remoteAddress, 0, sizeof buffer->remoteAddress);
  message.msg_name = &buffer->remoteAddress;
  message.msg_namelen = sizeof buffer->remoteAddress;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t received = calls_->receiveMessage(socket_, &message, MSG_DONTWAIT);
  if (received < 0) {
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return;  // nothing waiting after all
    QLLog(kUDPLinkLog, "_processIncomingPacket recvmsg failed errno=%d", error);
    resetIncomingBuffer();
    if (error == ECONNREFUSED && !hasFixedDestination_) {
      destinationAddress_.reset();
      state_ = HVXLinkStateCantConnect;
    }
    return;
  }
  buffer->length = received;
  if (message.msg_flags & MSG_TRUNC) {
    QLLog(kUDPLinkLog, "_processIncomingPacket dropped a datagram longer than %lu bytes from %@",
          uint64_t{buffer->capacity}, HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&buffer->remoteAddress)));
    resetIncomingBuffer();
    return;
  }
  if (message.msg_controllen < sizeof(cmsghdr) || (message.msg_flags & MSG_CTRUNC)) {
    QLLog(kUDPLinkLog, "_processIncomingPacket no control message len=%d (< %lu?)",
          static_cast<int64_t>(message.msg_controllen), uint64_t{sizeof(cmsghdr)});
    resetIncomingBuffer();
    return;
  }
  const HVXUDPArrival arrival = HVXUDPReadArrival(control, message.msg_controllen);
  if (arrival.found) {
    const HVXSockAddrWrapper local = udpLinkArrivalAddress(localAddress_, arrival);
    std::memset(&buffer->localAddress, 0, sizeof buffer->localAddress);
    std::memcpy(&buffer->localAddress, local.sa(), local.length());
    buffer->localInterfaceIndex = arrival.interfaceIndex;
  }
  std::optional<std::string> cbuuid = cbuuid_;
  if (hasFixedDestination_ && destinationAddressToDeviceIDMap_) {
    const HVXSockAddrWrapper remote(reinterpret_cast<const sockaddr*>(&buffer->remoteAddress));
    auto found = destinationAddressToDeviceIDMap_->find(remote);
    if (found == destinationAddressToDeviceIDMap_->end()) {
      QLLog(kUDPLinkLog, "_processIncomingPacket found no matching deviceID for %@, map = %lu entries", remote,
            uint64_t{destinationAddressToDeviceIDMap_->size()});
      resetIncomingBuffer();
      return;
    }
    cbuuid = found->second;
  }
  traffic_.record(LinkTraffic::Direction::Received, static_cast<uint64_t>(buffer->length));
  if (std::shared_ptr<HVXLinkDelegate> delegate = delegate_.lock()) {
    delegate->linkDidReceivePacketFromDeviceUniqueIDCbuuid(shared_from_this(), buffer, deviceUniqueID_, cbuuid);
  }
  if (incomingPacketBuffer_) resetIncomingBuffer();
}

// Ends a send by releasing the packet whatever the result, unless the caller owns it. After a
// failed send, a packet that is not caller-owned must not be used or sent again.
HVXLinkSendResult HVXUDPLink::finishSend(HVXLinkPacketBuffer* packet, HVXLinkSendResult result) {
  if (packet && !packet->callerOwned) HVXLinkPacketBufferRelease(packet);
  return result;
}

// Picks the route from the packet's own addresses. Caller-owned packets and those without a remote
// address go to the link's destination; a remote address alone uses sendto; a remote with a local
// address and interface uses sendmsg, the one route that applies the traffic class.
HVXLinkSendResult HVXUDPLink::sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet,
                                                                     const std::optional<std::string>& /*deviceUniqueID*/,
                                                                     const std::optional<std::string>& cbuuid) {
  // No cbuuid matches any link, but a given one fails on a link that has none. This runs before
  // the null check, which finishSend tolerates.
  if (cbuuid && *cbuuid != cbuuid_) return finishSend(packet, HVXLinkSendResultWrongDevice);
  if (!packet) return HVXLinkSendResultInvalidParameter;
  const auto* bytes = packet->data;
  // A negative length is treated as 0, since the cast would otherwise turn it into a huge size.
  const size_t length = packet->length > 0 ? static_cast<size_t>(packet->length) : 0;
  HVXLinkSendResult result;
  if (packet->callerOwned || packet->remoteAddress.ss_family == AF_UNSPEC) {
    result = _sendBytesLength(bytes, length);
  } else {
    const HVXSockAddrWrapper remote(reinterpret_cast<const sockaddr*>(&packet->remoteAddress));
    if (packet->localAddress.ss_family != AF_UNSPEC && packet->localInterfaceIndex != 0) {
      const HVXSockAddrWrapper local(reinterpret_cast<const sockaddr*>(&packet->localAddress));
      result = _sendBytesLengthLocalInterfaceIndexLocalAddressDestinationAddressTrafficClass(
          bytes, length, packet->localInterfaceIndex, &local, &remote, packet->trafficClass);
    } else {
      result = _sendBytesLengthDestinationAddress(bytes, length, &remote);
    }
  }
  return finishSend(packet, result);
}

// Ignores the addresses stored in the packet. Without a destination the packet goes to the
// connected peer if there is one, else the result is NotConnected.
HVXLinkSendResult HVXUDPLink::sendPacketBufferDestinationToDeviceID(
    HVXLinkPacketBuffer* packet, const std::optional<HVXSockAddrWrapper>& destination,
    const std::optional<std::string>& cbuuid) {
  if (cbuuid && *cbuuid != cbuuid_) return finishSend(packet, HVXLinkSendResultWrongDevice);
  if (!packet) return HVXLinkSendResultInvalidParameter;
  const size_t length = packet->length > 0 ? static_cast<size_t>(packet->length) : 0;
  return finishSend(packet, _sendBytesLengthDestinationAddress(packet->data, length, destination ? &*destination : nullptr));
}

// As above, but the source address and interface come from the given interface entry, and the
// packet's traffic class is applied.
HVXLinkSendResult HVXUDPLink::sendPacketBufferSourceInterfaceDestinationToDeviceID(
    HVXLinkPacketBuffer* packet, const HVXInterfaceAddress& sourceInterface,
    const std::optional<HVXSockAddrWrapper>& destination, const std::optional<std::string>& cbuuid) {
  if (cbuuid && *cbuuid != cbuuid_) return finishSend(packet, HVXLinkSendResultWrongDevice);
  if (!packet) return HVXLinkSendResultInvalidParameter;
  const size_t length = packet->length > 0 ? static_cast<size_t>(packet->length) : 0;
  return finishSend(packet, _sendBytesLengthLocalInterfaceIndexLocalAddressDestinationAddressTrafficClass(
                                packet->data, length, sourceInterface.index(), &sourceInterface.address(),
                                destination ? &*destination : nullptr, packet->trafficClass));
}

void HVXUDPLink::countSent(size_t bytes) {
  hasTemporaryError_ = false;
  traffic_.record(LinkTraffic::Direction::Sent, bytes);
}

// Sends to the link's own destination. In fixed mode it passes the work to the sendto variant,
// which calls back here only when the mode is not fixed, so the two cannot loop.
HVXLinkSendResult HVXUDPLink::_sendBytesLength(const uint8_t* bytes, size_t length) {
  if (socket_ < 0) return HVXLinkSendResultNoSocket;
  if (hasFixedDestination_) {
    return _sendBytesLengthDestinationAddress(bytes, length, destinationAddress_ ? &*destinationAddress_ : nullptr);
  }
  // A connect that failed earlier is retried here, once per send. If it fails again the send still
  // goes ahead, and its own errno decides the result.
  if (needToConnect_ && destinationAddress_) {
    if (calls_->connect(socket_, destinationAddress_->sa(), destinationAddress_->length()) != 0) {
      QLLog(kUDPLinkLog, "_sendBytes:length connect(%@) failed errno=%d", *destinationAddress_, errno);
    } else {
      QLLog(kUDPLinkLog, "_sendBytes:length connect(%@) succeeded. Reset _needToConnect", *destinationAddress_);
      needToConnect_ = false;
    }
  }
  const ssize_t sent = calls_->send(socket_, bytes, length, kUDPLinkSendFlags);
  if (sent >= 0) {
    countSent(static_cast<size_t>(sent));
    return HVXLinkSendResultSuccess;
  }
  const int error = errno;
  const HVXUDPSendError mapped = HVXUDPSendErrorForErrno(error);
  // Makes the next send connect again first, provided a destination is still set.
  if (mapped.result == HVXLinkSendResultNotConnected) needToConnect_ = true;
  if (mapped.temporary) hasTemporaryError_ = true;
  if (mapped.temporary || mapped.result == HVXLinkSendResultUnknownError) {
    QLLog(kUDPLinkLog, "_sendBytes:length: send(%zu B) failed errno=%d", uint64_t{length}, error);
  }
  return mapped.result;
}

HVXLinkSendResult HVXUDPLink::_sendBytesLengthDestinationAddress(const uint8_t* bytes, size_t length,
                                                                 const HVXSockAddrWrapper* destination) {
  if (socket_ < 0) return HVXLinkSendResultNoSocket;
  if (destinationAddress_ && !hasFixedDestination_) {
    // A connected link refuses any explicit destination, even one equal to its peer. Callers pass
    // null or an unspecified address to reach the peer.
    if (udpLinkHasFamily(destination)) return HVXLinkSendResultAlreadyConnected;
    return _sendBytesLength(bytes, length);
  }
  if (destination == nullptr) return HVXLinkSendResultNotConnected;
  const ssize_t sent =
      calls_->sendTo(socket_, bytes, length, kUDPLinkSendFlags, destination->sa(), destination->length());
  if (sent >= 0) {
    countSent(static_cast<size_t>(sent));
    return HVXLinkSendResultSuccess;
  }
  const int error = errno;
  const HVXUDPSendError mapped = HVXUDPSendErrorForErrno(error);
  if (mapped.temporary) hasTemporaryError_ = true;
  if (mapped.result == HVXLinkSendResultUnknownError) {
    QLLog(kUDPLinkLog, "_sendBytes:length:destinationAddress: sendto(%zuB) failed errno=%d", uint64_t{length}, error);
  }
  return mapped.result;
}

// Sends with a chosen source address and interface, carried in control data because the socket is
// bound to the wildcard address. Without a local address it falls back to the plain destination
// route.
HVXLinkSendResult HVXUDPLink::_sendBytesLengthLocalInterfaceIndexLocalAddressDestinationAddressTrafficClass(
    const uint8_t* bytes, size_t length, uint32_t localInterfaceIndex, const HVXSockAddrWrapper* localAddress,
    const HVXSockAddrWrapper* destination, uint32_t trafficClass) {
  if (socket_ < 0) return HVXLinkSendResultNoSocket;
  if (localAddress == nullptr || localAddress->family() == AF_UNSPEC) {
    return _sendBytesLengthDestinationAddress(bytes, length, destination);
  }
  // Unlike the sendto route, this test ignores the fixed flag: a stored destination rules out an
  // explicit one in either mode. A link set up with just the device map has none stored and gets
  // past it.
  if (destinationAddress_) {
    if (udpLinkHasFamily(destination)) return HVXLinkSendResultAlreadyConnected;
    return _sendBytesLength(bytes, length);
  }
  if (destination == nullptr || destination->family() == AF_UNSPEC) return HVXLinkSendResultNotConnected;
  // sendPacketBufferToDeviceUniqueIDCbuuid already avoids this route for index 0, so the check
  // matters for interfaces passed in by a caller.
  if (localInterfaceIndex == 0) {
    QLLog(kUDPLinkLog,
          "_sendBytes:length:localInterfaceIndex:localAddress:destinationAddress localInterfaceIndex should not be 0 "
          "with valid localAddress");
    return HVXLinkSendResultInvalidParameter;
  }
  alignas(cmsghdr) uint8_t control[kHVXUDPSendControlSize];
  const size_t controlLength = HVXUDPWriteSourceControl(control, localAddress->sa(), localInterfaceIndex, trafficClass);
  if (controlLength == 0) {
    QLLog(kUDPLinkLog,
          "_sendBytes:length:localInterfaceIndex:localAddress:destinationAddress unsupported address family for local "
          "address");
    return HVXLinkSendResultSourceUnsupported;
  }
  iovec vector{const_cast<uint8_t*>(bytes), length};
  msghdr message{};
  message.msg_name = const_cast<sockaddr*>(destination->sa());
  message.msg_namelen = destination->length();
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  // The length covers just the messages written. Trailing zero bytes would be read as a header of
  // length 0, and Linux rejects that with EINVAL.
  message.msg_controllen = controlLength;
  const ssize_t sent = calls_->sendMessage(socket_, &message, kUDPLinkSendFlags);
  if (sent >= 0) {
    countSent(static_cast<size_t>(sent));
    return HVXLinkSendResultSuccess;
  }
  const int error = errno;
  const HVXUDPSendError mapped = HVXUDPSendErrorForErrno(error);
  if (mapped.temporary) hasTemporaryError_ = true;
  if (mapped.result == HVXLinkSendResultUnknownError) {
    QLLog(kUDPLinkLog,
          "_sendBytes:length:localInterfaceIndex:localAddress:destinationAddress sendmsg(%zuB) failed errno=%d",
          uint64_t{length}, error);
  }
  return mapped.result;
}

// Clearing socket_ first makes a repeated call, or a read handler that still runs, return early.
// The descriptor leaves the transport thread before it is closed, because the system may give its
// number to another socket straight away.
void HVXUDPLink::removeSocket() {
  if (socket_ < 0) return;
  const int fd = socket_;
  socket_ = -1;
  // The read handler holds this link: keep it alive until the removal has dropped the handler.
  std::shared_ptr<HVXUDPLink> keep = shared_from_this();
  HVXTransportThreadRemoveSocket(fd);
  ::close(fd);
}

// Can be called more than once, since removeSocket does nothing without a socket. Counters and
// destination are kept, so statistics can still be read.
void HVXUDPLink::invalidate() {
  removeSocket();
  isInvalidated_ = true;
}

// IP header plus the 8-byte UDP header: 20 + 8 = 28 for IPv4 and 40 + 8 = 48 for IPv6. Any other
// family gives 255.
uint64_t HVXUDPLink::headerOverhead() const {
  if (addressFamily_ == AF_INET) return 28;
  if (addressFamily_ == AF_INET6) return 48;
  return 255;
}

hvx::ValueDictionary HVXUDPLink::copyLinkStatsDict() { return traffic_.statsDictionary(); }

std::optional<std::string> HVXUDPLink::generateLinkReportIsCurrentLink(double now, bool isCurrentLink) {
  const std::string stateText = hasTemporaryError_ ? " HostDown" : HVXLinkStateString(state_);
  return traffic_.reportLine(now, isCurrentLink, "InfraWiFi (" + stateText + ") ");
}
