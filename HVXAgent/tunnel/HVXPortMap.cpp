/*
 * Keeps two bit sets of 65536 bits each: a plain one in 32-bit words, and a port map in 64-bit
 * words where a set bit means taken. Allocating and releasing test the bit first and log a refusal
 * without telling the caller. Nothing here locks, so callers must serialise access to a set.
 */
#include "HVXAgent/tunnel/HVXPortMap.h"

#include <cstring>
#include <new>
#include <string>

#include "platform/log/QLLog.h"
#include "platform/runtime/Random.h"

namespace {

constexpr hvx::LogHandle kPortMapLog = OSLogHandleForTransportCategory("PortMap");

}  // namespace

void HVXBitmapSetBit(uint32_t* words, uint32_t n) {
  // The mask keeps the word index within 0..2047; 65537 therefore addresses bit 1.
  n &= 0xffff;
  words[n / 32] |= (1u << (n % 32));
}

void HVXBitmapClearBit(uint32_t* words, uint32_t n) {
  n &= 0xffff;
  words[n / 32] &= ~(1u << (n % 32));
}

uint32_t HVXBitmapTestBit(const uint32_t* words, uint32_t n) {
  n &= 0xffff;
  // The result is the masked bit, not 1: for n = 37 it is word 1 and value 0x20.
  return words[n / 32] & (1u << (n % 32));
}

void HVXBitmapClearAll(uint32_t* words) { std::memset(words, 0, kHVXBitmapWords * sizeof(uint32_t)); }

namespace hvx::tunnel {

// Port 1025 is bit 1 of word 16. A 16-bit port cannot index past word 1023.
bool portMapIsTaken(const HVXPortMap& map, uint16_t port) { return (map.ports[port / 64] >> (port % 64)) & 1u; }

}  // namespace hvx::tunnel

void HVXPortMapInit(HVXPortMap* map) {
  std::memset(map->ports, 0, sizeof map->ports);
  // 16 words of 64 bits cover ports 0 to 1023.
  for (int word = 0; word < 16; ++word) map->ports[word] = ~uint64_t{0};
  map->lastAssignedPort = 1024;
}

void HVXPortMapAllocatePort(HVXPortMap* map, uint16_t port) {
  if (hvx::tunnel::portMapIsTaken(*map, port)) {
    QLLog(kPortMapLog, "can't allocated used port");
    return;
  }
  // The 1 must be 64 bits wide, as the shift goes up to 63.
  map->ports[port / 64] |= uint64_t{1} << (port % 64);
}

void HVXPortMapReleasePort(HVXPortMap* map, uint16_t port) {
  if (!hvx::tunnel::portMapIsTaken(*map, port)) {
    QLLog(kPortMapLog, "can't release unallocated port");
    return;
  }
  map->ports[port / 64] &= ~(uint64_t{1} << (port % 64));
}

int HVXPortMapGetRandomPort(HVXPortMap*, uint16_t* port) {
  // The unsigned cast keeps the remainder within 0..63534. The port may be taken, so the caller
  // has to test it.
  if (port) *port = static_cast<uint16_t>(static_cast<uint32_t>(platform::Random::next()) % 63535u + 2000u);
  return 0;
}

void HVXPortMapSetLastAssignedPort(HVXPortMap* map, uint16_t port) { map->lastAssignedPort = port; }

void HVXPortMapPrint(const HVXPortMap* map) {
  // 64 digits, a space, 64 digits and a line break.
  constexpr size_t kLineBytes = 64 + 1 + 64 + 1;
  char* text = new (std::nothrow) char[512 * kLineBytes + 1];
  if (!text) {
    QLLog(kPortMapLog, "can't malloc to print");
    return;
  }
  char* out = text;
  for (int line = 0; line < 512; ++line) {
    for (int half = 0; half < 2; ++half) {
      const uint64_t word = map->ports[line * 2 + half];
      for (int bit = 63; bit >= 0; --bit) *out++ = ((word >> bit) & 1u) ? '1' : '0';
      *out++ = half == 0 ? ' ' : '\n';
    }
  }
  *(out - 1) = '\0';  // no line break after the last line
  QLLog(kPortMapLog, "map (last @ %u):\n================\n%s\n================",
        static_cast<unsigned>(map->lastAssignedPort), std::string(text));
  delete[] text;
}
