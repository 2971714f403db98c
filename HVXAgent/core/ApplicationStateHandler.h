#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>

#include "platform/system/PLSApplicationStateMonitor.h"

namespace hvx::core {

// The daemon's handler of application-state changes. It runs on the monitor's own queue for
// every change: it logs "Application state changed: %@", and when the change names a process ID
// and the suspended state (2) it logs " => Pid %d suspended!" and posts `pidSuspended` with that
// process ID and its start time, when the change reports one, to the main queue. It only logs and posts, so it touches no main-queue state.
// `pidSuspended` is what the daemon does on the main queue (it holds the daemon weakly).
PLSApplicationStateMonitor::Handler makeApplicationStateHandler(
    std::function<void(pid_t pid, std::optional<uint64_t> startTime)> pidSuspended);

}  // namespace hvx::core
