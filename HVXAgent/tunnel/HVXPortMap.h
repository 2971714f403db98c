#pragma once

#include <cstdint>

// The compression-ID set: 65536 bits in 32-bit words (bit n in word n / 32 at n % 32), n taken
// modulo 65536. `words` holds 2048 words.
inline constexpr uint32_t kHVXBitmapWords = 2048;
void HVXBitmapSetBit(uint32_t* words, uint32_t n);
void HVXBitmapClearBit(uint32_t* words, uint32_t n);
uint32_t HVXBitmapTestBit(const uint32_t* words, uint32_t n);  // non-zero when set
void HVXBitmapClearAll(uint32_t* words);

// A device's tunnel ports: bit p % 64 of word p / 64 set means port p is taken.
struct HVXPortMap {
  uint64_t ports[1024];
  uint16_t lastAssignedPort;
};

// Ports 0..1023 taken, the rest free, lastAssignedPort 1024.
void HVXPortMapInit(HVXPortMap* map);
// A taken port is refused ("can't allocated used port") and the map kept.
void HVXPortMapAllocatePort(HVXPortMap* map, uint16_t port);
// A free port is refused ("can't release unallocated port").
void HVXPortMapReleasePort(HVXPortMap* map, uint16_t port);
// A uniformly random port in 2000..65534 into *port (when given) → 0; the map is not consulted.
int HVXPortMapGetRandomPort(HVXPortMap* map, uint16_t* port);
void HVXPortMapSetLastAssignedPort(HVXPortMap* map, uint16_t port);
// Logs the map: 512 lines of two words each, "0"/"1" most significant bit first.
void HVXPortMapPrint(const HVXPortMap* map);

namespace hvx::tunnel {

bool portMapIsTaken(const HVXPortMap& map, uint16_t port);

}  // namespace hvx::tunnel
