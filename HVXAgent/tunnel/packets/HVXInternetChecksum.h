#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// Internet checksums (one's-complement sums of 16-bit big-endian words) of the tunnel's TCP and
// UDP segments.

// Adds `length` bytes to a running sum; every chunk but the last must have an even length.
uint32_t HVXChecksumAdd(uint32_t sum, const uint8_t* bytes, size_t length);
// Folds a running sum and complements it.
uint16_t HVXChecksumFinish(uint32_t sum);

// The address-free checksum carried by tunnel packets: the sum over a pseudo-header of only the
// 32-bit segment length and the protocol number, then the segment, whose checksum field (at
// `checksumOffset`) counts as zero. No special case for a result of 0.
uint16_t HVXAddressFreeChecksum(uint8_t protocol, const uint8_t* segment, size_t length, size_t checksumOffset);

// The real checksums over the IPv6 pseudo-header (source, destination, length, protocol); the
// segment's own checksum field counts as zero. A UDP result of 0 is sent as 0xFFFF.
uint16_t computeTCPChecksum(const in6_addr& source, const in6_addr& destination, const uint8_t* segment,
                            size_t length);
uint16_t computeUDPChecksum(const in6_addr& source, const in6_addr& destination, const uint8_t* segment,
                            size_t length);

// A 20-byte RST|ACK header: ports, sequence and acknowledgement numbers in host order; data
// offset 5, window 0, urgent pointer 0, the checksum over the pseudo-header with `source` and
// `destination` filled in.
void makeTCPReset(uint8_t out[20], const in6_addr& source, const in6_addr& destination, uint16_t sourcePort,
                  uint16_t destinationPort, uint32_t sequence, uint32_t acknowledgement);
