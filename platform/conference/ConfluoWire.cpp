/*
 * Turns datagrams, endpoints and call IDs into the engine's byte layouts and back. Encoders and
 * decoders share two helpers that keep 32-bit values most significant byte first. The encoders
 * check nothing they are given; the decoders do the validating, and they return no value rather
 * than a partly filled struct.
 */
#include "platform/conference/ConfluoWire.h"

namespace platform::conference {

namespace {

// The highest byte goes first: 0x7F000001 is appended as 7F 00 00 01.
void confluoWirePutU32(hvx::Data& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Reads four bytes from `at` with no bounds check, so callers must have checked the length first.
uint32_t confluoWireU32(std::span<const uint8_t> bytes, size_t at) {
  return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
         uint32_t{bytes[at + 3]};
}

}  // namespace

hvx::Data encodeConfluoDatagram(const ConfluoDatagram& datagram) {
  hvx::Data out;
  out.reserve(kConfluoDatagramHeaderLength + datagram.payload.size());
  out.push_back(kConfluoWireVersion);
  out.push_back(static_cast<uint8_t>(datagram.type));
  confluoWirePutU32(out, datagram.destinationCallID);
  confluoWirePutU32(out, datagram.sourceCallID);
  out.insert(out.end(), datagram.payload.begin(), datagram.payload.end());
  return out;
}

std::optional<ConfluoDatagram> decodeConfluoDatagram(std::span<const uint8_t> bytes) {
  if (bytes.size() < kConfluoDatagramHeaderLength || bytes[0] != kConfluoWireVersion) return std::nullopt;
  // The bounds are the first and last ConfluoDatagramType values, so the cast below yields a named
  // one. A new type needs a wider range here.
  if (bytes[1] < 1 || bytes[1] > 4) return std::nullopt;
  ConfluoDatagram datagram;
  datagram.type = static_cast<ConfluoDatagramType>(bytes[1]);
  datagram.destinationCallID = confluoWireU32(bytes, 2);
  datagram.sourceCallID = confluoWireU32(bytes, 6);
  if (datagram.destinationCallID == 0 || datagram.sourceCallID == 0) return std::nullopt;
  const std::span<const uint8_t> payload = bytes.subspan(kConfluoDatagramHeaderLength);
  if (datagram.type != ConfluoDatagramType::data && !payload.empty()) return std::nullopt;
  if (payload.size() > kConfluoMaxDataLength) return std::nullopt;
  datagram.payload.assign(payload.begin(), payload.end());
  return datagram;
}

hvx::Data encodeConfluoConnectionBlob(const ConfluoEndpoint& endpoint) {
  hvx::Data out;
  out.push_back(kConfluoWireVersion);
  confluoWirePutU32(out, endpoint.address);
  out.push_back(static_cast<uint8_t>(endpoint.port >> 8));
  out.push_back(static_cast<uint8_t>(endpoint.port));
  confluoWirePutU32(out, endpoint.callID);
  return out;
}

std::optional<ConfluoEndpoint> decodeConfluoConnectionBlob(std::span<const uint8_t> bytes) {
  // The exact length keeps the fixed offsets below in range; the last read covers bytes 7 to 10.
  if (bytes.size() != kConfluoConnectionBlobLength || bytes[0] != kConfluoWireVersion) return std::nullopt;
  ConfluoEndpoint endpoint;
  endpoint.address = confluoWireU32(bytes, 1);
  // Bytes 1F 90 give port 0x1F90, which is 8080.
  endpoint.port = static_cast<uint16_t>((bytes[5] << 8) | bytes[6]);
  endpoint.callID = confluoWireU32(bytes, 7);
  // The loopback engine talks to loopback peers only.
  if ((endpoint.address >> 24) != 127 || endpoint.port == 0 || endpoint.callID == 0) return std::nullopt;
  return endpoint;
}

hvx::Data encodeConfluoCallInfoBlob(uint32_t callID) {
  hvx::Data out;
  out.push_back(kConfluoWireVersion);
  confluoWirePutU32(out, callID);
  return out;
}

}  // namespace platform::conference
