#pragma once

#include <cstdint>

// The socket priority (SO_PRIORITY) of a tunnelled socket of priority level `level`, which
// orders the TUN device's queue when it builds up: 100 (background) → 2 (bulk), 300 (urgent)
// and 500..900 → 6 (interactive), anything else (200, the default) → 0 (best effort). Pure.
int TrafficClassForHVXOpenSocketPriorityLevel(int64_t level);

// Logs, under the transport log, `what` with the errno's number, name and text when `result`
// is negative; the caller goes on. Returns whether it logged. Any thread.
bool HVXAssertNonFatalErrno(int64_t result, const char* what, int error);
