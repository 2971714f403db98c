#pragma once

#include <cstdint>
#include <optional>

#include "platform/value/Value.h"

namespace hvx::store {

// The bag key of the non-urgent send windows.
inline constexpr const char* kNonUrgentSendWindowsBagKey = "tv-low-priority-send-window-constraints";

// Seconds since midnight UTC of a date (seconds since 2001-01-01 UTC): 0 to 86399.
int64_t secondsIntoUTCDay(double date);
// The UTC day of a date, counted from 1970-01-01.
int64_t utcDayNumber(double date);

// The probability of a non-urgent send at `now` under the bag's window list (`windows`, absent
// when the bag has none): 1.0 without a list, with a list of another kind, or outside every
// window; else the first matching window's probability clamped to [0, 1]. A window is a
// dictionary of integer "start-time" and "end-time" (seconds into the UTC day, both inclusive;
// start after end never matches) and a numeric "probability"; other elements, and windows
// missing a key or holding one of another kind, are skipped with a warning.
//
// The last roll forces 0 only when it lies in the matching window on the same UTC day as `now`;
// without a roll yet (`lastAttempt` absent) nothing is forced. Logs each step. Pure otherwise;
// any thread.
double nonUrgentInternetSendProbability(const std::optional<hvx::Value>& windows, double now,
                                        const std::optional<double>& lastAttempt);

}  // namespace hvx::store
