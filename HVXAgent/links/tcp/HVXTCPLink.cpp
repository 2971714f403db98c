#include "HVXAgent/links/tcp/HVXTCPLink.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "HVXAgent/links/tcp/HVXTCPRecordFlights.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/foundation/HVXSockAddr.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/TransportThread.h"

namespace {

constexpr hvx::LogHandle kTCPLinkLog = OSLogHandleForTransportCategory("HVXTCPLink");

// One reference on a connection for the length of a socket handler, so that nothing the
// handler sets off (a delegate, a completion) frees the record under it.
class HVXTCPConnectionHandlerHold {
 public:
  explicit HVXTCPConnectionHandlerHold(HVXTCPConnection_* connection) : connection_(connection) {
    // Socket handlers hold a bare pointer, so the reference is taken before anything else runs.
    ++connection_->references;
  }
  ~HVXTCPConnectionHandlerHold() { HVXTCPConnectionRelease(connection_); }
  HVXTCPConnectionHandlerHold(const HVXTCPConnectionHandlerHold&) = delete;
  HVXTCPConnectionHandlerHold& operator=(const HVXTCPConnectionHandlerHold&) = delete;

 private:
  HVXTCPConnection_* connection_;
};

socklen_t tcpLinkAddressLength(const sockaddr* address) {
  if (address->sa_family == AF_INET6) return sizeof(sockaddr_in6);
  if (address->sa_family == AF_INET) return sizeof(sockaddr_in);
  // For another family only the family field is copied, as no more of the address is known to be
  // there.
  return sizeof(sa_family_t);
}

bool tcpLinkAddressesMatch(const sockaddr_storage& a, const sockaddr* b) { return std::memcmp(&a, b, 16) == 0; }


// The record header goes into the packet's headroom; a packet without 8 bytes of it in its own
// storage is copied into a buffer that has them. Null when it cannot be framed.
HVXLinkPacketBuffer* tcpLinkFrameRecord(HVXLinkPacketBuffer* packet, bool* copied) {
  *copied = false;
  const auto data = reinterpret_cast<uintptr_t>(packet->data);
  const auto storage = reinterpret_cast<uintptr_t>(packet->storage);
  const size_t length = packet->length > 0 ? static_cast<size_t>(packet->length) : 0;
  HVXLinkPacketBuffer* framed = packet;
  // The header can be written in place only if the 8 bytes before data lie in the packet's own
  // storage: data at storage + 8 qualifies, storage + 4 leads to a copy. Comparing integers also
  // works for data that points into some other buffer.
  if (!(data >= storage + kHVXTCPDataRecordHeaderSize && data <= storage + sizeof packet->storage)) {
    if (length > kHVXLinkPacketBufferMinCapacity) return nullptr;
    framed = HVXLinkPacketBufferCreateWithStart(kHVXTCPDataRecordHeaderSize);
    if (framed == nullptr) return nullptr;
    std::memcpy(framed->data, packet->data, length);
    framed->length = packet->length;
    // The copy takes the place of the original from here on, so it needs the addresses too.
    framed->localAddress = packet->localAddress;
    framed->remoteAddress = packet->remoteAddress;
    *copied = true;
  }
  // The record's length field has 16 bits and covers prefix plus payload. On failure only a copy
  // made here is released; the original stays with the caller.
  if (length + kHVXTCPDataRecordBodyPrefix > 0xffff) {
    if (*copied) HVXLinkPacketBufferRelease(framed);
    return nullptr;
  }
  // data now points at the header and length covers both parts: a payload of 100 bytes becomes
  // 108. The header is written with the payload length, taken before this step.
  framed->data -= kHVXTCPDataRecordHeaderSize;
  framed->length += kHVXTCPDataRecordHeaderSize;
  HVXTCPWriteDataRecordHeader(framed->data, length);
  return framed;
}

void tcpLinkRelease(HVXLinkPacketBuffer* packet) {
  // A caller-owned buffer is never released here; its owner goes on using it after the send.
  if (packet && !packet->callerOwned) HVXLinkPacketBufferRelease(packet);
}

}  // namespace

std::shared_ptr<HVXTCPLink> HVXTCPLink::initWithDeviceUniqueIDCbuuidIsSSLGetPacketLength(
    std::optional<std::string> deviceUniqueID, std::optional<std::string> cbuuid, bool isSSL,
    HVXTCPLinkPacketLengthCallback getPacketLength) {
  // The link has to live in a shared_ptr, because processIncomingPacket calls shared_from_this.
  return std::shared_ptr<HVXTCPLink>(
      new HVXTCPLink(std::move(deviceUniqueID), std::move(cbuuid), isSSL, std::move(getPacketLength)));
}

HVXTCPLink::HVXTCPLink(std::optional<std::string> deviceUniqueID, std::optional<std::string> cbuuid, bool isSSL,
                       HVXTCPLinkPacketLengthCallback getPacketLength)
    : LinkEndpoints(std::move(deviceUniqueID), std::move(cbuuid)),
      isSSL_(isSSL),
      getPacketLength_(std::move(getPacketLength)),
      traffic_(HVXMonotonicTimeGetSeconds()) {}

// Connections that others still hold must not keep a pointer to a destroyed link. Openers still
// waiting are answered with ECANCELED when their connection goes.
HVXTCPLink::~HVXTCPLink() { invalidate(); }

bool HVXTCPLink::connectLocalAddressPortRangeRemoteAddressClientUUIDCompletionHandler(
    uint32_t interfaceIndex, sockaddr_storage* localAddress, uint16_t portRange, const sockaddr* remoteAddress,
    const std::array<uint8_t, 16>& /*clientUUID*/, HVXTCPConnectionCompletion completionHandler) {
  if (isInvalidated()) {
    QLLog(kTCPLinkLog, "link invalidated");
    return false;
  }
  if (localAddress == nullptr || remoteAddress == nullptr) return false;
  HVXTCPConnection_* connection = HVXTCPConnectionAllocate(this, &traffic_, isSSL_);
  if (connection == nullptr) {
    QLLog(kTCPLinkLog, "failed to create connection");
    return false;
  }
  auto fail = [connection](const char* cause, int error) {
    QLLog(kTCPLinkLog, "%s errno=%d: failed to create connection", cause, error);
    connection->completionHandler = {};  // a refused connect answers by its result alone
    HVXTCPConnectionDestroy(connection);
    return false;
  };
  connection->socket = ::socket(localAddress->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connection->socket < 0) return fail("socket", errno);
  if (!HVXTCPConnectionBind(connection->socket, localAddress, portRange)) return fail("bind", errno);
  // SIGPIPE stays off through MSG_NOSIGNAL on every send.
  connection->completionHandler = std::move(completionHandler);
  std::memcpy(&connection->localAddress, localAddress, sizeof connection->localAddress);
  std::memset(&connection->remoteAddress, 0, sizeof connection->remoteAddress);
  std::memcpy(&connection->remoteAddress, remoteAddress, tcpLinkAddressLength(remoteAddress));
  connection->receiveView->localAddress = connection->localAddress;
  connection->receiveView->remoteAddress = connection->remoteAddress;
  connection->receiveView->localInterfaceIndex = interfaceIndex;
  const int flags = ::fcntl(connection->socket, F_GETFL);
  if (flags < 0 || ::fcntl(connection->socket, F_SETFL, flags | O_NONBLOCK) != 0) return fail("fcntl", errno);

  const int connected = ::connect(connection->socket, remoteAddress, tcpLinkAddressLength(remoteAddress));
  if (connected != 0 && errno != EINPROGRESS) return fail("connect", errno);
  connection->connecting = connected != 0;
  HVXTCPConnection_* handled = connection;
  const bool added = HVXTransportThreadAddSocket(
      connection->socket,
      [handled]() {
        HVXTCPConnectionHandlerHold hold(handled);
        HVXTCPConnectionRead(handled);
      },
      [handled]() {
        HVXTCPConnectionHandlerHold hold(handled);
        if (handled->connecting) {
          HVXTCPConnectionConnectCompleted(handled);
        } else {
          HVXTCPConnectionWritable(handled);
        }
      });
  if (!added) return fail("watching the socket", 0);
  HVXTransportThreadSuspendSocket(connection->socket, kHVXTransportDirectionRead);
  connection->next = conns_;
  conns_ = connection;
  if (!connection->connecting) {
    HVXTCPConnectionHandlerHold hold(connection);
    HVXTCPConnectionConnectDone(connection);
  }
  return true;
}

bool HVXTCPLink::disconnectRemoteAddress(const sockaddr* localAddress, const sockaddr* remoteAddress) {
  if (isInvalidated()) {
    QLLog(kTCPLinkLog, "link invalidated");
    return false;
  }
  // Walks the pointers to the records rather than the records, so the first entry is unlinked like
  // any other.
  for (HVXTCPConnection_** link = &conns_; *link != nullptr; link = &(*link)->next) {
    HVXTCPConnection_* connection = *link;
    if (tcpLinkAddressesMatch(connection->localAddress, localAddress) &&
        tcpLinkAddressesMatch(connection->remoteAddress, remoteAddress)) {
      *link = connection->next;
      connection->next = nullptr;
      // Cleared before the release. If the delegate disconnects during a delivery, the record
      // outlives this call, and the receive loop closes it when it finds no link.
      connection->link = nullptr;
      HVXTCPConnectionRelease(connection);
      return true;
    }
  }
  char text[kHVXSockAddrStringSize];
  QLLog(kTCPLinkLog, "no connection for %s", std::string(HVXSockAddrToString(text, remoteAddress)));
  return false;
}

HVXLinkSendResult HVXTCPLink::sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet,
                                                                     const std::optional<std::string>& /*deviceUniqueID*/,
                                                                     const std::optional<std::string>& cbuuid) {
  if (isInvalidated()) return HVXLinkSendResultNotConnected;
  if (packet == nullptr) return HVXLinkSendResultInvalidParameter;
  // Without an argument there is no check. With one, a link that has no cbuuid_ of its own does
  // not match either.
  if (cbuuid && *cbuuid != cbuuid_) {
    tcpLinkRelease(packet);
    return HVXLinkSendResultWrongDevice;
  }
  // The first connection whose two addresses equal those in the packet is used, so the sender must
  // fill in both.
  HVXTCPConnection_* connection = conns_;
  while (connection != nullptr &&
         !(HVXSockAddrIsEqual(reinterpret_cast<const sockaddr*>(&connection->localAddress),
                              reinterpret_cast<const sockaddr*>(&packet->localAddress)) &&
           HVXSockAddrIsEqual(reinterpret_cast<const sockaddr*>(&connection->remoteAddress),
                              reinterpret_cast<const sockaddr*>(&packet->remoteAddress)))) {
    connection = connection->next;
  }
  if (connection == nullptr) {
    tcpLinkRelease(packet);
    return HVXLinkSendResultUnknownError;
  }
  // A connection closed by an error stays in the list until it is disconnected or the link is
  // invalidated, so it can still be found here.
  if (connection->invalidated) {
    tcpLinkRelease(packet);
    return HVXLinkSendResultNotConnected;
  }
  // One packet at a time: the sender keeps this one and waits (it was dropped while Success was
  // answered).
  if (connection->pendingPacket != nullptr) return HVXLinkSendResultBufferFull;

  HVXLinkPacketBuffer* sent = packet;
  bool copied = false;
  // Framing and a partial write both move data and length, so they are saved before either can
  // happen.
  uint8_t* const originalData = packet->data;
  const int64_t originalLength = packet->length;
  // Framing also happens before the handshake is finished, so a packet queued then already carries
  // its header.
  if (connection->recordState != kHVXTCPRecordStatePlain) {
    sent = tcpLinkFrameRecord(packet, &copied);
    if (sent == nullptr) {
      tcpLinkRelease(packet);
      return HVXLinkSendResultMessageTooBig;
    }
    // The framed copy stands in for the original from here on.
    if (copied) tcpLinkRelease(packet);
  }
  bool taken = false;
  // Read before the write, because TryAgain has two meanings: a connection not yet ready has
  // queued a copy of the whole packet, while a ready one has sent only part of it or nothing.
  const bool wasConnected = connection->connected;
  const HVXLinkSendResult result = HVXTCPConnectionWrite(connection, sent, &taken);
  if (!copied && packet->callerOwned) {
    packet->data = originalData;  // the owner's buffer as it was handed in
    packet->length = originalLength;
  }
  // The connection now owns the buffer; releasing it here would free a pending packet.
  if (taken) return result;
  tcpLinkRelease(sent);
  // To the sender, a packet queued whole for a connection still being set up is as good as sent.
  if (result == HVXLinkSendResultTryAgain && !wasConnected) return HVXLinkSendResultSuccess;  // queued
  return result;
}

int64_t HVXTCPLink::getPacketLengthIsChannelData(HVXLinkPacketBuffer* packet, bool* isChannelData) {
  *isChannelData = false;
  // This is also the answer once the link is invalidated. Unlike -1, which asks for more bytes in
  // plain mode, -2 makes the receive loop close the connection.
  if (!getPacketLength_) return -2;
  return getPacketLength_(packet, isChannelData);
}

void HVXTCPLink::processIncomingPacket(HVXLinkPacketBuffer* packet) {
  // The delegate is held weakly; the lock keeps it alive for the call, and with no delegate the
  // packet is dropped. It must copy what it wants to keep, as the packet points into the receive
  // buffer.
  if (std::shared_ptr<HVXLinkDelegate> delegate = delegate_.lock()) {
    delegate->linkDidReceivePacketFromDeviceUniqueIDCbuuid(shared_from_this(), packet, deviceUniqueID_, cbuuid_);
  }
}

void HVXTCPLink::invalidate() {
  getPacketLength_ = nullptr;
  HVXTCPConnection_* connection = conns_;
  // The list is taken off the link first, so a completion handler that calls back finds it empty
  // instead of half released.
  conns_ = nullptr;
  while (connection != nullptr) {
    // Read before the release, which may free the record.
    HVXTCPConnection_* next = connection->next;
    connection->next = nullptr;
    connection->link = nullptr;
    HVXTCPConnectionRelease(connection);
    connection = next;
  }
}

HVXTCPConnection_* HVXTCPLink::adoptUnconnectedConnectionForTesting(bool established) {
  HVXTCPConnection_* connection = HVXTCPConnectionAllocate(this, &traffic_, isSSL_);
  if (connection == nullptr) return nullptr;
  if (established) {
    connection->connected = true;
    if (isSSL_) connection->recordState = kHVXTCPRecordStateEstablished;
  }
  connection->next = conns_;
  conns_ = connection;
  return connection;
}

hvx::ValueDictionary HVXTCPLink::copyLinkStatsDict() { return traffic_.statsDictionary(); }

std::optional<std::string> HVXTCPLink::generateLinkReportIsCurrentLink(double now, bool isCurrentLink) {
  return traffic_.reportLine(now, isCurrentLink, "");
}
