#pragma once

#include <cstdint>

namespace hvx {

// The daemon's sleep state (deviceIsAsleep), an unsigned 8-bit integer: asleep after the system
// goes to sleep, just woken for 5 s after it wakes (the incoming pipeline treats that state as
// woken less than 5 s ago), awake from creation on and once the 5 s are over.
inline constexpr uint8_t kDaemonAsleep = 1;
inline constexpr uint8_t kDaemonJustWoken = 2;
inline constexpr uint8_t kDaemonAwake = 3;

}  // namespace hvx
