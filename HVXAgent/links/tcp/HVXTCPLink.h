#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/links/api/HVXLink.h"
#include "HVXAgent/links/api/HVXLinkDelegate.h"
#include "HVXAgent/links/api/HVXLinkKeys.h"
#include "HVXAgent/links/api/LinkEndpoints.h"
#include "HVXAgent/links/tcp/HVXTCPConnection.h"

// The creator's rule for cutting packets out of the byte stream. It gets a buffer whose `data`
// are the buffered bytes from the read position and whose `length` counts all of them. It
// returns the next packet's length, -1 when more bytes are needed, another negative value for a
// stream it cannot parse; it sets `*isChannelData` when the packet is padded to a multiple of 4
// in the stream (only the packet length is handed up).
using HVXTCPLinkPacketLengthCallback = std::function<int64_t(HVXLinkPacketBuffer* packet, bool* isChannelData)>;

// A link over outgoing TCP connections, several at once, told apart by their local and remote
// addresses: plain mode (the packets back to back) or record mode (each packet in a record shaped
// like TLS application data, after a fixed pseudo-handshake). Everything runs on the transport
// thread; the link takes no lock. Its owner calls `invalidate` before letting it go.
class HVXTCPLink : public LinkEndpoints<HVXLink>, public std::enable_shared_from_this<HVXTCPLink> {
 public:
  static std::shared_ptr<HVXTCPLink> initWithDeviceUniqueIDCbuuidIsSSLGetPacketLength(
      std::optional<std::string> deviceUniqueID, std::optional<std::string> cbuuid, bool isSSL,
      HVXTCPLinkPacketLengthCallback getPacketLength);
  ~HVXTCPLink() override;

  // Opens one connection from `localAddress` (its port the base of the bind walk; updated in
  // place to the address bound) to `remoteAddress`. `completionHandler` (may be empty) is called
  // once: 0 when the connection is ready for data (plain: connected; record mode: the
  // pseudo-handshake done), else the error that ended it first (the connect's, ECANCELED when it
  // was closed or dropped before). False, and nothing kept, when the link is invalidated or the
  // socket, bind or connect fails at once; the handler is then not called. The client UUID is
  // not applied on this platform.
  bool connectLocalAddressPortRangeRemoteAddressClientUUIDCompletionHandler(
      uint32_t interfaceIndex, sockaddr_storage* localAddress, uint16_t portRange, const sockaddr* remoteAddress,
      const std::array<uint8_t, 16>& clientUUID, HVXTCPConnectionCompletion completionHandler);
  // Drops the first connection whose local and remote addresses match (first 16 bytes of each).
  bool disconnectRemoteAddress(const sockaddr* localAddress, const sockaddr* remoteAddress);

  // Sends over the connection whose addresses are the buffer's local and remote addresses.
  // Success: written, or queued on a connection still connecting. TryAgain: partly written, the
  // rest kept by the connection (which then holds the buffer, or a copy when it is caller-owned).
  // BufferFull: the connection already holds a packet; NotConnected on an invalidated link:
  // in these two cases the buffer stays with the caller. WrongDevice, UnknownError (no such
  // connection, or a write error that closed it), NotConnected (connection closed): the buffer
  // is released unless it is caller-owned.
  HVXLinkSendResult sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet,
                                                           const std::optional<std::string>& deviceUniqueID,
                                                           const std::optional<std::string>& cbuuid) override;

  int64_t getPacketLengthIsChannelData(HVXLinkPacketBuffer* packet, bool* isChannelData);
  void processIncomingPacket(HVXLinkPacketBuffer* packet);
  void invalidate() override;
  bool isInvalidated() const { return !getPacketLength_; }

  // ---- HVXLink ----
  std::optional<std::string> generateLinkReportIsCurrentLink(double now, bool isCurrentLink) override;
  hvx::ValueDictionary copyLinkStatsDict() override;
  std::string linkTypeString() const override { return "TCP"; }
  std::string_view linkKey() const override { return kHVXLinkNoneKey; }
  uint64_t clientLinkType() const override { return 0; }
  HVXLinkState state() const override { return HVXLinkStateNotReady; }
  uint64_t headerOverhead() const override { return 28; }

  bool isSSL() const { return isSSL_; }
  HVXTCPLinkCounter_ counters() const {
    return {traffic_.bytesSent(), traffic_.packetsSent(), traffic_.bytesReceived(), traffic_.packetsReceived()};
  }
  // The connections, newest first (for tests and reports).
  HVXTCPConnection_* connections() const { return conns_; }
  // A connection that reads from nothing: bytes put into its receive buffer are cut and handed
  // up as from a socket (the record parser's and read loop's fuzz target and tests). Listed.
  HVXTCPConnection_* adoptUnconnectedConnectionForTesting(bool established);

 private:
  HVXTCPLink(std::optional<std::string> deviceUniqueID, std::optional<std::string> cbuuid, bool isSSL,
             HVXTCPLinkPacketLengthCallback getPacketLength);

  int addressFamily_ = AF_INET;
  bool isSSL_ = false;
  HVXTCPConnection_* conns_ = nullptr;
  HVXTCPLinkPacketLengthCallback getPacketLength_;
  LinkTraffic traffic_;
};
