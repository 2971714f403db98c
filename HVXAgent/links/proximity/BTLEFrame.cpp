/*
 * Adds and strips the checksum header of a Bluetooth LE frame by moving the packet's start within
 * its buffer, so the bytes after the first one stay where they are.
 */
#include "HVXAgent/links/proximity/BTLEFrame.h"

#include "platform/foundation/HVXBufferChecksum.h"

namespace hvx::links {

bool BTLEFramePacketInPlace(HVXLinkPacketBuffer* packet) {
  if (packet->length <= 0 || !BTLEFrameCarriesChecksum(packet->data[0])) return true;
  if (packet->data < packet->storage + kBTLEFrameChecksumBytes) return false;
  const uint8_t first = packet->data[0];
  const uint16_t checksum = bufferChecksum(packet->data + 1, static_cast<size_t>(packet->length - 1), first);
  // The header grows into the headroom: bytes 80 AA BB at offset 15 become 80, two checksum bytes,
  // AA BB at offset 13. The old first byte is overwritten by the checksum's low byte, hence the
  // copy in `first`.
  packet->data -= kBTLEFrameChecksumBytes;
  packet->length += static_cast<int64_t>(kBTLEFrameChecksumBytes);
  packet->capacity += kBTLEFrameChecksumBytes;
  packet->data[0] = first;
  packet->data[1] = static_cast<uint8_t>(checksum >> 8);
  packet->data[2] = static_cast<uint8_t>(checksum & 0xFF);
  return true;
}

BTLEUnframeResult BTLEUnframePacketInPlace(HVXLinkPacketBuffer* packet, uint16_t* stored, uint16_t* computed) {
  if (packet->length <= 0) return BTLEUnframeResult::tooShort;
  const uint8_t first = packet->data[0];
  if (!BTLEFrameCarriesChecksum(first)) return BTLEUnframeResult::packet;
  if (packet->length < 3) return BTLEUnframeResult::tooShort;
  *stored = static_cast<uint16_t>((packet->data[1] << 8) | packet->data[2]);
  *computed = bufferChecksum(packet->data + 3, static_cast<size_t>(packet->length - 3), first);
  // Returns before anything moves, so a corrupt packet is still framed as it arrived.
  if (*stored != *computed) return BTLEUnframeResult::checksumMismatch;
  packet->data += kBTLEFrameChecksumBytes;
  packet->length -= static_cast<int64_t>(kBTLEFrameChecksumBytes);
  packet->capacity -= kBTLEFrameChecksumBytes;
  // The new start holds the checksum's low byte; the first byte goes back over it.
  packet->data[0] = first;
  return BTLEUnframeResult::packet;
}

}  // namespace hvx::links
