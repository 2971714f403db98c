/*
 * Converts clock readings to wrapping 16-bit times in 1/1024 second and turns three such times
 * into a round trip.
 */
#include "HVXAgent/globallink/udpglobal/HVXUDPGlobalLinkTiming.h"

#include <cmath>

namespace hvx::globallink {

uint16_t udpGlobalLinkSendTime(double monotonicSeconds, uint64_t ntpOffset) {
  const double fixed = std::ldexp(monotonicSeconds < 0 ? 0 : monotonicSeconds, 32);
  // Saturates first, since casting a double beyond the 64-bit range is undefined.
  const uint64_t monotonicFixed = fixed >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(fixed);
  // Dropping 22 of the 32 fraction bits leaves 10: 1.5 s with offset 0 gives 1536.
  return static_cast<uint16_t>(((monotonicFixed + ntpOffset) >> 22) & 0xFFFF);
}

uint16_t udpGlobalLinkDelayUnits(double seconds) {
  // Written as a negation so that NaN gives 0 too.
  if (!(seconds > 0)) return 0;
  const double units = std::floor(seconds * 1024.0);
  // Wraps like the send time: 64.5 s is 66048 units, which becomes 512.
  return static_cast<uint16_t>(static_cast<uint64_t>(std::fmod(units, 65536.0)));
}

double udpGlobalLinkRTTMilliseconds(uint16_t arrival, uint16_t echoTime, uint16_t delay) {
  // The mask keeps the result right across a wrap: arrival 10, echo 65530 and delay 6 give 10
  // units, about 9.77 ms.
  const uint16_t units = static_cast<uint16_t>((arrival - echoTime - delay) & 0xFFFF);
  return units / 1024.0 * 1000.0;
}

}  // namespace hvx::globallink
