/*
 * Computes one's-complement checksums of TCP and UDP segments, with or without the IPv6 addresses
 * in the pseudo-header. One running sum goes through the pseudo-header, the bytes before the
 * checksum field and the bytes after it, then is folded and complemented. Stepping over the field
 * spares callers from zeroing it first.
 */
#include "HVXAgent/tunnel/packets/HVXInternetChecksum.h"

#include <bit>
#include <cstring>

namespace {

// The 32-bit length enters as two 16-bit words: 70000 is 0x11170, so it adds 0x1 and 0x1170. The
// protocol is the low byte of a word that is otherwise zero.
uint32_t hvxChecksumPseudoLengthAndProtocol(uint32_t sum, size_t length, uint8_t protocol) {
  const uint32_t length32 = static_cast<uint32_t>(length);
  return sum + (length32 >> 16) + (length32 & 0xffff) + protocol;
}

uint16_t hvxChecksumWithAddresses(uint8_t protocol, const in6_addr& source, const in6_addr& destination,
                                  const uint8_t* segment, size_t length, size_t checksumOffset) {
  uint32_t sum = HVXChecksumAdd(0, source.s6_addr, 16);
  sum = HVXChecksumAdd(sum, destination.s6_addr, 16);
  sum = hvxChecksumPseudoLengthAndProtocol(sum, length, protocol);
  sum = HVXChecksumAdd(sum, segment, checksumOffset);
  // The segment must hold at least checksumOffset bytes, read just above; the test keeps the
  // remaining length from wrapping below zero.
  if (length > checksumOffset + 2) sum = HVXChecksumAdd(sum, segment + checksumOffset + 2, length - checksumOffset - 2);
  return HVXChecksumFinish(sum);
}

}  // namespace

uint32_t HVXChecksumAdd(uint32_t sum, const uint8_t* bytes, size_t length) {
  // The one's-complement sum does not depend on byte order (RFC 1071): add native 32-bit loads,
  // fold, and turn the folded 16 bits to network order once.
  uint64_t native = 0;
  size_t i = 0;
  for (; i + 4 <= length; i += 4) {
    uint32_t word;
    // The copy allows a segment to start at any address, where a direct 32-bit load would need
    // alignment.
    std::memcpy(&word, bytes + i, sizeof word);
    native += word;
  }
  while (native >> 16) native = (native & 0xffff) + (native >> 16);
  uint64_t wide = sum;
  // One of the two factors is 0. On little-endian, bytes 12 34 00 00 load as 0x3412 and swap to
  // 0x1234.
  wide += __builtin_bswap16(static_cast<uint16_t>(native)) * (std::endian::native == std::endian::little) +
          static_cast<uint16_t>(native) * (std::endian::native != std::endian::little);
  for (; i + 1 < length; i += 2) wide += (static_cast<uint32_t>(bytes[i]) << 8) | bytes[i + 1];
  // An odd last byte is the high half of a zero-padded word: 0xAB adds 0xAB00.
  if (i < length) wide += static_cast<uint32_t>(bytes[i]) << 8;
  while (wide >> 32) wide = (wide & 0xffffffffu) + (wide >> 32);
  return static_cast<uint32_t>(wide);
}

uint16_t HVXChecksumFinish(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

uint16_t HVXAddressFreeChecksum(uint8_t protocol, const uint8_t* segment, size_t length, size_t checksumOffset) {
  uint32_t sum = hvxChecksumPseudoLengthAndProtocol(0, length, protocol);
  sum = HVXChecksumAdd(sum, segment, checksumOffset);
  if (length > checksumOffset + 2) sum = HVXChecksumAdd(sum, segment + checksumOffset + 2, length - checksumOffset - 2);
  return HVXChecksumFinish(sum);
}

uint16_t computeTCPChecksum(const in6_addr& source, const in6_addr& destination, const uint8_t* segment,
                            size_t length) {
  return hvxChecksumWithAddresses(IPPROTO_TCP, source, destination, segment, length, 16);
}

uint16_t computeUDPChecksum(const in6_addr& source, const in6_addr& destination, const uint8_t* segment,
                            size_t length) {
  const uint16_t checksum = hvxChecksumWithAddresses(IPPROTO_UDP, source, destination, segment, length, 6);
  // In UDP a zero field means no checksum was sent; 0xFFFF is the other one's-complement form of
  // zero, so verification still holds.
  return checksum == 0 ? 0xffff : checksum;
}

void makeTCPReset(uint8_t out[20], const in6_addr& source, const in6_addr& destination, uint16_t sourcePort,
                  uint16_t destinationPort, uint32_t sequence, uint32_t acknowledgement) {
  std::memset(out, 0, 20);
  out[0] = static_cast<uint8_t>(sourcePort >> 8);
  out[1] = static_cast<uint8_t>(sourcePort);
  out[2] = static_cast<uint8_t>(destinationPort >> 8);
  out[3] = static_cast<uint8_t>(destinationPort);
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<uint8_t>(sequence >> (24 - 8 * i));
    out[8 + i] = static_cast<uint8_t>(acknowledgement >> (24 - 8 * i));
  }
  out[12] = 0x50;
  out[13] = 0x14;
  // Runs after every other field is written, since the sum covers them all.
  const uint16_t checksum = computeTCPChecksum(source, destination, out, 20);
  out[16] = static_cast<uint8_t>(checksum >> 8);
  out[17] = static_cast<uint8_t>(checksum);
}
