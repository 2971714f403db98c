/*
 * Shrinks TCP and UDP headers in place for a known flow and rebuilds them at the other end. The
 * context supplies the ports, so they are not carried, and a checksum that leaves out the IP
 * addresses travels instead of the original one. Compression moves the data pointer forward;
 * decompression moves it back into headroom the caller must own. Options and payload stay where
 * they are in both directions. A context is created first, passed to each call, and removed last.
 */
#include "HVXAgent/tunnel/packets/HVXHeaderCompression.h"

#include <cstring>
#include <new>

#include "HVXAgent/tunnel/packets/HVXInternetChecksum.h"

// Both ends need the same ports in the same order: compression checks them and drops them,
// decompression writes them back.
struct HVXHCContext {
  uint8_t protocol = 0;
  uint16_t cid = 0;
  uint16_t sourcePort = 0;
  uint16_t destinationPort = 0;
  uint32_t startSequence = 0;
  uint32_t startAcknowledgement = 0;
};

namespace {

constexpr size_t kHVXHCTCPHeader = 20;
constexpr size_t kHVXHCUDPHeader = 8;
constexpr uint8_t kHVXHCFlagURG = 0x20;

uint16_t hvxHCRead16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void hvxHCWrite16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// TCP: [b12 flags seq4 ack4 window2 (urg2) afcsum2] at the end of the original 20 bytes.
int32_t hvxHCCompressTCP(const HVXHCContext& ctx, uint8_t** data, size_t* length) {
  uint8_t* segment = *data;
  if (*length < kHVXHCTCPHeader) return kHVXHCMalformed;
  // The upper four bits count 32-bit words: 0x50 gives 5 * 4 = 20 bytes, a header without options.
  const size_t headerLength = static_cast<size_t>(segment[12] >> 4) * 4;
  if (headerLength < kHVXHCTCPHeader || headerLength > *length) return kHVXHCMalformed;
  if (hvxHCRead16(segment) != ctx.sourcePort || hvxHCRead16(segment + 2) != ctx.destinationPort) return kHVXHCRefused;
  const bool urgent = (segment[13] & kHVXHCFlagURG) != 0;
  const uint16_t urgentPointer = hvxHCRead16(segment + 18);
  // The pointer is carried only with the URG flag, so a nonzero one without it would come back as
  // 0; the segment is refused instead.
  if (!urgent && urgentPointer != 0) return kHVXHCRefused;
  const uint16_t checksum = HVXAddressFreeChecksum(6, segment, *length, 16);

  // Built aside because the target overlaps the fields still to be read. The result is 14 bytes,
  // or 16 with the urgent pointer, so the segment shrinks by 6 or 4.
  uint8_t compressed[16];
  size_t n = 0;
  compressed[n++] = segment[12];
  compressed[n++] = segment[13];
  std::memcpy(compressed + n, segment + 4, 8);  // sequence, acknowledgement
  n += 8;
  std::memcpy(compressed + n, segment + 14, 2);  // window
  n += 2;
  if (urgent) {
    hvxHCWrite16(compressed + n, urgentPointer);
    n += 2;
  }
  hvxHCWrite16(compressed + n, checksum);
  n += 2;
  // Ends exactly where the fixed header ended, so options and payload follow without being moved.
  uint8_t* start = segment + kHVXHCTCPHeader - n;
  std::memcpy(start, compressed, n);
  *length -= static_cast<size_t>(start - segment);
  *data = start;
  return kHVXHCOK;
}

int32_t hvxHCCompressUDP(const HVXHCContext& ctx, uint8_t** data, size_t* length) {
  uint8_t* datagram = *data;
  if (*length < kHVXHCUDPHeader) return kHVXHCMalformed;
  if (hvxHCRead16(datagram) != ctx.sourcePort || hvxHCRead16(datagram + 2) != ctx.destinationPort) return kHVXHCRefused;
  // The length is not carried but derived from the received size, so a datagram whose field
  // disagrees with its real size could not be restored.
  if (hvxHCRead16(datagram + 4) != *length) return kHVXHCRefused;
  const uint16_t checksum = HVXAddressFreeChecksum(17, datagram, *length, 6);
  // Only the last two header bytes remain, now holding the new checksum; the datagram shrinks by
  // 6.
  uint8_t* start = datagram + kHVXHCUDPHeader - 2;
  hvxHCWrite16(start, checksum);
  *length -= kHVXHCUDPHeader - 2;
  *data = start;
  return kHVXHCOK;
}

int32_t hvxHCDecompressTCP(const HVXHCContext& ctx, uint8_t** data, size_t* length, size_t headroom) {
  const uint8_t* in = *data;
  if (*length < 14) return kHVXHCMalformed;
  const bool urgent = (in[1] & kHVXHCFlagURG) != 0;
  const size_t compressedLength = urgent ? 16 : 14;
  if (*length < compressedLength) return kHVXHCMalformed;
  const size_t headerLength = static_cast<size_t>(in[0] >> 4) * 4;
  // Guards the subtraction against wrapping when the header length is below 20; the next line then
  // refuses it. With in[0] = 0x80 the header is 32 bytes, so 12 option bytes must follow the
  // compressed part.
  const size_t optionsLength = headerLength >= kHVXHCTCPHeader ? headerLength - kHVXHCTCPHeader : 0;
  if (headerLength < kHVXHCTCPHeader || optionsLength > *length - compressedLength) return kHVXHCMalformed;
  const size_t grow = kHVXHCTCPHeader - compressedLength;
  if (headroom < grow) return kHVXHCNoHeadroom;

  // Assembled aside because the 20 bytes will overwrite the compressed ones they come from. The
  // checksum field stays zero while the sum is taken.
  uint8_t header[kHVXHCTCPHeader] = {};
  hvxHCWrite16(header, ctx.sourcePort);
  hvxHCWrite16(header + 2, ctx.destinationPort);
  std::memcpy(header + 4, in + 2, 8);
  header[12] = in[0];
  header[13] = in[1];
  std::memcpy(header + 14, in + 10, 2);
  if (urgent) std::memcpy(header + 18, in + 12, 2);
  const uint16_t carried = hvxHCRead16(in + compressedLength - 2);
  const size_t segmentLength = *length + grow;
  // The checksum of the segment as it will stand, before anything is written.
  uint32_t sum = static_cast<uint32_t>(segmentLength >> 16) + static_cast<uint32_t>(segmentLength & 0xffff) + 6;
  sum = HVXChecksumAdd(sum, header, kHVXHCTCPHeader);
  sum = HVXChecksumAdd(sum, in + compressedLength, *length - compressedLength);
  // Nothing has been written yet, so after a mismatch the caller still has its packet, pointer and
  // length unchanged.
  if (HVXChecksumFinish(sum) != carried) return kHVXHCChecksumMismatch;
  hvxHCWrite16(header + 16, carried);
  uint8_t* start = *data - grow;
  std::memcpy(start, header, kHVXHCTCPHeader);
  *data = start;
  *length = segmentLength;
  return kHVXHCOK;
}

int32_t hvxHCDecompressUDP(const HVXHCContext& ctx, uint8_t** data, size_t* length, size_t headroom) {
  const uint8_t* in = *data;
  if (*length < 2) return kHVXHCMalformed;
  const size_t segmentLength = *length + kHVXHCUDPHeader - 2;
  // The rebuilt length must fit UDP's 16-bit field, so at most 65529 compressed bytes are
  // accepted.
  if (segmentLength > 0xffff) return kHVXHCMalformed;
  if (headroom < kHVXHCUDPHeader - 2) return kHVXHCNoHeadroom;
  uint8_t header[kHVXHCUDPHeader] = {};
  hvxHCWrite16(header, ctx.sourcePort);
  hvxHCWrite16(header + 2, ctx.destinationPort);
  hvxHCWrite16(header + 4, static_cast<uint16_t>(segmentLength));
  const uint16_t carried = hvxHCRead16(in);
  uint32_t sum = static_cast<uint32_t>(segmentLength) + 17;
  sum = HVXChecksumAdd(sum, header, kHVXHCUDPHeader);
  sum = HVXChecksumAdd(sum, in + 2, *length - 2);
  if (HVXChecksumFinish(sum) != carried) return kHVXHCChecksumMismatch;
  hvxHCWrite16(header + 6, carried);
  uint8_t* start = *data - (kHVXHCUDPHeader - 2);
  std::memcpy(start, header, kHVXHCUDPHeader);
  *data = start;
  *length = segmentLength;
  return kHVXHCOK;
}

}  // namespace

// On success the caller owns the context and releases it with HVXHC_RemoveContext. A refused
// protocol leaves the pointer null.
int32_t HVXHC_CreateContext(HVXHCContext** context, uint8_t protocol, uint16_t cid, uint16_t sourcePort,
                            uint16_t destinationPort, uint32_t startSequence, uint32_t startAcknowledgement) {
  if (!context) return kHVXHCBadContext;
  *context = nullptr;
  if (protocol != 6 && protocol != 17) return kHVXHCBadContext;
  *context = new HVXHCContext{protocol, cid, sourcePort, destinationPort, startSequence, startAcknowledgement};
  return kHVXHCOK;
}

int32_t HVXHC_Compress(HVXHCContext* context, uint8_t** data, size_t* length) {
  if (!context) return kHVXHCBadContext;
  if (!data || !*data || !length) return kHVXHCMalformed;
  // Anything but 6 can be treated as UDP, because creation admits only 6 and 17.
  return context->protocol == 6 ? hvxHCCompressTCP(*context, data, length) : hvxHCCompressUDP(*context, data, length);
}

int32_t HVXHC_DecompressSimple(HVXHCContext* context, uint8_t** data, size_t* length, size_t headroom) {
  if (!context) return kHVXHCBadContext;
  if (!data || !*data || !length) return kHVXHCMalformed;
  return context->protocol == 6 ? hvxHCDecompressTCP(*context, data, length, headroom)
                                : hvxHCDecompressUDP(*context, data, length, headroom);
}

int32_t HVXHC_RemoveContext(HVXHCContext* context) {
  // Deleting null does nothing, so removing a context that was never created also reports success.
  delete context;
  return kHVXHCOK;
}

uint16_t HVXHC_ContextCID(const HVXHCContext* context) { return context ? context->cid : 0; }
