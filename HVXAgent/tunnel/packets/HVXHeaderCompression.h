#pragma once

#include <cstddef>
#include <cstdint>

// Header compression of tunnel flows (docs/formats.md, "Header compression"): stateless per
// packet, from a context that holds the protocol, the CID and the two ports. A compressed TCP
// header keeps the data-offset byte, flags, sequence, acknowledgement, window, the urgent
// pointer only with URG, the address-free checksum and the options; a compressed UDP header
// keeps the address-free checksum (its length is derived). Any thread; a context is not shared
// between threads.

struct HVXHCContext;

enum HVXHCResult : int32_t {
  kHVXHCOK = 0,
  kHVXHCRefused = 1,           // compression: the packet does not fit the context; send it uncompressed
  kHVXHCMalformed = 2,         // too short, or lengths that disagree with the bytes
  kHVXHCNoHeadroom = 3,        // decompression: fewer than kHVXHCDecompressHeadroom bytes in front
  kHVXHCChecksumMismatch = 4,  // decompression: the rebuilt segment fails the carried checksum
  kHVXHCBadContext = 5,        // no context, or a protocol other than 6 and 17
};

// The most a rebuild writes in front of the compressed header; links deliver tunnel packets
// with at least kHVXHCLinkHeadroom bytes before them.
inline constexpr size_t kHVXHCDecompressHeadroom = 6;
inline constexpr size_t kHVXHCLinkHeadroom = 8;

// Makes a context for packets of `protocol` (6 or 17) from `sourcePort` to `destinationPort`
// (host order). The start numbers are recorded only (the format has no delta base).
// → kHVXHCOK with *context set, or kHVXHCBadContext (*context none).
int32_t HVXHC_CreateContext(HVXHCContext** context, uint8_t protocol, uint16_t cid, uint16_t sourcePort,
                            uint16_t destinationPort, uint32_t startSequence, uint32_t startAcknowledgement);

// Compresses the TCP segment or UDP datagram at *data in place: the compressed header ends where
// the original one did, *data moves forward and *length shrinks. → kHVXHCOK; kHVXHCRefused when
// the ports differ from the context, a UDP length disagrees with the datagram or an urgent
// pointer is set without URG; kHVXHCMalformed for a short or inconsistent header. Only kHVXHCOK
// changes anything.
int32_t HVXHC_Compress(HVXHCContext* context, uint8_t** data, size_t* length);

// Rebuilds the segment in place in front of the compressed header, *data moving back into the
// `headroom` bytes before it; the checksum field then holds the address-free checksum, checked
// against the rebuilt segment. → kHVXHCOK; kHVXHCNoHeadroom, kHVXHCMalformed,
// kHVXHCChecksumMismatch or kHVXHCBadContext, none of which changes anything.
int32_t HVXHC_DecompressSimple(HVXHCContext* context, uint8_t** data, size_t* length, size_t headroom);

// Frees a context; none is allowed. → kHVXHCOK.
int32_t HVXHC_RemoveContext(HVXHCContext* context);

uint16_t HVXHC_ContextCID(const HVXHCContext* context);
