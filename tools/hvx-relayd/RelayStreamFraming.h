#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/value/Data.h"

namespace hvx::relayd {

// The relay stream framing of the TCP transports, server side: packets follow each other on the
// stream, channel data (first byte 0x40..0x7F) padded with 0x14 bytes to a multiple of 4; in
// record mode each packet travels in its own application-data record after a fixed
// pseudo-handshake (docs/formats.md, "Relay server"). Pure functions, any thread.

inline constexpr uint8_t kRelayStreamPadByte = 0x14;

// The next packet of a byte stream: wait for more bytes, refuse the stream, or a packet of
// `length` bytes (channel data: header and payload) that takes `consumed` bytes of the stream.
struct RelayStreamCut {
  enum class Kind { wait, packet, refused };
  Kind kind = Kind::wait;
  size_t length = 0;
  size_t consumed = 0;
  bool channelData = false;
};
RelayStreamCut cutRelayStreamPacket(std::span<const uint8_t> bytes);

// The next record of a record-mode stream: wait, refuse (an unknown type, a short data record, a
// fatal alert, an empty handshake), or a record of `type` whose body lies at `body` (offset and
// length in `bytes`) and that takes `consumed` bytes.
struct RelayRecordCut {
  enum class Kind { wait, record, refused };
  Kind kind = Kind::wait;
  uint8_t type = 0;
  size_t bodyOffset = 0;
  size_t bodyLength = 0;
  size_t consumed = 0;
};
inline constexpr uint8_t kRelayRecordChangeCipherSpec = 20;
inline constexpr uint8_t kRelayRecordAlert = 21;
inline constexpr uint8_t kRelayRecordHandshake = 22;
inline constexpr uint8_t kRelayRecordData = 23;
inline constexpr size_t kRelayRecordHeaderLength = 5;
inline constexpr size_t kRelayRecordDataPrefixLength = 3;  // the data record's three zero bytes
RelayRecordCut cutRelayRecord(std::span<const uint8_t> bytes);

// The bytes of one packet on a stream: channel data padded with 0x14 to a multiple of 4, in
// record mode wrapped in a data record (17 03 01, length + 3, 00 00 00).
hvx::Data frameRelayStreamPacket(std::span<const uint8_t> packet, bool channelData, bool recordMode);

// The server's two flights of the pseudo-handshake: a server hello and a server hello done
// (answering the client's hello), then a change-cipher and a finished record (answering the
// client's finished).
std::span<const uint8_t> relayServerHelloFlight();
std::span<const uint8_t> relayServerFinishedFlight();

}  // namespace hvx::relayd
