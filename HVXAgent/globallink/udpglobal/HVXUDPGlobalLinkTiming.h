#pragma once

#include <cstdint>

// The 16-bit times of the peer-to-peer UDP global link's checks: NTP time in 1/1024 second
// modulo 64 seconds. Pure; any thread.
namespace hvx::globallink {

// ((monotonic seconds · 2^32 + offset) >> 22) & 0xFFFF, the offset being HVXNTPTimeOffset's.
uint16_t udpGlobalLinkSendTime(double monotonicSeconds, uint64_t ntpOffset);
// Seconds as 1/1024-second units, 16 bits (the delay a response reports).
uint16_t udpGlobalLinkDelayUnits(double seconds);
// (((arrival − echo − delay) & 0xFFFF) / 1024) · 1000 milliseconds.
double udpGlobalLinkRTTMilliseconds(uint16_t arrival, uint16_t echoTime, uint16_t delay);

}  // namespace hvx::globallink
