#pragma once

#include <cstddef>
#include <cstdint>

class HVXGenericConnection;

// The tunnel packet of one TCP segment or UDP datagram between two devices (docs/formats.md,
// "Tunnel packets"): a header byte (compressed or not, the transport, the compression ID), the
// segment or its compressed form, and on encrypted flows the 8-byte wrapper in front.
namespace hvx::tunnel {

inline constexpr uint8_t kUTunHeaderCompressed = 0x80;
inline constexpr uint8_t kUTunHeaderTransportTCP = 0x20;
inline constexpr uint8_t kUTunHeaderTransportMask = 0x60;
inline constexpr uint8_t kUTunHeaderLongCID = 0x10;
inline constexpr uint8_t kUTunHeaderShortCIDMask = 0x0F;
inline constexpr uint8_t kUTunWrapperFirstByte = 0xE0;
inline constexpr size_t kUTunWrapperLength = 8;
// A new link buffer's headroom: room for the wrapper and the link's own framing.
inline constexpr size_t kUTunLinkBufferHeadroom = 12;
// The longest header a tunnel packet puts before the (compressed) segment.
inline constexpr size_t kUTunMaxHeaderLength = 3;

inline constexpr uint8_t kUTunTCPFlagFIN = 0x01;
inline constexpr uint8_t kUTunTCPFlagSYN = 0x02;
inline constexpr uint8_t kUTunTCPFlagRST = 0x04;
inline constexpr uint8_t kUTunTCPFlagACK = 0x10;

// The expected next sequence numbers move only forward, by less than this.
inline constexpr uint32_t kUTunSequenceWindow = 0x3FFFFFFE;

inline uint16_t utunRead16(const uint8_t* bytes) { return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]); }
inline uint32_t utunRead32(const uint8_t* bytes) {
  return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
         (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
}
inline void utunWrite16(uint8_t* bytes, uint16_t value) {
  bytes[0] = static_cast<uint8_t>(value >> 8);
  bytes[1] = static_cast<uint8_t>(value);
}
inline void utunWrite32(uint8_t* bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// The fields of a TCP segment or UDP datagram that the paths read.
struct UTunSegmentInfo {
  uint16_t sourcePort = 0;
  uint16_t destinationPort = 0;
  uint32_t sequence = 0;         // TCP only
  uint32_t acknowledgement = 0;  // TCP only
  size_t headerLength = 0;       // TCP: 4 × data offset; UDP: 8
  uint8_t flags = 0;             // TCP only
};

// Reads a segment of `protocol` (6 or 17) → true; false for another protocol, a TCP segment
// shorter than 20 bytes or whose data offset is below 5 or past its end, or a UDP datagram
// shorter than 8 bytes.
bool utunParseSegment(uint8_t protocol, const uint8_t* segment, size_t length, UTunSegmentInfo* info);

// The sequence number just past a TCP segment: its data, and one each for SYN and FIN.
uint32_t utunNextSequence(const UTunSegmentInfo& info, size_t length);

// Writes the address-free checksum into the segment's checksum field → true when it differs from
// the one that was there. The segment must have been parsed (its checksum field is inside it).
bool utunRewriteAddressFreeChecksum(uint8_t protocol, uint8_t* segment, size_t length);

// Moves the flow's expected next outgoing sequence number to `next` (the first time, or forward
// by less than the window); "First packet for connection" the first time.
void utunTrackOutgoingSequence(HVXGenericConnection& flow, uint32_t next);

}  // namespace hvx::tunnel
