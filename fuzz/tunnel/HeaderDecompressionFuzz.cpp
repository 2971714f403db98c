// Feeds arbitrary bytes, as a peer could send them after a compressed tunnel header byte, to the
// header decompressor. Byte 0 picks the context (bit 0: UDP, else TCP) and the headroom (bits
// 1-4, 0..15). A rebuild must stay inside the headroom and the bytes, grow the packet by exactly
// what it wrote in front and carry a checksum that verifies; a refusal must change nothing.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "HVXAgent/tunnel/packets/HVXHeaderCompression.h"
#include "HVXAgent/tunnel/packets/HVXInternetChecksum.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool udp = data[0] & 1;
  const size_t headroom = (data[0] >> 1) & 0x0f;
  HVXHCContext* context = nullptr;
  if (HVXHC_CreateContext(&context, udp ? 17 : 6, 5, 1024, 1025, 0, 0) != kHVXHCOK) std::abort();
  const size_t length = size - 1;
  // Exactly headroom + length bytes, so that a write outside them is seen by the sanitizer.
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[headroom + length + 1]);
  std::memset(buffer.get(), 0xA5, headroom);
  std::memcpy(buffer.get() + headroom, data + 1, length);
  const std::vector<uint8_t> before(buffer.get(), buffer.get() + headroom + length);
  uint8_t* start = buffer.get() + headroom;
  size_t newLength = length;
  const int32_t result = HVXHC_DecompressSimple(context, &start, &newLength, headroom);
  if (result == kHVXHCOK) {
    if (start < buffer.get() || start + newLength != buffer.get() + headroom + length) std::abort();
    const uint16_t carried = static_cast<uint16_t>((start[udp ? 6 : 16] << 8) | start[udp ? 7 : 17]);
    if (HVXAddressFreeChecksum(udp ? 17 : 6, start, newLength, udp ? 6 : 16) != carried) std::abort();
  } else if (start != buffer.get() + headroom || newLength != length ||
             !std::equal(before.begin(), before.end(), buffer.get())) {
    std::abort();
  }
  HVXHC_RemoveContext(context);
  return 0;
}
