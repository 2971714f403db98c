// Client-channel mode "bridged": a session's tunnel socket joined to a client channel, both ways on
// the transport thread. Stages, socket to client:
//   1. the socket's read source fires; 2. one datagram is read;
//   3. it becomes one packet for the client (with link ID 1 and traffic class 0 when the channel
//      carries metadata).
// Client to socket: 1. the channel's packet handler; 2. one write to the socket (a transient
// failure drops the packet, any other ends the session). A channel that carries metadata is first
// told the link's transport and radio technology. The other mode, "direct" (the client sends on the
// session's global link), is in HVXDSessionClientChannelDirect.cpp.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "HVXAgent/sessions/session/ClientChannelMetadata.h"
#include "HVXAgent/sessions/session/HVXDSession.h"
#include "HVXAgent/sessions/session/SessionLog.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "platform/foundation/HVXByteBuffer.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TransportThread.h"

namespace hvx::sessions {

namespace {

inline constexpr hvx::LogHandle kSessionDataChannelsLog = OSLogHandleForHVXCategory("HVXDataChannels");

// Reads one datagram from the socket into a packet for the client.
void sessionBridgeReadSocket(const std::weak_ptr<HVXDSession>& weak, int socket,
                             const std::shared_ptr<::HVXClientChannel>& channel) {
  // The read source can fire after the session has gone, so the session is locked for the whole
  // read.
  std::shared_ptr<HVXDSession> session = weak.lock();
  if (!session) return;
  hvx::LinkPacketBufferPtr buffer(HVXLinkPacketBufferCreateWithStart(0));
  if (!buffer) return;
  // Non-blocking, so a wake-up with nothing to read returns EAGAIN instead of stalling the
  // transport thread.
  const ssize_t got = ::recv(socket, buffer->data, HVXDSession::kTunnelSocketReadBytes, MSG_DONTWAIT);
  // Copied at once, because the logging below may change errno.
  const int error = errno;
  const bool verbose = session->verboseFunctionalLogging() || session->verbosePerformanceLogging();
  if (verbose) {
    hvx::logDefault(kSessionLog, "got data %ld from socket %d clientChannel %@", static_cast<int64_t>(got), socket,
                    channel->description());
  }
  if (got > 0) {
    // The length covers the datagram alone. The metadata written behind it is passed separately
    // and isn't part of the packet.
    buffer->length = got;
    if (!channel->hasMetadata()) {
      session->writeToClientChannelPacketBufferMetaDataMetadataSize(channel, buffer.get(), nullptr, 0);
      return;
    }
    // The metadata sits in the buffer's spare room right behind the datagram.
    uint8_t* spare = buffer->data + got;
    // The room left after the datagram bounds the metadata writer, so it can't run past the end of
    // the buffer.
    const size_t room = static_cast<size_t>(buffer->capacity) - static_cast<size_t>(got);
    HVXByteBuffer metadata;
    HVXByteBufferInitForWrite(&metadata, spare, room);
    const uint8_t linkID = 1;
    const uint8_t trafficClass[2] = {0, 0};
    HVXByteBufferWriteField(&metadata, kClientChannelMetadataType_PacketLinkID, &linkID, 1);
    HVXByteBufferWriteField(&metadata, kClientChannelMetadataType_TrafficClassKey, trafficClass, 2);
    // The write position after both fields is the metadata's size. The buffer stays owned by this
    // function, which passes only plain pointers.
    session->writeToClientChannelPacketBufferMetaDataMetadataSize(channel, buffer.get(), spare,
                                                                 static_cast<uint32_t>(metadata.position));
    return;
  }
  // These errors leave the read source active, so the next wake-up tries again.
  if (got < 0 && (error == EINTR || error == EAGAIN || error == EINPROGRESS)) {
    hvx::logDefault(kSessionLog, "<%@> read nonfatal failure errno %d", session->uniqueID(), static_cast<int64_t>(error));
    return;
  }
  // A zero result or any other error suspends reading on this socket. The session isn't ended
  // here, and the socket stays in the bridged list, so writes from the client continue.
  HVXTransportThreadSuspendSocket(socket, kHVXTransportDirectionRead);
  if (got < 0) {
    hvx::logDefault(kSessionLog, "<%@> read failed errno %d", session->uniqueID(), static_cast<int64_t>(error));
  } else {
    hvx::logDefault(kSessionDataChannelsLog, "<%@> read returned 0 bytes errno %d", session->uniqueID(),
                    static_cast<int64_t>(error));
  }
}

}  // namespace

// The client's packet handler asks this before each send, since the descriptor it captured may
// have been closed since.
bool HVXDSession::bridgedSocketOpen(int socketDescriptor) const {
  return std::find(bridgedSockets_.begin(), bridgedSockets_.end(), socketDescriptor) != bridgedSockets_.end();
}

// The descriptors move into the block and the session is held weakly, so they are closed even if
// the session has gone by the time it runs.
void HVXDSession::closeSocketsOnTransportThread(std::vector<int> descriptors) {
  std::weak_ptr<HVXDSession> weak = weak_from_this();
  HVXTransportThreadAddBlock([weak, descriptors = std::move(descriptors)](bool cancelled) {
    if (cancelled) return;
    hvx::logDefault(kSessionLog,
                    "Unhooking and closing socket descriptors from TransportThread %@ (possibly not on TransportThread)",
                    std::to_string(descriptors.size()) + " descriptors");
    std::shared_ptr<HVXDSession> session = weak.lock();
    for (int descriptor : descriptors) {
      // -1 stands for a connection without a socket and is skipped.
      if (descriptor == -1) continue;
      // A client's packet after this never reaches a descriptor number the system hands out again.
      if (session) std::erase(session->bridgedSockets_, descriptor);
      // The socket is unhooked before it is closed, so the transport thread never watches a number
      // that is closed or already reused.
      HVXTransportThreadRemoveSocket(descriptor);
      ::close(descriptor);
    }
  });
}

// Checks the channel type and the socket first, so a refused pair leaves no handlers behind.
// Reading from the socket, writing to it and the link metadata are then set up in turn.
void HVXDSession::_connectSocketDescriptorToClientChannel(int socketDescriptor,
                                                          const std::shared_ptr<::HVXClientChannel>& channel) {
  platform::transportQueue().assertCurrent();
  if (channel->transportType() == 1) {
    hvx::logDefault(kSessionLog, "<%@> client channel of transport type 1 cannot be bridged to socket %d", uniqueID_,
                    socketDescriptor);
    postEndSessionWithReason(kEndReasonClientChannelTransportType);
    return;
  }
  // The session goes on in this case; only this channel stays unconnected.
  if (socketDescriptor < 0) {
    hvx::logDefault(kSessionLog, "<%@> no socket to connect to HVXClientChannel %p", uniqueID_,
                    static_cast<const void*>(channel.get()));
    return;
  }
  channel->connectWithTransportThread();
  // The socket source and the channel both store callbacks, so these hold the session and channel
  // weakly and don't prolong either one's life.
  std::weak_ptr<HVXDSession> weak = weak_from_this();
  std::weak_ptr<::HVXClientChannel> weakChannel = channel;
  HVXTransportThreadAddSocket(
      socketDescriptor,
      [weak, weakChannel, socketDescriptor] {
        if (std::shared_ptr<::HVXClientChannel> reading = weakChannel.lock()) {
          sessionBridgeReadSocket(weak, socketDescriptor, reading);
        }
      },
      nullptr);
  // Listed before the packet handler is installed, because that handler drops packets for a socket
  // that isn't in the list.
  bridgedSockets_.push_back(socketDescriptor);
  channel->setPacketBufferHandler([weak, socketDescriptor](HVXLinkPacketBuffer* packetBuffer, const uint8_t*,
                                                           uint32_t metadataSize, const std::optional<HVXError>& error) {
    // Takes ownership first, so the buffer is released on every return path, including the one for
    // a session that has gone.
    hvx::LinkPacketBufferPtr packet(packetBuffer);
    std::shared_ptr<HVXDSession> session = weak.lock();
    if (!session) return true;
    if (error) {
      hvx::logDefault(kSessionLog, "ClientChannel read error %@", error->description());
      session->postEndSessionWithReason(kEndReasonClientChannelReadError);
      return true;
    }
    const bool verbose = session->verboseFunctionalLogging() || session->verbosePerformanceLogging();
    const int64_t length = packet ? packet->length : 0;
    if (verbose) {
      hvx::logDefault(kSessionLog, "Client channel read packetBuffer %lu metadata_size %lu error %@ for socket %d",
                      static_cast<uint64_t>(std::max<int64_t>(length, 0)), static_cast<uint64_t>(metadataSize), "(null)",
                      socketDescriptor);
    }
    // Metadata without a packet also ends here, since the tunnel socket carries only datagrams.
    if (!packet || length <= 0 || !session->bridgedSocketOpen(socketDescriptor)) return true;
    // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE that could
    // kill the process, and MSG_DONTWAIT keeps a full socket from blocking the transport thread.
    const ssize_t sent = ::send(socketDescriptor, packet->data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    const int sendError = errno;
    if (sent == length) return true;
    // The rest of a partly sent packet is not retried: if 1200 of 1400 bytes go out, the other 200
    // are lost and the session continues.
    if (sent > 0) {
      if (verbose) {
        hvx::logDefault(kSessionLog, "<%@> write failed to send all bytes %d < %d", session->uniqueID(),
                        static_cast<int64_t>(sent), length);
      }
      return true;
    }
    // A full send queue or an interruption costs just this packet. ENOBUFS counts as transient
    // here, though on the read side it isn't in the list.
    if (sent < 0 && (sendError == EINTR || sendError == EAGAIN || sendError == ENOBUFS)) {
      if (verbose) {
        hvx::logDefault(kSessionLog, "<%@> write nonfatal failure errno %d", session->uniqueID(),
                        static_cast<int64_t>(sendError));
      }
      return true;
    }
    if (sent < 0) {
      hvx::logDefault(kSessionLog, "<%@> write failed errno %d", session->uniqueID(), static_cast<int64_t>(sendError));
    } else {
      hvx::logDefault(kSessionLog, "<%@> write failed connection terminated %d", session->uniqueID(),
                      static_cast<int64_t>(sent));
    }
    // Reached for a fatal error and also for a send of 0 bytes, as the length is known to be
    // positive by now.
    session->postEndSessionWithReason(kEndReasonTunnelSocketWriteFailed);
    return true;
  });
  if (channel->hasMetadata()) {
    if (std::shared_ptr<::HVXUTunController> tunnel = ::HVXUTunController::sharedInstance()) {
      // Only the low byte of the protocol goes into the metadata, so 0x0102 would be sent as 0x02.
      const uint8_t transport = static_cast<uint8_t>(linkProtocol_ & 0xff);
      tunnel->getLinkInformationForDeviceCompletionHandler(
          uniqueID_, [weak, weakChannel, transport](int64_t, int64_t radioAccessTechnology) {
            // Every write into a channel runs on the transport thread.
            HVXTransportThreadAddBlock([weak, weakChannel, transport, radioAccessTechnology](bool cancelled) {
              std::shared_ptr<HVXDSession> session = weak.lock();
              std::shared_ptr<::HVXClientChannel> connected = weakChannel.lock();
              // The link information arrives later, so both the session and the channel have to be
              // checked again.
              if (cancelled || !session || !connected) return;
              const ClientChannelMetadataBlock event =
                  clientMetadataSocketLinkConnected(transport, static_cast<uint8_t>(radioAccessTechnology));
              // Sent without a packet, so if the channel refuses it the event is cached and
              // survives the overflow trimming, which removes only items with a packet.
              session->writeToClientChannelPacketBufferMetaDataMetadataSize(connected, nullptr, event.data(), event.size);
            });
          });
    }
  }
  hvx::logDefault(kSessionLog, "socket %d connected to HVXClientChannel %p", socketDescriptor,
                  static_cast<const void*>(channel.get()));
}

}  // namespace hvx::sessions
