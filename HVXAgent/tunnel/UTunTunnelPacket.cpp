/*
 * Parses TCP and UDP headers, replaces checksums and follows the sequence numbers a flow sends.
 * Parsing comes first, because the other segment functions do not check lengths themselves.
 */
#include "HVXAgent/tunnel/UTunTunnelPacket.h"

#include <netinet/in.h>

#include "HVXAgent/tunnel/HVXGenericConnection.h"
#include "HVXAgent/tunnel/packets/HVXInternetChecksum.h"
#include "platform/log/QLLog.h"

namespace hvx::tunnel {

namespace {

constexpr hvx::LogHandle kUTunTunnelPacketLog = OSLogHandleForTransportCategory("UTun");
constexpr size_t kUTunTunnelPacketTCPMinHeader = 20;
constexpr size_t kUTunTunnelPacketUDPHeader = 8;
constexpr size_t kUTunTunnelPacketTCPChecksumOffset = 16;
constexpr size_t kUTunTunnelPacketUDPChecksumOffset = 6;

}  // namespace

bool utunParseSegment(uint8_t protocol, const uint8_t* segment, size_t length, UTunSegmentInfo* info) {
  if (protocol == IPPROTO_UDP) {
    if (length < kUTunTunnelPacketUDPHeader) return false;
    info->sourcePort = utunRead16(segment);
    info->destinationPort = utunRead16(segment + 2);
    info->sequence = info->acknowledgement = 0;
    info->headerLength = kUTunTunnelPacketUDPHeader;
    info->flags = 0;
    return true;
  }
  if (protocol != IPPROTO_TCP || length < kUTunTunnelPacketTCPMinHeader) return false;
  // The upper four bits count 32-bit words: 0x80 gives 8 * 4 = 32 bytes. Less than 20 or more than
  // the segment is rejected.
  const size_t headerLength = static_cast<size_t>(segment[12] >> 4) * 4;
  if (headerLength < kUTunTunnelPacketTCPMinHeader || headerLength > length) return false;
  info->sourcePort = utunRead16(segment);
  info->destinationPort = utunRead16(segment + 2);
  info->sequence = utunRead32(segment + 4);
  info->acknowledgement = utunRead32(segment + 8);
  info->headerLength = headerLength;
  info->flags = segment[13];
  return true;
}

// SYN and FIN each use up one sequence number. Sequence 1000 with 120 bytes, a 20-byte header and
// FIN gives 1101; the sum wraps at 32 bits.
uint32_t utunNextSequence(const UTunSegmentInfo& info, size_t length) {
  uint32_t next = info.sequence + static_cast<uint32_t>(length - info.headerLength);
  if (info.flags & kUTunTCPFlagSYN) ++next;
  if (info.flags & kUTunTCPFlagFIN) ++next;
  return next;
}

// Returns whether the checksum changed. Any protocol other than TCP is treated as UDP.
bool utunRewriteAddressFreeChecksum(uint8_t protocol, uint8_t* segment, size_t length) {
  const size_t offset =
      protocol == IPPROTO_TCP ? kUTunTunnelPacketTCPChecksumOffset : kUTunTunnelPacketUDPChecksumOffset;
  const uint16_t computed = HVXAddressFreeChecksum(protocol, segment, length, offset);
  const uint16_t carried = utunRead16(segment + offset);
  utunWrite16(segment + offset, computed);
  return computed != carried;
}

void utunTrackOutgoingSequence(HVXGenericConnection& flow, uint32_t next) {
  if (flow.stateFlags & kHVXConnectionSentPacket) {
    // Unsigned subtraction survives wrapping: from 0xFFFFFFF0 to 0x10 is 0x20. A slightly older
    // number gives nearly 2^32, so a retransmission does not move the expectation back.
    if (next - flow.expectedNextOutgoingSequenceNumber <= kUTunSequenceWindow) {
      flow.expectedNextOutgoingSequenceNumber = next;
    }
    return;
  }
  // The first packet has nothing to be compared with, so its number is taken as it is.
  flow.stateFlags |= kHVXConnectionSentPacket;
  flow.expectedNextOutgoingSequenceNumber = next;
  QLLog(kUTunTunnelPacketLog, "First packet for connection %@", flow.description());
}

}  // namespace hvx::tunnel
