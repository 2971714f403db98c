#include "HVXAgent/links/tcp/HVXTCPConnection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "HVXAgent/links/tcp/HVXTCPLink.h"
#include "HVXAgent/links/tcp/HVXTCPRecordFlights.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/TransportThread.h"

namespace {

constexpr hvx::LogHandle kTCPConnectionLog = OSLogHandleForTransportCategory("HVXTCPLink");
constexpr int kTCPConnectionSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;

// Switches one side of the connection's socket (a connection fed without a socket has none).
void tcpConnectionWatch(HVXTCPConnection_* connection, int direction, bool on) {
  if (connection->socket < 0) return;
  if (on) {
    HVXTransportThreadResumeSocket(connection->socket, direction);
  } else {
    HVXTransportThreadSuspendSocket(connection->socket, direction);
  }
}

// What the record at the read position asks for.
enum class TCPRecordAction { Wait, Skip, Data, Close };

void tcpConnectionComplete(HVXTCPConnection_* connection, int error) {
  // The handler is moved out and the field cleared before the call, so a handler that closes the
  // connection does not get called a second time from the nested invalidate.
  HVXTCPConnectionCompletion handler = std::move(connection->completionHandler);
  connection->completionHandler = {};
  if (handler) handler(error);
}

// A copy of the packet's bytes in a buffer of its own without headroom; none when it does not fit.
HVXLinkPacketBuffer* tcpConnectionCopyPacket(const HVXLinkPacketBuffer* packet) {
  if (packet->length < 0 || static_cast<uint64_t>(packet->length) > kHVXLinkPacketBufferStorageSize) return nullptr;
  HVXLinkPacketBuffer* copy = HVXLinkPacketBufferCreateWithStart(0);
  if (copy == nullptr) return nullptr;
  std::memcpy(copy->data, packet->data, static_cast<size_t>(packet->length));
  // The addresses are not copied: a pending packet is only sent on this connection's own socket,
  // and the write path reads no address.
  copy->length = packet->length;
  copy->auxLength = packet->auxLength;
  return copy;
}

// The handshake message of a complete handshake record (record mode, client side).
TCPRecordAction tcpConnectionHandleHandshake(HVXTCPConnection_* connection, uint8_t messageType) {
  // The message type is not looked at in this state. In TLS whatever follows the change-cipher
  // record is encrypted, so its first body byte need not be a known type.
  if (connection->recordState == kHVXTCPRecordStateChangeCipherSpec) {
    // Whatever follows the change-cipher record completes the pseudo-handshake.
    connection->recordState = kHVXTCPRecordStateEstablished;
    // Set before the completion runs, so that a handler that sends at once writes to the socket
    // instead of queueing.
    connection->connected = true;
    tcpConnectionWatch(connection, kHVXTransportDirectionRead, true);
    // Sends a packet that was queued during the handshake. With none pending, the first write
    // readiness switches itself off again.
    tcpConnectionWatch(connection, kHVXTransportDirectionWrite, true);
    tcpConnectionComplete(connection, 0);
    return TCPRecordAction::Skip;
  }
  switch (messageType) {
    case kHVXTCPHandshakeServerHello:
    case kHVXTCPHandshakeServerKeyExchange:
      return TCPRecordAction::Skip;
    case kHVXTCPHandshakeServerHelloDone:
      connection->recordState = kHVXTCPRecordStateSecondFlightSent;
      HVXTCPConnectionSmallWrite(connection, kHVXTCPClientSecondFlight.data(), kHVXTCPClientSecondFlight.size());
      return TCPRecordAction::Skip;  // a failed write has closed the connection
    default:
      QLLog(kTCPConnectionLog, "unexpected handshake message %d in record state %d", int{messageType},
            connection->recordState);
      return TCPRecordAction::Close;
  }
}

// Parses the record at head. Data: head is at the packet area and recordRemaining set.
TCPRecordAction tcpConnectionParseRecord(HVXTCPConnection_* connection) {
  HVXNetBuffer_* buffer = connection->receiveBuffer;
  const size_t unread = HVXNetBufferUnread(buffer);
  if (unread < kHVXTCPRecordHeaderSize) return TCPRecordAction::Wait;
  const uint8_t type = buffer->head[0];
  // The length is big-endian and does not count the header: bytes 0x01 0x2c give (1 << 8) | 44 =
  // 300.
  const size_t bodyLength = (size_t{buffer->head[3]} << 8) | buffer->head[4];
  // Nothing is consumed until the whole record is buffered, so a later read can parse it again
  // from its first byte.
  if (unread < kHVXTCPRecordHeaderSize + bodyLength) return TCPRecordAction::Wait;
  const uint8_t* body = buffer->head + kHVXTCPRecordHeaderSize;
  TCPRecordAction action = TCPRecordAction::Close;
  switch (type) {
    case kHVXTCPRecordTypeChangeCipherSpec:
      connection->recordState = kHVXTCPRecordStateChangeCipherSpec;
      action = TCPRecordAction::Skip;
      break;
    case kHVXTCPRecordTypeAlert:
      // An alert is a level byte and a description byte. Level 2 is fatal and closes the
      // connection, so {2, 40} ends it; another level, as in {1, 0}, is skipped.
      if (bodyLength != 2) {
        QLLog(kTCPConnectionLog, "alert record of %lu bytes", uint64_t{bodyLength});
      } else if (body[0] == 2) {
        QLLog(kTCPConnectionLog, "fatal alert %d", int{body[1]});
      } else {
        action = TCPRecordAction::Skip;
      }
      break;
    case kHVXTCPRecordTypeHandshake:
      if (bodyLength == 0) {
        QLLog(kTCPConnectionLog, "empty handshake record");
      } else {
        action = tcpConnectionHandleHandshake(connection, body[0]);
      }
      break;
    case kHVXTCPRecordTypeData:
      // Tested before the subtraction below, which would wrap around for a shorter body. A body of
      // just the prefix is accepted and leaves recordRemaining at 0.
      if (bodyLength < kHVXTCPDataRecordBodyPrefix) {
        QLLog(kTCPConnectionLog, "data record of %lu bytes", uint64_t{bodyLength});
      } else {
        buffer->head += kHVXTCPRecordHeaderSize + kHVXTCPDataRecordBodyPrefix;
        connection->recordRemaining = bodyLength - kHVXTCPDataRecordBodyPrefix;
        return TCPRecordAction::Data;
      }
      break;
    default:
      QLLog(kTCPConnectionLog, "record of unknown type %d", int{type});
      break;
  }
  // Handling the handshake can close the connection, through a failed write or in the completion
  // handler. The buffer is freed then, and moving its head would write to released memory.
  if (action == TCPRecordAction::Skip && !connection->invalidated) {
    buffer->head += kHVXTCPRecordHeaderSize + bodyLength;
  }
  return action;
}

}  // namespace

HVXTCPConnection_* HVXTCPConnectionAllocate(HVXTCPLink* link, LinkTraffic* traffic, bool recordMode) {
  auto* connection = new (std::nothrow) HVXTCPConnection_();
  if (connection == nullptr) return nullptr;
  connection->receiveBuffer = HVXNetBufferCreate(kHVXTCPReceiveBufferSize, kHVXTCPReceiveHeadroom);
  connection->receiveView = HVXLinkPacketBufferCreateWithStart(kHVXTCPReceiveHeadroom);
  connection->references = 1;
  connection->link = link;
  connection->traffic = traffic;
  connection->recordState = recordMode ? kHVXTCPRecordStateAwaitingHelloDone : kHVXTCPRecordStatePlain;
  if (connection->receiveBuffer == nullptr || connection->receiveView == nullptr) {
    HVXTCPConnectionDestroy(connection);
    return nullptr;
  }
  return connection;
}

bool HVXTCPConnectionBind(int socket, sockaddr_storage* localAddress, uint16_t portRange) {
  in_port_t* portField = nullptr;
  socklen_t length = 0;
  if (localAddress->ss_family == AF_INET6) {
    // Must come before the bind. An IPv6-only socket leaves the same port number free for an IPv4
    // socket.
    const int one = 1;
    ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    portField = &reinterpret_cast<sockaddr_in6*>(localAddress)->sin6_port;
    length = sizeof(sockaddr_in6);
  } else if (localAddress->ss_family == AF_INET) {
    portField = &reinterpret_cast<sockaddr_in*>(localAddress)->sin_port;
    length = sizeof(sockaddr_in);
  } else {
    return false;
  }
  // Writes the port into the caller's address before each try, so after a success the address
  // holds the bound port. Port 0 lets the system choose, and only getsockname can then tell which
  // port it was.
  auto bindTo = [&](uint32_t port) {
    *portField = htons(static_cast<uint16_t>(port));
    if (::bind(socket, reinterpret_cast<const sockaddr*>(localAddress), length) != 0) return false;
    if (port != 0) return true;
    socklen_t boundLength = sizeof *localAddress;
    return ::getsockname(socket, reinterpret_cast<sockaddr*>(localAddress), &boundLength) == 0;
  };
  const uint32_t base = ntohs(*portField);
  if (base != 0) {
    // The 32-bit counter keeps the sum from wrapping. Base 65530 with a range of 10 tries 65530 to
    // 65535, six ports, and then falls through to the system-chosen one.
    for (uint32_t port = base; port <= base + portRange && port <= 65535; ++port) {
      if (bindTo(port)) return true;
    }
  }
  if (bindTo(0)) return true;
  QLLog(kTCPConnectionLog, "bind failed errno=%d", errno);
  return false;
}

void HVXTCPConnectionConnectCompleted(HVXTCPConnection_* connection) {
  if (connection->invalidated) return;
  int status = 0;
  socklen_t length = sizeof status;
  // A non-blocking connect signals write readiness on failure as well as on success; SO_ERROR
  // tells the two apart, with 0 for success.
  if (::getsockopt(connection->socket, SOL_SOCKET, SO_ERROR, &status, &length) != 0) {
    // Left registered, write readiness would call here for ever.
    const int error = errno;
    QLLog(kTCPConnectionLog, "getsockopt SO_ERROR failed errno=%d", error);
    HVXTCPConnectionInvalidate(connection, error);
    return;
  }
  if (status != 0) {
    QLLog(kTCPConnectionLog, "connect failed errno=%d", status);
    HVXTCPConnectionInvalidate(connection, status);
    return;
  }
  // Cleared first, because the link's write handler uses this flag to choose between this function
  // and HVXTCPConnectionWritable.
  connection->connecting = false;
  HVXTCPConnectionConnectDone(connection);
}

void HVXTCPConnectionConnectDone(HVXTCPConnection_* connection) {
  // In record mode an open TCP connection is not yet ready for data. connected stays false, so
  // packets sent meanwhile are queued, and the completion waits for the end of the handshake.
  if (connection->recordState != kHVXTCPRecordStatePlain) {
    if (!HVXTCPConnectionSmallWrite(connection, kHVXTCPClientOpeningFlight.data(), kHVXTCPClientOpeningFlight.size())) {
      // The failed write has already closed the connection and answered the completion handler.
      return;
    }
    tcpConnectionWatch(connection, kHVXTransportDirectionRead, true);
    // Write readiness stays off during the handshake. With a packet pending,
    // HVXTCPConnectionWritable would get TryAgain each time and leave the watch on, so it would be
    // called over and over.
    tcpConnectionWatch(connection, kHVXTransportDirectionWrite, false);
    return;
  }
  connection->connected = true;
  tcpConnectionWatch(connection, kHVXTransportDirectionRead, true);
  tcpConnectionWatch(connection, kHVXTransportDirectionWrite, true);
  tcpConnectionComplete(connection, 0);
}

bool HVXTCPConnectionSmallWrite(HVXTCPConnection_* connection, const uint8_t* bytes, size_t length) {
  const ssize_t written = connection->socket < 0 ? -1 : ::send(connection->socket, bytes, length, kTCPConnectionSendFlags);
  if (written == static_cast<ssize_t>(length)) return true;
  // errno means something only when send itself failed. A short write, say 60 of 100 bytes, and a
  // missing socket are reported as EPIPE.
  const int error = written < 0 && connection->socket >= 0 ? errno : EPIPE;
  QLLog(kTCPConnectionLog, "handshake write of %lu bytes failed (%ld) errno=%d", uint64_t{length},
        static_cast<int64_t>(written), error);
  HVXTCPConnectionInvalidate(connection, error);
  return false;
}

void HVXTCPConnectionRead(HVXTCPConnection_* connection) {
  if (connection->invalidated) return;
  HVXNetBuffer_* buffer = connection->receiveBuffer;
  if (HVXNetBufferFreeSpace(buffer) < kHVXTCPCompactThreshold) HVXNetBufferCompact(buffer);
  if (HVXNetBufferFreeSpace(buffer) == 0) {
    QLLog(kTCPConnectionLog, "receive buffer full");
    HVXTCPConnectionInvalidate(connection, ENOBUFS);
    return;
  }
  const ssize_t received = ::recv(connection->socket, buffer->tail, HVXNetBufferFreeSpace(buffer), MSG_DONTWAIT);
  if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (received <= 0) {
    const int error = received == 0 ? ECONNRESET : errno;
    QLLog(kTCPConnectionLog, "read ended (%ld) errno=%d", static_cast<int64_t>(received), error);
    HVXTCPConnectionInvalidate(connection, error);
    return;
  }
  buffer->tail += received;
  connection->traffic->record(LinkTraffic::Direction::Received, static_cast<uint64_t>(received), 0);
  HVXTCPConnectionProcessBuffered(connection);
}

bool HVXTCPConnectionProcessBuffered(HVXTCPConnection_* connection) {
  while (!connection->invalidated && connection->receiveBuffer->head < connection->receiveBuffer->tail) {
    HVXNetBuffer_* buffer = connection->receiveBuffer;
    const bool recordMode = connection->recordState != kHVXTCPRecordStatePlain;
    if (recordMode) {
      const TCPRecordAction action = tcpConnectionParseRecord(connection);
      if (action == TCPRecordAction::Wait) break;
      if (action == TCPRecordAction::Close) {
        HVXTCPConnectionInvalidate(connection, EPROTO);
        return true;
      }
      if (action == TCPRecordAction::Skip) {
        if (connection->invalidated) return true;
        connection->traffic->record(LinkTraffic::Direction::Received, 0);
        continue;
      }
    }
    HVXTCPLink* link = connection->link;
    if (link == nullptr) {
      HVXTCPConnectionInvalidate(connection, ECANCELED);
      return true;
    }
    const size_t buffered = HVXNetBufferUnread(buffer);
    HVXLinkPacketBuffer* view = connection->receiveView;
    view->data = buffer->head;
    view->capacity = static_cast<uint64_t>(buffer->end - buffer->head);
    view->length = static_cast<int64_t>(buffered);
    bool isChannelData = false;
    const int64_t length = link->getPacketLengthIsChannelData(view, &isChannelData);
    if (length == -1 && !recordMode) break;  // more bytes needed
    // A packet must end inside its record (record mode) and make progress (plain mode);
    // anything else is a stream the creator cannot cut.
    const uint64_t packetLength = static_cast<uint64_t>(length);
    if (length < 0 || (!recordMode && length == 0) ||
        (recordMode && packetLength > connection->recordRemaining)) {
      QLLog(kTCPConnectionLog, "packet length %ld cannot be cut (record %lu, buffered %lu)", length,
            uint64_t{connection->recordRemaining}, uint64_t{buffered});
      HVXTCPConnectionInvalidate(connection, EPROTO);
      return true;
    }
    const uint64_t padded = isChannelData ? ((packetLength + 3) & ~uint64_t{3}) : packetLength;
    if (!recordMode && padded > buffered) break;
    view->length = length;
    ++connection->references;
    link->processIncomingPacket(view);
    if (HVXTCPConnectionRelease(connection)) return false;
    if (connection->invalidated) return true;
    buffer->head += recordMode ? connection->recordRemaining : padded;
    connection->traffic->record(LinkTraffic::Direction::Received, 0);
  }
  if (!connection->invalidated && connection->receiveBuffer->head == connection->receiveBuffer->tail) {
    connection->receiveBuffer->head = connection->receiveBuffer->start;
    connection->receiveBuffer->tail = connection->receiveBuffer->start;
  }
  return true;
}

void HVXTCPConnectionWritable(HVXTCPConnection_* connection) {
  if (connection->invalidated) return;
  // With nothing to send, the watch must go off, since an idle socket is nearly always writable
  // and would keep calling.
  if (connection->pendingPacket == nullptr) {
    tcpConnectionWatch(connection, kHVXTransportDirectionWrite, false);
    return;
  }
  bool taken = false;
  const HVXLinkSendResult result = HVXTCPConnectionWrite(connection, connection->pendingPacket, &taken);
  // On TryAgain the packet stays pending and the watch stays on. After an invalidate the pending
  // packet is already released, so the release below must not run.
  if (result == HVXLinkSendResultTryAgain || connection->invalidated) return;
  tcpConnectionWatch(connection, kHVXTransportDirectionWrite, false);
  HVXLinkPacketBufferRelease(connection->pendingPacket);  // always the connection's own
  connection->pendingPacket = nullptr;
}

HVXLinkSendResult HVXTCPConnectionWrite(HVXTCPConnection_* connection, HVXLinkPacketBuffer* packet, bool* taken) {
  *taken = false;
  const size_t length = packet->length > 0 ? static_cast<size_t>(packet->length) : 0;
  if (!connection->connected) {
    if (connection->pendingPacket == nullptr) {
      connection->pendingPacket = tcpConnectionCopyPacket(packet);
      if (connection->pendingPacket == nullptr) return HVXLinkSendResultMessageTooBig;
    }
    return HVXLinkSendResultTryAgain;
  }
  const ssize_t written = ::send(connection->socket, packet->data, length, kTCPConnectionSendFlags);
  if (written >= 0 && static_cast<size_t>(written) == length) {
    connection->traffic->record(LinkTraffic::Direction::Sent, length);
    return HVXLinkSendResultSuccess;
  }
  const int error = errno;
  if (written == 0 || (written < 0 && error != EAGAIN && error != EWOULDBLOCK && error != ENOBUFS && error != EINTR)) {
    QLLog(kTCPConnectionLog, "write of %lu bytes failed (%ld) errno=%d", uint64_t{length},
          static_cast<int64_t>(written), written == 0 ? 0 : error);
    HVXTCPConnectionInvalidate(connection, written == 0 ? ECONNRESET : error);
    return HVXLinkSendResultUnknownError;
  }
  const size_t done = written > 0 ? static_cast<size_t>(written) : 0;
  connection->traffic->record(LinkTraffic::Direction::Sent, done, 0);
  if (packet == connection->pendingPacket) {
    packet->data += done;
    packet->length -= static_cast<int64_t>(done);
  } else if (connection->pendingPacket == nullptr) {
    if (packet->callerOwned) {
      // The owner keeps its buffer as it was; the connection keeps a copy of the rest.
      HVXLinkPacketBuffer rest = *packet;
      rest.data = packet->data + done;
      rest.length = packet->length - static_cast<int64_t>(done);
      connection->pendingPacket = tcpConnectionCopyPacket(&rest);
    } else {
      packet->data += done;
      packet->length -= static_cast<int64_t>(done);
      connection->pendingPacket = packet;
      *taken = true;
    }
  }
  tcpConnectionWatch(connection, kHVXTransportDirectionWrite, true);
  return HVXLinkSendResultTryAgain;
}

void HVXTCPConnectionInvalidate(HVXTCPConnection_* connection, int error) {
  if (connection->invalidated) return;
  // Set before anything is freed, so that a nested call from the completion handler returns at
  // once.
  connection->invalidated = true;
  HVXNetBufferFree(connection->receiveBuffer);
  connection->receiveBuffer = nullptr;
  HVXLinkPacketBufferRelease(connection->receiveView);
  connection->receiveView = nullptr;
  HVXLinkPacketBufferRelease(connection->pendingPacket);
  connection->pendingPacket = nullptr;
  if (connection->socket >= 0) {
    // Unregistered before the close, since the system may give the same descriptor number to the
    // next socket opened.
    HVXTransportThreadRemoveSocket(connection->socket);
    ::close(connection->socket);
    connection->socket = -1;
  }
  connection->connected = false;
  connection->connecting = false;
  // A connection that ends before it was ready still answers its opener, once. The handler may
  // drop references: every caller holds one of its own.
  tcpConnectionComplete(connection, error);
}

bool HVXTCPConnectionRelease(HVXTCPConnection_* connection) {
  if (connection->references > 1) {
    --connection->references;
    return false;
  }
  // The count stays at 1 while the record is destroyed. If the completion handler takes and drops
  // a reference, the count goes to 2 and back to 1, and the record is not freed twice.
  HVXTCPConnectionDestroy(connection);
  return true;
}

void HVXTCPConnectionDestroy(HVXTCPConnection_* connection) {
  HVXTCPConnectionInvalidate(connection, ECANCELED);
  delete connection;
}
