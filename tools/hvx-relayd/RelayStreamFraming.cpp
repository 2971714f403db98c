/*
 * Splits received bytes into packets and records, and builds the framed bytes to send. The two cut
 * functions keep no state: each looks only at the front of the span it gets, and the caller
 * advances by `consumed` and calls again with the rest. A wait result consumes nothing, so the
 * same bytes must be offered again with more behind them. In record mode the two layers nest: a
 * data record's body, after its prefix, is itself cut as a stream packet.
 */
#include "tools/hvx-relayd/RelayStreamFraming.h"

#include <array>

namespace hvx::relayd {
namespace {

// The caller must make sure that `at + 1` lies inside `bytes`; nothing is checked here.
size_t relayFramingBigEndian16(std::span<const uint8_t> bytes, size_t at) {
  return (size_t{bytes[at]} << 8) | bytes[at + 1];
}

constexpr size_t kRelayStunHeaderLength = 20;

// A server hello (version 3.1, random 0x70..0x8f, no session ID, suite 002f, null compression)
// and a server hello done, each in its own handshake record.
constexpr std::array<uint8_t, 56> kRelayServerHelloFlight = {
    0x16, 0x03, 0x01, 0x00, 0x2a, 0x02, 0x00, 0x00, 0x26, 0x03, 0x01, 0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77,
    0x78, 0x79, 0x7a, 0x7b, 0x7c, 0x7d, 0x7e, 0x7f, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a,
    0x8b, 0x8c, 0x8d, 0x8e, 0x8f, 0x00, 0x00, 0x2f, 0x00, 0x16, 0x03, 0x01, 0x00, 0x04, 0x0e, 0x00, 0x00, 0x00};

// A change-cipher record and a finished record with 12 bytes 0xa0..0xab.
constexpr std::array<uint8_t, 27> kRelayServerFinishedFlight = {
    0x14, 0x03, 0x01, 0x00, 0x01, 0x01, 0x16, 0x03, 0x01, 0x00, 0x10, 0x14, 0x00, 0x00,
    0x0c, 0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab};

}  // namespace

RelayStreamCut cutRelayStreamPacket(std::span<const uint8_t> bytes) {
  RelayStreamCut cut;
  // Both packet forms keep their length in bytes 2 and 3, so four bytes are the least that can be
  // judged.
  if (bytes.size() < 4) return cut;
  // The top two bits tell the forms apart: 01 is channel data, 00 is STUN, and 10 or 11 refuses
  // the stream.
  const uint8_t top = bytes[0] & 0xC0;
  if (top == 0x40) {
    cut.channelData = true;
    // The length field leaves out the 4-byte header, and `consumed` rounds up to a multiple of 4.
    // A field of 5 gives length 9 and consumed 12.
    cut.length = 4 + relayFramingBigEndian16(bytes, 2);
    cut.consumed = (cut.length + 3) & ~size_t{3};
  } else if (top != 0) {
    cut.kind = RelayStreamCut::Kind::refused;
    return cut;
  } else {
    if (bytes.size() < kRelayStunHeaderLength) return cut;
    cut.length = kRelayStunHeaderLength + relayFramingBigEndian16(bytes, 2);
    cut.consumed = cut.length;
  }
  // A channel-data packet whose last padding has not come yet still waits: the padding belongs
  // to it and would otherwise be read as the next packet.
  if (bytes.size() < cut.consumed) return RelayStreamCut{};
  cut.kind = RelayStreamCut::Kind::packet;
  return cut;
}

RelayRecordCut cutRelayRecord(std::span<const uint8_t> bytes) {
  RelayRecordCut cut;
  if (bytes.size() < kRelayRecordHeaderLength) return cut;
  // The length sits after the type byte and two version bytes, which are not checked. A field of
  // 15 makes a record of 20 bytes.
  const size_t length = relayFramingBigEndian16(bytes, 3);
  if (bytes.size() < kRelayRecordHeaderLength + length) return cut;
  cut.type = bytes[0];
  cut.bodyOffset = kRelayRecordHeaderLength;
  cut.bodyLength = length;
  cut.consumed = kRelayRecordHeaderLength + length;
  cut.kind = RelayRecordCut::Kind::record;
  // Judged only once the whole record is there. The length test comes first, so the alert's level
  // byte is read only from a two-byte body. cutRecords relies on these refusals when it reads
  // `body[0]` and skips the data prefix.
  const bool refused = (cut.type == kRelayRecordAlert && (length != 2 || bytes[kRelayRecordHeaderLength] == 2)) ||
                       (cut.type == kRelayRecordData && length < kRelayRecordDataPrefixLength) ||
                       (cut.type == kRelayRecordHandshake && length == 0) ||
                       (cut.type < kRelayRecordChangeCipherSpec || cut.type > kRelayRecordData);
  if (refused) cut.kind = RelayRecordCut::Kind::refused;
  return cut;
}

hvx::Data frameRelayStreamPacket(std::span<const uint8_t> packet, bool channelData, bool recordMode) {
  hvx::Data framed;
  // The outer modulo turns a padding of 4 into 0: 9 bytes get 3, 8 bytes get none.
  const size_t padding = channelData ? (4 - packet.size() % 4) % 4 : 0;
  const size_t length = packet.size() + padding;
  if (recordMode) {
    // The record length covers the prefix and padding but not the 5-byte header. A 9-byte channel
    // packet is padded to 12, announced as 15 and sent as 20 bytes.
    const size_t recordLength = length + kRelayRecordDataPrefixLength;
    framed = {kRelayRecordData, 0x03, 0x01, static_cast<uint8_t>(recordLength >> 8),
              static_cast<uint8_t>(recordLength), 0x00, 0x00, 0x00};
  }
  framed.insert(framed.end(), packet.begin(), packet.end());
  framed.insert(framed.end(), padding, kRelayStreamPadByte);
  return framed;
}

std::span<const uint8_t> relayServerHelloFlight() { return kRelayServerHelloFlight; }
std::span<const uint8_t> relayServerFinishedFlight() { return kRelayServerFinishedFlight; }

}  // namespace hvx::relayd
