#pragma once

#include <cstdint>
#include <string_view>

// Keys and values of the application-state monitor's change dictionaries (docs/formats.md).
inline constexpr std::string_view PLSApplicationStateProcessIDKey = "PLSApplicationStateProcessID";  // integer
inline constexpr std::string_view PLSApplicationStateKey = "PLSApplicationState";                    // integer
inline constexpr std::string_view PLSApplicationStateBundleIDKey = "PLSApplicationStateBundleID";    // string
// The process's start time in clock ticks since boot, field 22 of /proc/<pid>/stat: with the pid
// it names one process even after the pid is reused.
inline constexpr std::string_view PLSApplicationStateProcessStartTimeKey = "PLSApplicationStateProcessStartTime";

inline constexpr int64_t PLSApplicationStateTerminated = 1;
inline constexpr int64_t PLSApplicationStateSuspended = 2;
inline constexpr int64_t PLSApplicationStateRunning = 3;
